#pragma once

#include "core/agents/agents.hpp"
#include "core/builtins/registry.hpp"
#include "core/chat/chat.hpp"
#include "core/config/app_config.hpp"
#include "core/engine/turn/tool_calls.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"
#include "core/tools/tools.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The chat turn's side of a tool, kept in its descriptor's `turn` slot: when a turn offers it and
// how the turn runs it. A module that builds on the turn (the phone, media and team tools) registers
// its descriptors with register_turn_tool at the node's start; the turn registers its own (the
// question cards, the RO Zezozo tools, the two screenshots) with its table of services.
namespace qlm::engine {

class Engine;

// What a rule of offer reads: the turn's agent and grants, the settings and the kind of chat. The
// rules run under the settings' read lock, so a rule reads them here and never through the Engine.
struct OfferScope {
    Engine const& engine;
    config::AppConfig const& config;
    agents::AgentEntry const& agent;
    tools::ToolContext const& context;
    tools::ToolGrants const& grants;
    bool office_chat = false;

    // The agent may use the built-in group: everything, or "builtin:{group}".
    bool granted(std::string_view group) const;
};

// What a call that the turn runs gives: its outcome, and a picture for the model.
struct ToolRun {
    tools::ToolOutcome outcome;
    std::optional<chat::ImagePart> picture;
};

using TurnRun = std::function<ToolRun(TurnScope const& scope, ToolCall const& call)>;

struct TurnTool {
    // The definition the turn offers; none where the rule keeps it out of this turn. Unset: the
    // tool is offered through the agent's grants (tools::list_tools), not here.
    std::function<std::optional<chat::ToolDef>(OfferScope const& scope)> offer {};
    // Runs an offered call that the person allowed; unset: the tool router runs it.
    TurnRun run {};
};

// The turn's side of a descriptor; none for a tool that only the executor runs.
TurnTool const* turn_tool(builtins::ToolDescriptor const& descriptor);
// Registers the descriptor with its turn side.
void register_turn_tool(builtins::ToolDescriptor descriptor, TurnTool turn);

// A runner that needs only the turn's Engine (a hand-off starts turns of other agents with it),
// the agent, the chat and the call's arguments.
using ChatToolRunner = std::function<tools::ToolOutcome(std::shared_ptr<Engine> const& engine,
    agents::AgentEntry const& agent, std::string_view chat_id, json::Value input)>;
// The turn's run of such a runner.
TurnRun chat_tool_run(ChatToolRunner runner);

// One line of a module's tool list: a fixed definition named "builtin__{group}__{tool}" and the
// handler of that one tool.
struct TurnLine {
    chat::ToolDef def;
    TurnRun run;
};
// One descriptor (`shape` with the group and tool words of the name) for each line: offered
// wherever `when` holds (unset: in every turn), run by the line's handler.
void register_turn_group(std::vector<TurnLine> const& lines, builtins::ToolDescriptor const& shape,
    std::function<bool(OfferScope const& scope)> when);
// The definition named `name` among `defs`, for a rule that builds its group's definitions at once.
std::optional<chat::ToolDef> def_named(std::vector<chat::ToolDef> defs, std::string_view name);

// The turn's own tools: the question cards, the RO Zezozo tools, the desktop screenshot (which
// hands the model the picture) and the browser screenshot (which saves into the chat's files).
// The turn's table of services registers them when it is first built; again is harmless.
void register_turn_tools();

} // namespace qlm::engine
