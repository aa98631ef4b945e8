#pragma once

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/approvals.hpp"
#include "core/engine/turn/choices.hpp"
#include "core/engine/turn/helpers.hpp"
#include "core/engine/turn/history.hpp"
#include "core/engine/turn/model_choice.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/prompt.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/tool_calls.hpp"
#include "core/engine/turn/turn_reply.hpp"
#include "core/records/attachment.hpp"
#include "core/records/session.hpp"
#include "core/records/turn_event.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A chat turn: one message of the person answered by one agent. The turn start settles chat,
// agent, model, tools, history and prompt, opens the model's reply (falling back to another
// default model when this one cannot be reached), stores the person's message and hands the reply
// to the turn task, which streams it, runs the tools the model asks for and stores every message.
namespace qlm::engine {

inline constexpr std::size_t TURN_EVENT_ROOM = 64;
inline constexpr std::uint32_t TURN_MAX_TOKENS = 8192;
inline constexpr int TOOL_ROUND_LIMIT = 30;
// A reply keeps at most this much text; past it the reply ends with an error event.
inline constexpr std::size_t MAX_REPLY_TEXT_BYTES = 8 * 1024 * 1024;
// A turn, its model calls and tool runs together, ends with an error event after this long.
inline constexpr std::chrono::minutes TURN_TIME_LIMIT {120};

using TurnEvents = ChannelReceiver<records::TurnEvent>;

// The events of the turn, ending when the turn task is done. A caller that stops reading does not
// stop the turn: it runs to its end and stores the whole answer.
Result<TurnEvents> start_turn(SharedEngine const& engine, std::string_view chat_id, std::string_view text,
    std::vector<std::string> const& attachments, std::optional<std::string_view> agent = std::nullopt);
// The same for the chat as its caller has just read it, which is then not read again.
Result<TurnEvents> start_turn(SharedEngine const& engine, records::StoreSession chat, std::string_view text,
    std::vector<std::string> const& attachments, std::optional<std::string_view> agent = std::nullopt);

// A started turn whose task waits to be let go, so that its caller can send what is already waiting
// first: on a busy computer the task's thread, once woken, takes the processor from the caller
// before that is out. The task is let go by `let_go`, or at the latest when the hand-over is
// dropped; either way the turn runs to its end.
class TurnHandOver {
public:
    explicit TurnHandOver(std::move_only_function<void()> let_go = {});
    TurnHandOver(TurnHandOver&& other) noexcept;
    TurnHandOver& operator=(TurnHandOver&& other) noexcept;
    TurnHandOver(TurnHandOver const&) = delete;
    TurnHandOver& operator=(TurnHandOver const&) = delete;
    ~TurnHandOver();

    void let_go();

private:
    std::move_only_function<void()> m_let_go;
};

struct HeldTurn {
    TurnEvents events;
    TurnHandOver hand_over;
};

// start_turn with the task held.
Result<HeldTurn> start_held_turn(SharedEngine const& engine, std::string_view chat_id, std::string_view text,
    std::vector<std::string> const& attachments, std::optional<std::string_view> agent = std::nullopt);
Result<HeldTurn> start_held_turn(SharedEngine const& engine, records::StoreSession chat,
    std::string_view text, std::vector<std::string> const& attachments,
    std::optional<std::string_view> agent = std::nullopt);

// The turn of the chat's own agent, for the phone line, shared chats and triggers.
Result<TurnEvents> answer(SharedEngine const& engine, std::string_view chat_id, std::string_view text,
    std::vector<std::string> const& attachments);

// A chat for an outside event; the model is the given one, else the project's or the agent's
// default, else the default model.
Result<records::StoreSession> new_chat(Engine const& engine, std::string_view agent,
    std::optional<std::string_view> project, std::optional<std::string_view> title,
    std::optional<records::ModelRef> model);

// The model's label from the model lists when they come within 2 seconds, else the last part of
// its name.
std::string model_label(SharedEngine const& engine, records::ModelRef const& model);

// The first 60 characters of the message, trimmed.
std::string title_from_message(std::string_view text);

// The chat's files the message attaches: those whose name is the safe form of one of the names
// sent, in the chat's order.
std::vector<records::AttachmentInfo> attached_files(
    std::vector<records::AttachmentInfo> files, std::vector<std::string> const& names);

// The size limit of the tool results of a turn.
std::size_t result_limit(std::uint64_t context_window);

} // namespace qlm::engine
