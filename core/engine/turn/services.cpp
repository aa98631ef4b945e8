/*
 * Builds the process-wide table of functions through which turns list and call tools and read chat
 * marks, and registers the turn's own tools along the way.
 */
#include "core/engine/turn/services.hpp"

#include "core/engine/chat_marks.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/tools/tools.hpp"

namespace qlm::engine {

namespace {

TurnServices make_services()
{
    TurnServices services;
    services.list_tools = [](tools::ToolContext const& context, agents::AgentEntry const& agent,
                              bool has_skills) { return tools::list_tools(context, agent, has_skills); };
    services.call_tool
        = [](tools::ToolContext const& context, agents::AgentEntry const& agent,
              std::vector<std::string> const& offered, std::string_view name,
              json::Value input) { return tools::call_tool(context, agent, offered, name, input); };
    services.is_shared_mirror = engine::is_shared_mirror;
    services.interview_mode = engine::interview_mode;
    // Every turn, in the node or not, offers the question cards and runs the screenshots its way.
    register_turn_tools();
    return services;
}

} // namespace

TurnServices& turn_services()
{
    // Built once, on the first call, even if several threads arrive together. Nothing that
    // make_services runs may call turn_services, since that would re-enter this initialisation.
    static TurnServices services = make_services();
    return services;
}

} // namespace qlm::engine
