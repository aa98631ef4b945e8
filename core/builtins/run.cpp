#include "core/builtins/detail.hpp"
#include "core/builtins/registry.hpp"

namespace qlm::builtins {

Error detail::unknown_tool(std::string_view group, std::string_view tool)
{
    return Error(fmt::format("unknown built-in tool {}/{}", group, tool), ErrorKind::InvalidInput);
}

Result<Output> run_builtin(BuiltinContext const* context, agents::AgentEntry const& agent,
    std::string_view group, std::string_view tool, json::Value const& input)
{
    // A tool that the chat turn runs itself has no handler here.
    auto descriptor = find_tool(group, tool);
    if (!descriptor || !descriptor->run)
        return fail(detail::unknown_tool(group, tool));
    return descriptor->run(context, agent, input);
}

} // namespace qlm::builtins
