/*
 * Turns an agent's tool entries into the grants that list_tools acts on, and holds two helpers for
 * its tool lists. One pass collects servers, single tools and groups; the memory group is settled
 * after the pass, so the place of its entry does not matter. Repeated entries stay repeated here,
 * and list_tools drops the duplicates.
 */
#include "core/tools/tools.hpp"

#include <algorithm>

namespace qlm::tools {

ToolGrants tool_grants(config::AgentSpec const& agent)
{
    ToolGrants grants;
    bool no_memory = false;
    for (auto const& entry : agent.tools) {
        if (entry == "*") {
            grants.all = true;
        } else if (entry.starts_with("mcp:")) {
            auto rest = entry.substr(4);
            auto slash = rest.find('/');
            // The first slash divides server from tool: "mcp:files/a/b" gives server "files" and
            // tool "a/b", while "mcp:files" grants the whole server.
            if (slash != std::string::npos)
                grants.mcp_tools.push_back({rest.substr(0, slash), rest.substr(slash + 1)});
            else
                grants.mcp_servers.push_back(rest);
        } else if (entry.starts_with("builtin:")) {
            grants.builtin_groups.push_back(entry.substr(8));
        } else if (entry == "-builtin:memory") {
            no_memory = true;
        }
    }
    // Without "*", memory is granted even to an agent with no entries. "-builtin:memory" wins over
    // "builtin:memory" in either order.
    if (no_memory)
        std::erase(grants.builtin_groups, "memory");
    else if (!grants.all && std::ranges::find(grants.builtin_groups, "memory") == grants.builtin_groups.end())
        grants.builtin_groups.push_back("memory");
    return grants;
}

void append_tool_defs(std::vector<ToolDef>& list, std::vector<ToolDef> batch)
{
    list.insert(list.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
}

std::vector<ToolDef> keep_allowed_mcp_tools(
    std::vector<ToolDef> defs, std::vector<McpToolGrant> const& grants, std::string_view server)
{
    std::erase_if(defs, [&](ToolDef const& def) {
        return std::ranges::none_of(grants, [&](McpToolGrant const& grant) {
            return grant.server == server && def.name == fmt::format("mcp__{}__{}", grant.server, grant.tool);
        });
    });
    return defs;
}

} // namespace qlm::tools
