#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The client side of the Model Context Protocol: the tool servers of config.toml, reached over a
// child's standard input and output or over streamable HTTP, their tool lists and tool calls, and
// the cache of live connections that turns and tool calls share.
namespace qlm::mcp {

// One tool as a server lists it; every other member of the listing is dropped.
struct McpTool {
    std::string name;
    std::optional<std::string> description;
    json::Value input_schema;
};

// One tool of an MCP server: one row of GET /api/mcp/:id/tools.
struct McpToolEntry {
    std::string server; // the server's id in the configuration
    std::string name;
    std::string description; // empty when the server gives none

    friend bool operator==(McpToolEntry const&, McpToolEntry const&) = default;
};
// clang-format off
QLM_RECORD(McpToolEntry,
    field(&Self::server, "server", required),
    field(&Self::name, "name", required),
    field(&Self::description, "description", required));
// clang-format on

// What a tools/call answered.
struct CallResult {
    json::Array content;
    std::optional<json::Value> structured_content;
    std::optional<bool> is_error;
};

// How long the node waits for a server. A server that never answers would otherwise hold up
// every turn of every agent that is granted it.
struct Limits {
    // Establishing the TCP (and TLS) connection to an http server.
    std::chrono::milliseconds http_connect {std::chrono::seconds(15)};
    // The initialize exchange, once the child runs or the connection stands.
    std::chrono::milliseconds handshake {std::chrono::seconds(30)};
    // Each page of tools/list.
    std::chrono::milliseconds list_page {std::chrono::seconds(30)};
    // One tools/call.
    std::chrono::milliseconds call {std::chrono::seconds(300)};
};

// A live connection to one server. Shared by reference: several threads may send requests at the
// same time; the connection keeps their answers apart. It closes when the last holder lets go
// (for a stdio server that ends the child).
class Connection {
public:
    virtual ~Connection() = default;

    // Every tool of the server: tools/list, repeated with each answer's cursor until an answer has
    // none. A failure on any page fails the whole listing.
    Result<std::vector<McpTool>> list_tools();

    // One tools/call. `arguments` absent sends no arguments member. A JSON-RPC error answer, a
    // broken connection or an answer that is no tools/call result is a failure.
    Result<CallResult> call_tool(std::string_view name, std::optional<json::Object> arguments);

    // Runs initialize and notifications/initialized; the connection makers call it once.
    Result<> handshake();

protected:
    explicit Connection(Limits limits)
        : m_limits(limits)
    {
    }

    // Sends one request and waits up to `timeout` for its answer's result.
    virtual Result<json::Value> request(
        std::string_view method, std::optional<json::Value> params, std::chrono::milliseconds timeout)
        = 0;
    virtual Result<> notify(std::string_view method) = 0;

    Limits m_limits;
};

// The MCP part of the shared tool context: copies of the configured servers and the secrets taken
// when the context was built, and the cache of live connections (server id to shared connection),
// which every copy of one hub shares.
struct McpHub {
    std::filesystem::path data_root; // below which the runtime parts live
    std::map<std::string, config::McpServerConfig> servers;
    config::Secrets secrets;
    Limits limits;

    struct Connections {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<Connection>> by_server;
    };
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
};

// The cached client for the id, or a new connection (which then replaces any entry of the id).
Result<std::shared_ptr<Connection>> connect_server(McpHub const& hub, std::string const& id);
// Removes the id's entry from the cache; nothing happens when there is none.
void drop_connection(McpHub const& hub, std::string const& id);

// A value of at least 7 bytes beginning "secret:" is the secret of the name after it (empty when
// not stored or one of the node's own credentials); every other value is itself.
std::string resolve_secret_ref(config::Secrets const& secrets, std::string const& value);
// The candidates that exist, as texts, in their order.
std::vector<std::string> existing_paths(std::vector<std::filesystem::path> const& candidates);

Error start_failed_error(std::string_view id, Error const& cause);
Error connect_failed_error(std::string_view id, Error const& cause);
Error list_tools_error(std::string_view id, Error const& cause);

void append_tools(std::vector<McpTool>& gathered, std::vector<McpTool> page);
// "mcp__{id}__{name}" definitions, in the listed order.
std::vector<chat::ToolDef> tool_defs(std::string_view id, std::vector<McpTool> const& tools);
std::vector<McpToolEntry> tool_entries(std::string_view id, std::vector<McpTool> const& tools);
// Compact text, members in the order above; a list of entries as a JSON array of them.
void tool_entry_to_json(std::string& out, McpToolEntry const& entry);
void tool_entries_to_json(std::string& out, std::vector<McpToolEntry> const& entries);

// Lists a server's tools as tool definitions; a failure is "MCP '{}' list tools: {}" and drops
// the server's cached connection.
Result<std::vector<chat::ToolDef>> server_tool_defs(McpHub const& hub, std::string const& id);
// Connects (errors unchanged) and lists, for the interface's view of one server.
Result<std::vector<McpToolEntry>> server_tools(McpHub const& hub, std::string const& id);

// The text and error flag a model is told for one tools/call on one server.
struct CallOutcome {
    std::string text;
    bool is_error = false;
};
CallOutcome call_tool(
    McpHub const& hub, std::string const& id, std::string_view tool, json::Value const& input);
// The text of a successful tools/call result.
CallOutcome outcome_text(CallResult const& result);

} // namespace qlm::mcp
