#pragma once

#include "core/agents/agents.hpp"
#include "core/builtins/builtins.hpp"
#include "core/chat/chat.hpp"
#include "core/config/agent_spec.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an agent may use in a turn: its grants, the tool list offered to the model, and the
// routing of each call to the node's own tools or to an MCP server.
namespace qlm::tools {

using chat::ToolDef;

struct McpToolGrant {
    std::string server;
    std::string tool; // everything after the first "/", slashes included

    friend bool operator==(McpToolGrant const&, McpToolGrant const&) = default;
};

struct ToolGrants {
    std::vector<std::string> mcp_servers;
    std::vector<McpToolGrant> mcp_tools;
    std::vector<std::string> builtin_groups;
    bool all = false;

    friend bool operator==(ToolGrants const&, ToolGrants const&) = default;
};

struct ToolList {
    std::vector<ToolDef> tools;
    // One line for each granted MCP server that gave no tools because it failed.
    std::vector<std::string> notes;
};

// Reads the agent's `tools` entries ("*", "builtin:<group>", "-builtin:memory", "mcp:<server>",
// "mcp:<server>/<tool>"); every other entry grants nothing.
ToolGrants tool_grants(config::AgentSpec const& agent);

// The tools of a turn: the skill loader when the agent has skills, the tools of the MCP servers
// it may use (each server once, in grant order, or every enabled server in id order with "*"),
// then the built-in groups (each once). A server that fails gives a note instead. Never fails.
ToolList list_tools(ToolContext const& context, agents::AgentEntry const& agent);
// The same, for a turn that has listed the agent's skills already: `has_skills` says whether any are.
ToolList list_tools(ToolContext const& context, agents::AgentEntry const& agent, bool has_skills);

// Sends the call to its tool: "builtin__{group}__{tool}" to the executor, "mcp__{server}__{tool}"
// to the MCP server. A name that was not offered in this turn reaches nothing. Never fails.
ToolOutcome call_tool(ToolContext const& context, agents::AgentEntry const& agent,
    std::vector<std::string> const& offered, std::string_view name, json::Value const& input);
// The error outcome "unknown tool: {}" of a name that reaches no tool.
ToolOutcome unknown_tool(std::string_view name);

// The picture of an outcome as a model part. The file must lie inside the agent's folders or the
// chat's files folder (checked again here, when it is read); otherwise, or when it cannot be
// opened as a picture, the error's text says why.
Result<chat::ContentPart> picture_part(ToolContext const& context, agents::AgentEntry const& agent,
    std::string_view session_id, std::filesystem::path const& picture);

void append_tool_defs(std::vector<ToolDef>& list, std::vector<ToolDef> batch);
// The definitions of one server whose name is "mcp__{server}__{tool}" of a single-tool grant
// for that server, in the server's order.
std::vector<ToolDef> keep_allowed_mcp_tools(
    std::vector<ToolDef> defs, std::vector<McpToolGrant> const& grants, std::string_view server);

} // namespace qlm::tools
