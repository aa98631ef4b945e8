#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "core/store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// History compaction: the older part of a long chat is folded, for the model's eyes only, into a
// summary that a model writes and that is stored as one more message of kind "summary". No message
// is ever changed or removed.
namespace qlm::engine {
class Engine;
}

namespace qlm::compact {

using records::ModelRef;
using records::StoreMessage;

inline constexpr std::uint8_t DEFAULT_COMPACT_AT = 80;
// What the summarising model is told.
inline constexpr char SUMMARY_SYSTEM_PROMPT[]
    = "You keep the memory of a long conversation for the assistant that is in it. Write a summary of the "
      "conversation below, for that assistant's own later use: what the person wants, decisions taken, facts "
      "and "
      "figures stated, names of files, folders, people and places, what was tried and what came of it, and "
      "what is "
      "still open. Plain prose and short lists, no preamble, no commentary, under 600 words. Keep exact "
      "names, "
      "numbers and quotes that matter.";
inline constexpr char TOO_SHORT_TEXT[]
    = "This chat is too short to summarise yet; the last few messages always stay as they are.";

// The most bytes of one message's data that count for its size.
inline constexpr std::uint64_t DATA_BYTES_CAP = 4000;
// The bytes of a message that count for its size: its content and its data as compact JSON,
// the data counted as at most DATA_BYTES_CAP bytes. The store sums the same in SQL
// (store::messages_size_after).
std::uint64_t message_bytes(StoreMessage const& message);
// The bytes of message_bytes summed over the live messages that are not summaries, from the sizes
// the store keeps.
std::uint64_t live_bytes(store::LiveHistory const& live);
// floor(bytes / 4) over the messages that are not summaries, each message's data counted as at
// most 4000 bytes of compact JSON.
std::uint64_t estimate_tokens(std::span<StoreMessage const> messages);

struct Coverage {
    // The newest summary message, or none.
    StoreMessage const* summary = nullptr;
    // How many leading messages it stands for: up to and including the one its "covers" names;
    // 0 when that message is not in the list.
    std::size_t covered = 0;
};
Coverage summary_covers(std::span<StoreMessage const> messages);

std::vector<StoreMessage const*> non_summary_messages(std::span<StoreMessage const> messages);

// The model of a turn, already checked for the agent that answers it.
struct TurnModel {
    std::string agent;
    ModelRef model;
};

// Folds the older live messages of a chat into a new summary. The chat's own model writes it,
// unless the answering agent (the turn's, else the chat's own) may not use that model: then the
// turn's model writes it, and without a turn the refusal is the error. None: nothing to fold.
Result<std::optional<StoreMessage>> compact_chat(engine::Engine const& engine, std::string_view chat_id,
    bool manual, std::optional<TurnModel> const& turn = std::nullopt);

// What a turn sends the model of its chat's history.
struct History {
    // The chat's live history as the store keeps it, which `messages` views.
    std::shared_ptr<store::LiveHistory const> live;
    // The messages after those the newest summary stands for, oldest first (summaries among them
    // included).
    std::span<StoreMessage const> messages;
    // The text of the newest summary, shown under "# Earlier in this chat".
    std::optional<std::string> summary;
};

// Whether a turn's coming request reaches compact_at percent of the turn model's window: the
// person's `text`, the agent's prompt parts of `prompt_bytes` and the live history. Never when
// either is 0.
bool reaches_compact_at(engine::Engine const& engine, store::LiveHistory const& live,
    ModelRef const& turn_model, std::string_view text, std::size_t prompt_bytes);

// A turn's compaction of its chat, then the chat's live history. A failed compaction is logged and
// the turn goes on without it; only store errors fail.
Result<std::shared_ptr<store::LiveHistory const>> compact_for_turn(engine::Engine const& engine,
    std::string_view chat_id, agents::AgentEntry const& agent, ModelRef const& turn_model);

// What a turn sends of a live history.
History turn_history(std::shared_ptr<store::LiveHistory const> live);

// The compaction check of a turn start: compacts when the coming request reaches compact_at
// percent of the turn model's window, then gives the history. A failed compaction is logged and
// the turn goes on without it; only store errors fail the check. `prompt_bytes` is the size of the
// agent's prompt parts that the turn sends. The live history comes from what the store keeps of a
// chat in use, so a send reads from the file only what is new to it.
Result<History> check_history(engine::Engine const& engine, records::StoreSession const& chat,
    agents::AgentEntry const& agent, ModelRef const& turn_model, std::string_view text,
    std::size_t prompt_bytes);

} // namespace qlm::compact
