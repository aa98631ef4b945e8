#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/config/phone_settings.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/config/trigger_settings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn_reply.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"
#include "core/store/store.hpp"
#include "core/tools/tool_outcome.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The phone line: calls and texts through the carrier's call-control API become chats with the
// agent the person's rules choose; agents place calls, send texts and hang up; the carrier's
// events arrive on the node's webhook, from the account service or from the team relay.
namespace qlm::phone {

inline constexpr char LOG_TARGET[] = "zk_core::phone";

// 32 random bytes as hex, made where the line is set up: what makes the webhook token unguessable
// while the node id, which anyone may learn, is all the token would otherwise be made of.
inline constexpr auto& PHONE_WEBHOOK_KEY_SECRET = config::PHONE_WEBHOOK_KEY_SECRET;

// The waits and clocks of the line. Tests replace them; empty members are the system's.
struct Timing {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::chrono::system_clock::time_point()> now;
    // The quiet time of a transcript, the wait before a hang-up and the drain's pause.
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::chrono::milliseconds carrier_limit {30'000};
};
void set_timing(Timing timing);
Timing timing();

inline constexpr std::chrono::nanoseconds QUIET_TIME = std::chrono::milliseconds(1200);
inline constexpr std::chrono::nanoseconds HANG_UP_AFTER = std::chrono::seconds(6);
inline constexpr std::chrono::nanoseconds DRAIN_EVERY = std::chrono::seconds(3);

// Carrier requests

http::Options http_client();
Result<json::Value> carrier_request(std::string_view key, std::string_view path, json::Value const& body);
Result<std::string> api_key(config::PhoneConfig const& phone, config::Secrets const& secrets);
// The call id goes out as one path segment, whatever a model or an event wrote in it.
Result<> call_action(engine::Engine const& engine, std::string_view call_id, std::string_view action,
    json::Value const& body);

std::string encode_client_state(json::Value const& value);
json::Value decode_client_state(std::optional<std::string_view> text);
json::Value call_client_state(std::optional<json::Value> known, json::Value const& payload);

std::string take_brief(store::Store const& store, std::string_view chat_id, std::string_view text);

// Phone log and call locks

void log(engine::PhoneState& state, std::string text);
std::vector<std::string> log_lines(engine::PhoneState& state);
std::shared_ptr<RwLock> call_lock(engine::PhoneState& state, std::string_view call_id);

// Routing

std::optional<std::string> route_by_rules(
    config::PhoneConfig const& phone, std::string_view kind, std::string_view from, std::string_view to);
bool rule_matches(config::PhoneRule const& rule, std::string_view kind, std::string_view from,
    std::string_view to, std::chrono::system_clock::time_point now);
std::optional<std::uint32_t> parse_clock_time(std::string_view text);
// The draw among the candidates' weights (0 counts as 1) in 64 bits; `random` is the drawn number.
std::size_t pick_weighted(std::vector<std::uint32_t> const& weights, std::uint64_t random);

// Call and text events

Result<> handle_event(engine::SharedEngine const& engine, std::string_view event_type,
    std::string_view call_id, json::Value const& payload);
Result<> speak(engine::Engine const& engine, std::string_view call_id, std::string_view text);
Result<std::string> open_chat(engine::Engine const& engine, std::string_view agent, std::string_view title,
    std::string_view lead, std::string_view channel);
// The turn's own reply routine serves the phone line.
inline Result<std::string> agent_reply(
    engine::SharedEngine const& engine, std::string_view chat_id, std::string_view text)
{
    return turn_reply(engine, chat_id, text);
}
// The text `phone::speak` sends: no "**", no backticks, at most 3000 characters.
std::string speech_text(std::string_view text);

// Phone tools

enum class PhoneTool { call, sms, hangup };
// The phone tools' definition list: each tool's definition beside its handler.
struct PhoneToolLine {
    PhoneTool tool;
    chat::ToolDef def;
};
std::vector<PhoneToolLine> phone_tools();
// Registers the phone tools with the chat turn: offered where the line is set up (enabled, with its
// key, a number and its agent) and the agent may use the group "phone"; made by the node at start.
void register_tools();
tools::ToolOutcome run_phone_tool(
    std::string_view agent, PhoneTool tool, engine::Engine const& engine, json::Value const& input);
Result<std::string> place_call(engine::Engine const& engine, std::string_view agent, std::string_view to,
    std::string_view purpose, std::optional<std::string_view> from);
Result<std::string> send_text(engine::Engine const& engine, std::string_view to, std::string_view text,
    std::optional<std::string_view> from);

// Event intake

bool line_ready(config::PhoneConfig const& phone);
void start_event_drain(engine::SharedEngine const& engine);
void event_drain_loop(engine::SharedEngine const& engine);
// One pass of the loop, without its pause.
void drain_once(engine::SharedEngine const& engine);
void dispatch_event(engine::SharedEngine const& engine, json::Value const& document);
void event_task(engine::SharedEngine const& engine, std::string const& event_type, std::string const& call_id,
    json::Value const& payload);
void rendezvous_trigger_task(
    engine::SharedEngine const& engine, config::TriggerConfig const& trigger, std::string const& body);

// From the account's sync team key, else its webhook key. None when secrets.toml cannot be read
// or holds neither: then every event is refused. It only reads: a caller's request never writes
// secrets.toml.
std::optional<std::string> webhook_token(std::filesystem::path const& account_dir, std::string_view text);
// Makes the webhook key where the line is set up (its settings saved, the start of a node that has
// them), unless the account has a team key or a webhook key already; secrets.toml is then left as
// it was.
Result<> make_webhook_key(std::filesystem::path const& account_dir);
std::string relay_hook_url(std::string_view service, std::string_view key, std::string_view box);
std::string relay_box_name(std::string_view node_id);

// The pieces of an event document.
struct EventParts {
    std::string event_type;
    std::string call_id;
    json::Value payload;
};
EventParts event_parts(json::Value const& document);

} // namespace qlm::phone
