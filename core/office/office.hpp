#pragma once

#include "core/base/result.hpp"
#include "core/config/office_settings.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The RO Zezozo line: one line per agent that has a place in the office, each a thread that says
// hello to the office, long-polls its inbox, answers every ask in the agent's RO Zezozo chat and
// posts the answer back; the loop of an Engine that starts and stops the lines; the state each line
// reports; and the texts the office speaks.
namespace qlm::office {

inline constexpr char LOG_TARGET[] = "zk_core::office";

// What an agent is known by in the office: its office text in lower case, ASCII letters and digits
// only.
std::string office_name(std::string_view text);

// Whether the office runs on this computer: its host is an IPv4 literal of 127.0.0.0/8, the literal
// ::1 or exactly "localhost". An address libcurl cannot read is another computer.
bool address_is_local(std::string_view address);

// An error made fit to be said aloud: its first line, trimmed, unless that is long or technical.
std::string short_error(std::string_view error);

// The person's message for an ask: what was said, then who says it, where, and who is near.
std::string describe_ask(json::Value const& ask);

// A reply written for a screen as one line of plain speech.
std::string spoken_text(std::string_view reply);

struct SplitReply {
    std::string text;
    std::vector<json::Value> commands;
};
// The reply without its "```office" blocks, and the JSON objects of their lines in order.
SplitReply split_office_blocks(std::string_view text);

// The block commands that may go to the office: one with a "file" member only when that names a
// file inside the office's files folder (the member then holds its path there); "page" and
// "screen" read as the tools read them. Others pass as written.
std::vector<json::Value> checked_block_commands(
    std::vector<json::Value> commands, std::vector<std::filesystem::path> const& places);

// The line states. A report equal in state and detail to the slug's current one keeps its since.
void set_line_status(engine::OfficeState& office, std::string_view slug, std::string_view name,
    std::string_view state, std::string_view detail);
void remove_line_status(engine::OfficeState& office, std::string_view slug);
std::optional<OfficeLineStatus> line_status(engine::OfficeState& office, std::string_view slug);
void set_files_root(engine::OfficeState& office, std::string folder);
std::optional<std::string> files_root(engine::OfficeState& office);

// The kv key of an agent's RO Zezozo chat; store::OFFICE_CHAT_PREFIX marks the chat itself.
inline constexpr char CHAT_KEY[] = "office_chat:";

struct Answer {
    std::string text;
    std::vector<json::Value> commands;
};

// One ask answered by a turn of the agent in its RO Zezozo chat (made when it has none that is an
// office chat): the spoken text and the commands of its office tools and blocks.
Result<Answer> answer_ask(engine::SharedEngine const& engine, std::string_view slug, json::Value const& ask);

inline constexpr char LINE_KEY_SECRET[] = "office_line_key";
// The secret "office_line_key", trimmed; none when missing, empty or unreadable.
std::optional<std::string> line_key(engine::Engine const& engine);
// X-Line-Key with the key, when there is one.
http::Request with_line_key(http::Request request, std::optional<std::string> const& key);

// The line's waits and limits; tests shorten them.
struct LineTimes {
    std::chrono::milliseconds pass {std::chrono::seconds(5)};
    std::chrono::milliseconds unreachable {std::chrono::seconds(5)};
    std::chrono::milliseconds key_refused {std::chrono::seconds(15)};
    std::chrono::milliseconds open_office {std::chrono::seconds(30)};
    std::chrono::milliseconds reply_retry {std::chrono::seconds(2)};
    std::chrono::milliseconds answer_limit {std::chrono::seconds(140)};
    std::chrono::milliseconds request_limit {std::chrono::seconds(45)};
    std::chrono::milliseconds check_limit {std::chrono::seconds(10)};
};

using Sleep = std::function<bool(std::chrono::milliseconds wait, std::stop_token const& stop)>;
using AnswerAsk = std::function<Result<Answer>(
    engine::SharedEngine const& engine, std::string const& slug, json::Value const& ask)>;

struct LineOptions {
    LineTimes times {};
    // Every wait of the lines and the loop: false when stopped first.
    Sleep sleep {};
    AnswerAsk answer {};
};

// The line of one agent until `stop` is asked; it ends at its next wait.
void serve_line(engine::SharedEngine const& engine, std::string const& slug, std::string const& name,
    std::string const& address, LineOptions const& options, std::stop_token const& stop);

// Every pass: the wanted agents' lines started, the others stopped with their status removed; ends
// with every line stopped once the Engine is retired.
void line_loop(engine::SharedEngine const& engine, LineOptions const& options);

// The loop on a thread of its own.
Result<> start_line(engine::SharedEngine const& engine, LineOptions options = {});

} // namespace qlm::office
