#pragma once

#include "core/agents/agents.hpp"
#include "core/chat/chat.hpp"
#include "core/engine/turn/approvals.hpp"
#include "core/records/turn_event.hpp"
#include "core/threads/channel.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One tool call of a model reply: announced, put to the person when it needs leave, run by the
// handler its descriptor gives (the turn's own, else the router's), kept in the chat as a tool
// message and handed back to the model.
namespace qlm::engine {

class Engine;

// What the tool calls of one turn read.
struct TurnScope {
    std::shared_ptr<Engine> engine;
    std::string chat_id;
    agents::AgentEntry agent;
    bool supports_images = false;
    bool office_chat = false;
    tools::SharedToolContext context;
    // The size limit of a result given to the model.
    std::size_t result_limit = 0;
    // The names of the turn's tool list.
    std::vector<std::string> offered;
    ChannelSender<records::TurnEvent> events;

    // Whether the turn's tool list holds this name; no other name reaches a tool.
    bool offers(std::string_view name) const;
};

// The ContentParts one round adds: the assistant's calls and the tool message's results.
struct RoundParts {
    std::vector<chat::ContentPart> assistant;
    std::vector<chat::ContentPart> results;
};

// The most of a tool's result that the chat keeps and the page and the model are given.
inline constexpr std::size_t TOOL_RESULT_LIMIT = 1024 * 1024;

// A result longer than TOOL_RESULT_LIMIT bytes cut at a character boundary, followed by
// "\n…[truncated at 1 MB of {} bytes]" with its full length.
void bound_tool_result(std::string& text);

// Fails only when the tool message could not be stored; the turn then ends (the call has run).
Result<> handle_tool_call(TurnScope const& scope, ToolCall const& call, RoundParts& parts);

// The screen picture's file name: UTC date and time and a unique part.
std::string screen_picture_name();

} // namespace qlm::engine
