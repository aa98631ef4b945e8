#include "core/engine/turn/tool_calls.hpp"

#include "core/base/ids.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/helpers.hpp"
#include "core/engine/turn/history.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/providers/provider.hpp"
#include "core/store/store.hpp"
#include "core/tools/tools.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace qlm::engine {

namespace {

constexpr std::size_t STORED_PREVIEW_CHARS = 200;

// In the RO Zezozo chat agents only read and show things.
std::optional<tools::ToolOutcome> office_refusal(
    TurnScope const& scope, std::string_view name, builtins::ToolDescriptor const* tool)
{
    if (!scope.office_chat || (tool && tool->office))
        return std::nullopt;
    return tools::ToolOutcome {
        fmt::format(
            "{} is not available in the RO Zezozo: there, agents can only read and show things.", name),
        true, {}};
}

// The turn's side of the tool, the router otherwise: the node's own tools through the executor and
// the MCP servers' tools through their clients.
ToolRun route(TurnScope const& scope, ToolCall const& call, builtins::ToolDescriptor const* tool)
{
    if (auto refusal = office_refusal(scope, call.name, tool))
        return {std::move(*refusal), {}};
    if (auto const* turn = tool ? turn_tool(*tool) : nullptr; turn && turn->run)
        return turn->run(scope, call);
    return {turn_services().call_tool(*scope.context, scope.agent, scope.offered, call.name, call.input), {}};
}

void hand_back_picture(TurnScope const& scope, builtins::ToolDescriptor const* tool, ToolRun& run)
{
    if (!run.outcome.picture)
        return;
    auto path = *std::exchange(run.outcome.picture, std::nullopt);
    auto& outcome = run.outcome;
    // Only the node's own tools hand pictures back, so that nothing an MCP server answers can make
    // the node upload a file.
    if (!tool)
        return;
    if (!scope.supports_images) {
        outcome = {
            fmt::format("{} The model in use cannot see pictures, so tell the person to pick one that sees "
                        "pictures (marked so in the model menu) and ask again.",
                outcome.text),
            true, {}};
        return;
    }
    // The file must lie in the agent's folders or the chat's files folder.
    auto part = tools::picture_part(*scope.context, scope.agent, scope.chat_id, path);
    if (!part) {
        outcome = {
            fmt::format("{} It could not be opened as a picture: {}", outcome.text, part.error().message()),
            true, {}};
        return;
    }
    if (auto* image = std::get_if<chat::ImagePart>(&*part)) {
        run.picture = std::move(*image);
        outcome = {fmt::format("{} The picture follows.", outcome.text), false, {}};
    }
}

} // namespace

bool TurnScope::offers(std::string_view name) const
{
    return std::ranges::find(offered, name) != offered.end();
}

void bound_tool_result(std::string& text)
{
    if (text.size() <= TOOL_RESULT_LIMIT)
        return;
    auto const full = text.size();
    text.resize(first_bytes(text, TOOL_RESULT_LIMIT).size());
    text += fmt::format("\n\u2026[truncated at 1 MB of {} bytes]", full);
}

std::string screen_picture_name()
{
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("screen-{:%Y%m%d-%H%M%S}-{}.jpg", now, ids::new_uuid_v4().substr(0, 8));
}

Result<> handle_tool_call(TurnScope const& scope, ToolCall const& call, RoundParts& parts)
{
    // A page that went away loses only the event; the turn goes on.
    (void)scope.events.send(records::ToolCallEvent {call.id, call.name, call.input});
    ToolRun run;
    auto const tool = builtins::find_tool(call.name);
    // The paths below go by the name alone, so a name the turn did not offer stops here, before the
    // person is asked or anything runs.
    if (!scope.offers(call.name))
        run.outcome = office_refusal(scope, call.name, tool.get()).value_or(tools::unknown_tool(call.name));
    else if (providers::arguments_not_json(call.input))
        run.outcome
            = {fmt::format("The arguments of {} were not valid JSON, so it did not run. Call it again "
                           "with its arguments as one JSON object.",
                   call.name),
                true, {}};
    // A question card only talks to the person, so it needs no leave of theirs.
    else if (auto refusal = tool && tool->kind == builtins::ToolKind::asks_person
            ? std::nullopt
            : approve_tool_call(*scope.engine, scope.chat_id, scope.agent.spec, call, scope.events))
        run.outcome = std::move(*refusal);
    else
        run = route(scope, call, tool.get());
    hand_back_picture(scope, tool.get(), run);
    // However much a tool or the service behind it answers, the chat and the page keep a bounded part.
    bound_tool_result(run.outcome.text);
    auto const& outcome = run.outcome;

    auto data
        = records::tool_event_to_value({call.id, call.name, call.input, outcome.text, outcome.is_error});
    auto stored = store::append_message(scope.engine->store, scope.chat_id, records::Role::tool,
        fmt::format("{}: {}", call.name, util::first_chars(outcome.text, STORED_PREVIEW_CHARS)), std::nullopt,
        "tool", std::move(data));
    // A page that went away loses only the event; the turn goes on.
    (void)scope.events.send(records::ToolResultEvent {call.id, call.name, outcome.text, outcome.is_error});
    if (!stored)
        return fail(std::move(stored).error());

    parts.assistant.emplace_back(chat::ToolCallPart {call.id, call.name, call.input});
    parts.results.emplace_back(
        chat::ToolResultPart {call.id, clip_tool_result(outcome.text, scope.result_limit), outcome.is_error});
    if (run.picture)
        parts.results.emplace_back(std::move(*run.picture));
    return {};
}

} // namespace qlm::engine
