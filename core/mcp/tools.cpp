/*
 * Lists the tools of MCP servers and runs single tool calls. Both listings go through
 * listed_tools, which connects through the hub and fetches the tools, and a plain converter then
 * shapes them. call_tool also connects first, and outcome_text then flattens the answer into one
 * text. A listing reports failure as a failed Result, a call as an outcome marked as an error.
 */
#include "core/mcp/mcp.hpp"

#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/json/json.hpp"

namespace qlm::mcp {

namespace {

// The text without trailing White_Space; leading blanks stay.
std::string trim_end(std::string text)
{
    auto kept = text::trim(text);
    // The trimmed view points into text, so its offset plus its length is where the kept part
    // ends: for " a " that is 1 + 1 = 2. An all-blank text is cut to 0 without using the view's
    // pointer.
    std::size_t end = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data()) + kept.size();
    text.resize(end);
    return text;
}

// A failed listing names the server.
// A failed listing drops the cached connection, as a failed call does, so a server that died is
// connected afresh at the next listing instead of failing every turn.
Result<std::vector<McpTool>> listed_tools(McpHub const& hub, std::string const& id)
{
    auto client = QLM_TRY(connect_server(hub, id));
    auto tools = client->list_tools();
    if (!tools) {
        // Reached only when the listing failed; a failed connect has already returned above.
        drop_connection(hub, id);
        return fail(list_tools_error(id, tools.error()));
    }
    return tools;
}

} // namespace

void append_tools(std::vector<McpTool>& gathered, std::vector<McpTool> page)
{
    gathered.insert(
        gathered.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
}

std::vector<chat::ToolDef> tool_defs(std::string_view id, std::vector<McpTool> const& tools)
{
    std::vector<chat::ToolDef> defs;
    defs.reserve(tools.size());
    // The id in the name keeps equal tool names of two servers apart: "read" of server "files"
    // becomes "mcp__files__read". An input schema that is not an object becomes {}.
    for (auto const& tool : tools)
        defs.push_back({fmt::format("mcp__{}__{}", id, tool.name), tool.description.value_or(""),
            tool.input_schema.is_object() ? tool.input_schema : json::Value(json::Object {})});
    return defs;
}

std::vector<McpToolEntry> tool_entries(std::string_view id, std::vector<McpTool> const& tools)
{
    std::vector<McpToolEntry> entries;
    entries.reserve(tools.size());
    for (auto const& tool : tools)
        entries.push_back({std::string(id), tool.name, tool.description.value_or("")});
    return entries;
}

void tool_entry_to_json(std::string& out, McpToolEntry const& entry)
{
    codec::append_json(out, entry);
}

void tool_entries_to_json(std::string& out, std::vector<McpToolEntry> const& entries)
{
    codec::append_json(out, entries);
}

Result<std::vector<chat::ToolDef>> server_tool_defs(McpHub const& hub, std::string const& id)
{
    return tool_defs(id, QLM_TRY(listed_tools(hub, id)));
}

Result<std::vector<McpToolEntry>> server_tools(McpHub const& hub, std::string const& id)
{
    return tool_entries(id, QLM_TRY(listed_tools(hub, id)));
}

CallOutcome outcome_text(CallResult const& result)
{
    std::string text;
    if (!result.content.empty()) {
        for (auto const& block : result.content) {
            if (block["type"].as_string() == "text" && block["text"].is_string())
                text += block["text"].string();
            else
                text += json::to_string(block);
            // Blocks "a" and "b" end up on two lines; trim_end drops the break after the last one.
            text += '\n';
        }
    } else if (result.structured_content) {
        // Used only when there are no content blocks at all.
        text = json::to_string(*result.structured_content);
    }
    return {trim_end(std::move(text)), result.is_error.value_or(false)};
}

CallOutcome call_tool(
    McpHub const& hub, std::string const& id, std::string_view tool, json::Value const& input)
{
    auto client = connect_server(hub, id);
    if (!client)
        return {fmt::format("MCP server '{}' unavailable: {}", id, client.error().message()), true};
    // Stays unset, so no arguments are passed, when the input is not an object.
    std::optional<json::Object> arguments;
    if (auto const* object = input.as_object())
        arguments = *object;
    auto result = (*client)->call_tool(tool, std::move(arguments));
    if (!result) {
        // An answer that the server itself marks as an error does not come here and keeps its
        // connection.
        drop_connection(hub, id);
        return {fmt::format("tool call failed: {}", result.error().full_text()), true};
    }
    return outcome_text(*result);
}

} // namespace qlm::mcp
