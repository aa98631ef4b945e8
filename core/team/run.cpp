/*
 * Lets one agent hand a task to another and write to it again later, through two tools that share
 * the entry run_team_tool. A call passes the depth check first, then the checks of its arguments
 * and of the right to direct the other agent; last, a turn runs in the other agent's chat and its
 * reply becomes the outcome. Two stored keys per hand-off chat tie separate calls together:
 * delegate writes the depth and the parent, depth_of and follow_up read them back.
 */
#include "core/team/team.hpp"

#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/store/store.hpp"
#include "core/util/numbers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace qlm::team {

namespace {

// Bounds only the part of the title taken from the task; the "[from name] " prefix comes on top of
// it.
constexpr std::size_t TITLE_TASK_CHARS = 50;

tools::ToolOutcome refused(std::string text)
{
    // The second member marks an error: true here, false where delegate and follow_up return a
    // reply.
    return {std::move(text), true, {}};
}

tools::ToolOutcome failed(Error const& error)
{
    return refused(error.message());
}

// A member that is a string with something besides white space, trimmed; anything else is absent.
std::optional<std::string> text_argument(json::Value const& input, std::string_view key)
{
    auto value = input[key].as_string();
    if (!value)
        return std::nullopt;
    // A string of blanks is thus refused where the argument is required, and left out where it is
    // optional.
    auto trimmed = text::trim(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

bool directs(agents::AgentEntry const& agent, std::string_view slug)
{
    return std::ranges::find(agent.spec.directs, slug) != agent.spec.directs.end();
}

// A missing entry, a failed read and a value that is not a whole number all count as 0.
std::int64_t depth_of(engine::Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, DEPTH_KEY + std::string(chat_id));
    // Two layers: the outer test catches a read that failed, the inner one a key that was never
    // written.
    if (!value || !*value)
        return 0;
    return util::parse_i64_opt(**value).value_or(0);
}

tools::ToolOutcome delegate(std::shared_ptr<engine::Engine> const& engine, agents::AgentEntry const& agent,
    std::string_view chat_id, std::int64_t depth, json::Value const& input)
{
    auto slug = text_argument(input, "agent");
    if (!slug)
        return refused("agent is required");
    auto task = text_argument(input, "task");
    if (!task)
        return refused("task is required");
    // Tested before the spec is loaded, so an agent outside the list gets this same refusal
    // whether or not it exists.
    if (!directs(agent, *slug))
        return refused(fmt::format("you do not direct '{}'", *slug));
    auto directed = agents::load_spec(engine->paths, *slug);
    if (!directed)
        return failed(directed.error());

    auto title = fmt::format("[from {}] {}", agent.spec.name, text::first_chars(*task, TITLE_TASK_CHARS));
    auto chat = engine::new_chat(*engine, directed->slug, std::nullopt, title, std::nullopt);
    if (!chat)
        return failed(chat.error());
    // What is written stays when a later step fails: the chat is an ordinary chat of the agent.
    if (auto written = store::kv_set(engine->store, DEPTH_KEY + chat->id, std::to_string(depth + 1));
        !written)
        return failed(written.error());
    // follow_up compares this value with the calling chat's id; a chat without it can't be
    // followed up.
    if (auto written = store::kv_set(engine->store, PARENT_KEY + chat->id, chat_id); !written)
        return failed(written.error());

    auto message
        = fmt::format("Task from {} ({}), who directs you:\n\n{}", agent.spec.name, agent.spec.role, *task);
    if (auto context = text_argument(input, "context"))
        message += fmt::format("\n\nBackground:\n{}", *context);
    message += "\n\nReply with the finished result, not a plan. If you cannot finish, say exactly what is "
               "missing.";
    // Both keys must be stored before this turn starts: a hand-off made during it reads this
    // chat's depth, and a missing entry would count as 0 and restart the chain.
    auto reply = phone::turn_reply(engine, chat->id, message);
    if (!reply)
        return failed(reply.error());
    // The chat id is part of the text because the calling agent has to pass it back as chat_id to
    // follow up.
    return {fmt::format("{} answered (chat {}):\n\n{}", directed->spec.name, chat->id, *reply), false, {}};
}

tools::ToolOutcome follow_up(std::shared_ptr<engine::Engine> const& engine, agents::AgentEntry const& agent,
    std::string_view chat_id, json::Value const& input)
{
    auto handed = text_argument(input, "chat_id");
    if (!handed)
        return refused("chat_id is required");
    auto message = text_argument(input, "message");
    if (!message)
        return refused("message is required");
    auto chat = store::get_session(engine->store, *handed);
    if (!chat)
        return failed(chat.error());
    // The read itself worked here; an empty result means that no session has this id.
    if (!*chat)
        return refused("no such chat");
    auto parent = store::kv_get(engine->store, PARENT_KEY + *handed);
    if (!parent)
        return failed(parent.error());
    // Only the chat that made the hand-off may follow it up, and only while it directs the agent.
    if (!*parent || **parent != chat_id || !directs(agent, (*chat)->agent))
        return refused("that chat is not one of your hand-offs");
    // The message goes out as given, without the framing delegate adds. No key is written, so the
    // chat keeps the depth it got when it was made.
    auto reply = phone::turn_reply(engine, *handed, *message);
    if (!reply)
        return failed(reply.error());
    return {fmt::format("Reply (chat {}):\n\n{}", *handed, *reply), false, {}};
}

} // namespace

tools::ToolOutcome run_team_tool(std::shared_ptr<engine::Engine> const& engine,
    agents::AgentEntry const& agent, std::string_view chat_id, TeamTool tool, json::Value const& input)
{
    // Checked before the tool's own checks, so that no call at all leaves a chat that deep.
    auto depth = depth_of(*engine, chat_id);
    // With a limit of 3, a chat of depth 2 may still delegate and its new chat gets depth 3; any
    // team call from that one, a follow-up included, is refused here.
    if (depth >= DEPTH_LIMIT)
        return refused(fmt::format("Hand-off depth limit ({}) reached; do this part yourself.", DEPTH_LIMIT));
    // Only delegate needs the depth, since it alone makes a chat that must be given one.
    if (tool == TeamTool::delegate)
        return delegate(engine, agent, chat_id, depth, input);
    return follow_up(engine, agent, chat_id, input);
}

void register_tools()
{
    // The definitions are the agents module's, which names each tool; these lines give each its handler.
    struct Line {
        TeamTool tool;
        char const* word;
    };
    // The handlers outlive this temporary list, so they capture the tool and the built name by
    // value. The second line yields "builtin__team__continue"; its enumerator differs from the
    // word because continue is a C++ keyword.
    for (auto const& [tool, word] :
        {Line {TeamTool::delegate, "delegate"}, Line {TeamTool::follow_up, "continue"}})
        engine::register_turn_tool({.group = "team", .tool = word},
            {.offer =
                    [name = fmt::format("builtin__team__{}", word)](engine::OfferScope const& scope) {
                        // Looked up at each offer, not at registration, so the result follows the
                        // agent in scope.
                        return engine::def_named(team_tools(scope.engine.paths, scope.agent), name);
                    },
                .run = engine::chat_tool_run(
                    [tool](std::shared_ptr<engine::Engine> const& engine, agents::AgentEntry const& agent,
                        std::string_view chat_id,
                        json::Value input) { return run_team_tool(engine, agent, chat_id, tool, input); })});
}

} // namespace qlm::team
