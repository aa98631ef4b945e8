#pragma once

#include "core/engine/turn/tool_calls.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/live/live.hpp"
#include "core/providers/provider.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The turn task: reads each model reply, streams and stores it, runs its tool calls and asks the
// model again, up to the round limit.
namespace qlm::engine {

// The first item of the first reply, read before the turn task began; none when the reply ended
// at once. Passed on when the turn start has already sent it to the caller.
// With a text passed on, the reply's live text was begun with it, so that a page that has the
// piece finds it there too.
struct ReadAhead {
    std::optional<records::TurnEvent> item;
    bool passed_on = false;
    std::optional<live::LiveGuard> live {};
};

struct TurnTask {
    TurnScope scope;
    // "{provider}/{model}", stored with each reply.
    std::string model_label;
    std::string model;
    // Set when an invited agent answers, not the chat's own.
    bool other_agent = false;
    std::vector<chat::ChatMessage> messages;
    std::string system;
    std::vector<chat::ToolDef> tools;
    providers::ReplyStreamPtr first_reply;
    std::optional<ReadAhead> read_ahead {};
    providers::SharedProvider provider;
    std::chrono::steady_clock::duration time_limit = TURN_TIME_LIMIT;
};

// Runs on the calling thread to the turn's end, also when the receiver has gone away.
void run_turn_task(TurnTask task);

// Text events that come before the reply's own items.
providers::ReplyStreamPtr with_leading_text(providers::ReplyStreamPtr stream, std::vector<std::string> texts);

} // namespace qlm::engine
