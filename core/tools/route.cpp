/*
 * Routes a tool call by its name and turns the answer into a ToolOutcome. call_tool first checks
 * the name against those offered, then tries the MCP form and then the built-in form; what matches
 * neither ends as an error outcome. Failures on both routes become text with the error flag set,
 * so the caller has a single type to handle.
 */
#include "core/tools/tools.hpp"

#include "core/builtins/registry.hpp"
#include "core/mcp/mcp.hpp"

#include <algorithm>

namespace qlm::tools {

namespace {

ToolOutcome error(std::string text)
{
    return ToolOutcome {std::move(text), true, std::nullopt};
}

ToolOutcome call_mcp(
    ToolContext const& context, std::string const& server, std::string_view tool, json::Value const& input)
{
    if (!context.mcp)
        return error(
            fmt::format("MCP server '{}' unavailable: no MCP server '{}' in config", server, server));
    auto outcome = mcp::call_tool(*context.mcp, server, tool, input);
    return ToolOutcome {std::move(outcome.text), outcome.is_error, std::nullopt};
}

ToolOutcome call_builtin(ToolContext const& context, agents::AgentEntry const& agent, std::string_view group,
    std::string_view tool, json::Value const& input)
{
    auto output = builtins::run_builtin(context.builtin.get(), agent, group, tool, input);
    if (!output)
        return error(output.error().message());
    return ToolOutcome {std::move(output->text), false, std::move(output->picture)};
}

} // namespace

ToolOutcome unknown_tool(std::string_view name)
{
    return error(fmt::format("unknown tool: {}", name));
}

ToolOutcome call_tool(ToolContext const& context, agents::AgentEntry const& agent,
    std::vector<std::string> const& offered, std::string_view name, json::Value const& input)
{
    if (std::ranges::find(offered, name) == offered.end())
        return unknown_tool(name);
    constexpr std::string_view MCP = "mcp__";
    if (name.starts_with(MCP)) {
        auto rest = name.substr(MCP.size());
        // The first "__" after the prefix ends the server id: "mcp__files__read__all" goes to
        // server "files", tool "read__all". A name without it falls through to the checks below.
        if (auto cut = rest.find("__"); cut != std::string_view::npos)
            return call_mcp(context, std::string(rest.substr(0, cut)), rest.substr(cut + 2), input);
    }
    if (auto words = builtins::name_words(name))
        return call_builtin(context, agent, words->group, words->tool, input);
    // The prefix is right but name_words could not split the name, so the message calls it bad
    // rather than unknown.
    if (name.starts_with(builtins::NAME_PREFIX))
        return error(fmt::format("bad tool name {}", name));
    return unknown_tool(name);
}

} // namespace qlm::tools
