/*
 * Speaks the client side of MCP over a connection: the opening handshake, the listing of tools and
 * the calling of one. Each method sends its request with its own limit and checks the shape of the
 * answer before using it. A failed request is passed on to the caller, and a malformed answer
 * becomes a parse error.
 */
#include "core/mcp/mcp.hpp"

#include "core/mcp/detail.hpp"

namespace qlm::mcp {

Result<> Connection::handshake()
{
    json::Object params {{"protocolVersion", detail::PROTOCOL_VERSION}, {"capabilities", json::Object {}},
        {"clientInfo", json::Object {{"name", "quillmere"}, {"version", "1.0"}}}};
    auto result = QLM_TRY(request("initialize", json::Value(std::move(params)), m_limits.handshake));
    // The version only has to be a string; its value is not compared with the one sent. The
    // notification follows only after this check.
    if (!result["protocolVersion"].is_string())
        return fail("the server's answer to initialize is not MCP", ErrorKind::Parse);
    return notify("notifications/initialized");
}

// Asks for page after page until an answer has no string as "nextCursor". The first request
// carries no params. An error on a later page discards the tools already gathered.
Result<std::vector<McpTool>> Connection::list_tools()
{
    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    for (;;) {
        std::optional<json::Value> params;
        if (cursor)
            params = json::Object {{"cursor", *cursor}};
        auto result = QLM_TRY(request("tools/list", std::move(params), m_limits.list_page));
        auto const* listed = result["tools"].as_array();
        if (!listed)
            return fail("the server's answer to tools/list holds no tools list", ErrorKind::Parse);
        std::vector<McpTool> page;
        for (auto const& item : *listed) {
            auto name = item["name"].as_string();
            if (!name)
                return fail("the server listed a tool without a name", ErrorKind::Parse);
            McpTool tool {std::string(*name), std::nullopt, json::Object {}};
            if (auto description = item["description"].as_string())
                tool.description = std::string(*description);
            // Without an object as schema the tool keeps the empty object set above.
            if (item["inputSchema"].is_object())
                tool.input_schema = item["inputSchema"];
            page.push_back(std::move(tool));
        }
        append_tools(tools, std::move(page));
        auto next = result["nextCursor"].as_string();
        if (!next)
            return tools;
        cursor = std::string(*next);
    }
}

// A tool that reports its own failure still gives a successful result, with is_error set. Missing
// arguments are left out of the request, and a missing "content" leaves the content as it was
// constructed.
Result<CallResult> Connection::call_tool(std::string_view name, std::optional<json::Object> arguments)
{
    json::Object params {{"name", name}};
    if (arguments)
        params.insert_or_assign("arguments", std::move(*arguments));
    auto result = QLM_TRY(request("tools/call", json::Value(std::move(params)), m_limits.call));
    if (!result.is_object())
        return fail("the server's answer to tools/call is not a tool result", ErrorKind::Parse);
    CallResult out;
    if (auto const* content = result.find("content")) {
        if (!content->is_array())
            return fail("the server's answer to tools/call is not a tool result", ErrorKind::Parse);
        out.content = content->array();
    }
    // An explicit null counts the same as an absent member.
    if (auto const* structured = result.find("structuredContent"); structured && !structured->is_null())
        out.structured_content = *structured;
    if (auto const* flag = result.find("isError"))
        out.is_error = flag->as_bool();
    return out;
}

} // namespace qlm::mcp
