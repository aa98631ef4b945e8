#include "core/engine/turn/services.hpp"

#include "core/builtins/builtins.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/choices.hpp"
#include "core/tools/tools.hpp"

#include <algorithm>

namespace qlm::engine {

namespace {

tools::ToolOutcome missing_tool(std::shared_ptr<Engine> const&, agents::AgentEntry const&, std::string_view,
    std::string_view name, json::Value)
{
    return tools::unknown_tool(name);
}

TurnServices make_services()
{
    TurnServices services;
    services.list_tools = [](tools::ToolContext const& context, agents::AgentEntry const& agent,
                              bool has_skills) { return tools::list_tools(context, agent, has_skills); };
    services.call_tool
        = [](tools::ToolContext const& context, agents::AgentEntry const& agent,
              std::vector<std::string> const& offered, std::string_view name,
              json::Value input) { return tools::call_tool(context, agent, offered, name, input); };
    // Built once: they never change, and every turn outside the office offers them.
    services.choices_tools = [tools = builtins::choices_tool()] { return tools; };
    services.run_choices = [](std::shared_ptr<Engine> const& engine, agents::AgentEntry const&,
                               std::string_view chat_id, std::string_view name, json::Value input) {
        return builtins::run_choices(*engine, chat_id, name, input);
    };
    // The phone module builds on the turn, so the node installs its tools at start
    // (phone::phone_tools, phone::run_turn_phone_tool); until then they are not offered.
    services.phone_tools = [] { return std::vector<chat::ToolDef> {}; };
    services.run_phone = missing_tool;
    // The media module builds on the turn, so the node installs its tools at start (beside the
    // team's); until then none are offered.
    services.media_tools
        = [](config::MediaConfig const&, tools::ToolContext const&) { return std::vector<chat::ToolDef> {}; };
    services.run_media = missing_tool;
    services.run_team = missing_tool;
    services.is_shared_mirror = engine::is_shared_mirror;
    services.interview_mode = engine::interview_mode;
    return services;
}

} // namespace

TurnServices& turn_services()
{
    static TurnServices services = make_services();
    return services;
}

} // namespace qlm::engine
