/*
 * Builds the list of tools offered to the model in a turn. The short list_tools finds out whether
 * the agent has skills and passes on to the full one, which reads the grants, asks the MCP servers
 * one by one and then adds the built-in groups. A failing server becomes a note and the loop goes
 * on, so one broken server does not cost the agent its other tools.
 */
#include "core/tools/tools.hpp"

#include "core/mcp/mcp.hpp"
#include "core/skills/skills.hpp"

#include <algorithm>

namespace qlm::tools {

namespace {

void add_once(std::vector<std::string>& list, std::string const& item)
{
    if (std::ranges::find(list, item) == list.end())
        list.push_back(item);
}

std::vector<std::string> servers_to_visit(ToolContext const& context, ToolGrants const& grants)
{
    std::vector<std::string> ids;
    if (grants.all) {
        if (context.mcp)
            for (auto const& [id, server] : context.mcp->servers)
                if (server.enabled)
                    ids.push_back(id);
        return ids;
    }
    for (auto const& id : grants.mcp_servers)
        add_once(ids, id);
    // A server granted both whole and by single tools is visited once: "mcp:a", "mcp:a/x" and
    // "mcp:b/y" give a, b.
    for (auto const& grant : grants.mcp_tools)
        add_once(ids, grant.server);
    return ids;
}

Result<std::vector<ToolDef>> server_defs(ToolContext const& context, std::string const& id)
{
    if (!context.mcp)
        return failf(ErrorKind::NotFound, "no MCP server '{}' in config", id);
    return mcp::server_tool_defs(*context.mcp, id);
}

} // namespace

ToolList list_tools(ToolContext const& context, agents::AgentEntry const& agent)
{
    return list_tools(context, agent,
        context.builtin && !skills::skills_for_agent(context.builtin->account_dir, agent).empty());
}

ToolList list_tools(ToolContext const& context, agents::AgentEntry const& agent, bool has_skills)
{
    auto grants = tool_grants(agent.spec);
    ToolList list;
    if (context.builtin && has_skills)
        list.tools.push_back(builtins::skills_load_tool());
    // Without "*", the groups are empty only for an agent with "-builtin:memory" and no other
    // group. The skill loader added above stays in the list.
    if (!grants.all && grants.mcp_servers.empty() && grants.mcp_tools.empty()
        && grants.builtin_groups.empty())
        return list;

    for (auto const& id : servers_to_visit(context, grants)) {
        auto defs = server_defs(context, id);
        if (!defs) {
            list.notes.push_back(
                fmt::format("MCP server '{}' is not reachable: {}", id, defs.error().message()));
            continue;
        }
        // A whole-server grant wins over single-tool grants for the same server, so the filter is
        // skipped.
        bool whole = grants.all || std::ranges::find(grants.mcp_servers, id) != grants.mcp_servers.end();
        append_tool_defs(list.tools,
            whole ? std::move(*defs) : keep_allowed_mcp_tools(std::move(*defs), grants.mcp_tools, id));
    }

    // A group named twice is offered once: a model refuses two tools of one name.
    std::vector<std::string> groups;
    for (auto const& group :
        grants.all ? builtins::tool_groups(context.builtin.get()) : grants.builtin_groups)
        add_once(groups, group);
    for (auto const& group : groups)
        append_tool_defs(list.tools, builtins::catalogue(context.builtin.get(), group));
    return list;
}

} // namespace qlm::tools
