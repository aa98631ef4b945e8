// The MCP server routes through the running node, against the npm reference servers: the
// "everything" server over stdio and over its own streamable HTTP mode on 127.0.0.1, and the
// filesystem server, each added, listed with its tools and removed.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mcp_routes_test {

namespace {

using namespace qlm;
using namespace std::chrono_literals;
using test_support::get;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

// The entry script of a reference server, looked up under node_modules in the source tree. Nothing
// here checks that the package is installed; if it is not, the tests fail later, when the server
// is started.
std::filesystem::path package_script(std::string const& package)
{
    return std::filesystem::path(QLM_SOURCE_DIR) / "node_modules/@modelcontextprotocol" / package
        / "dist/index.js";
}

// Gives each test a node of its own on a fresh data folder. Tests go through the HTTP routes with
// call and tool_names, then read the account's files to see what was stored.
class McpRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be written before the node starts. Port 0 lets the system pick a free one, so tests
        // can run side by side, and without require_auth the requests need no credentials.
        put(account() / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n");
        m_node.emplace(m_dir.path() / "data");
        // A fatal failure in SetUp keeps the test body from running, so no request goes to a node
        // that is not listening.
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::filesystem::path account() const { return m_dir.path() / "data" / "accounts" / "guest"; }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        http::Headers headers;
        // The content type is set just for requests that have a body, so GET and DELETE go out
        // without one.
        if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The tool names the route lists for the server, each checked to carry the server's id.
    std::string tool_names(std::string const& id)
    {
        auto const answer = call("GET", "/api/mcp/" + id + "/tools");
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::string names;
        // An answer that is not JSON becomes an empty list: the loop is skipped and the caller
        // gets an empty string, which then fails its search for a name.
        auto const tools = json::parse(answer.body).value_or(json::Array {});
        for (auto const& tool : tools.array()) {
            EXPECT_EQ(tool["server"].string(), id);
            EXPECT_TRUE(tool["description"].is_string());
            // The comma after each name marks its end, so a search for "echo," cannot match a
            // longer name that merely begins with echo.
            names += std::string(tool["name"].string()) + ",";
        }
        return names;
    }

    // Declared before the node, so it is destroyed after it: the folder outlives the process that
    // works in it.
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(McpRoutes, StdioServersAreAddedListedAndRemoved)
{
    // The "stdio" argument picks the transport of the everything server; the HTTP test passes
    // "streamableHttp" to the same script.
    auto const stdio = json::Object {{"kind", "stdio"}, {"command", "node"},
        {"args", json::Array {package_script("server-everything").string(), "stdio"}}};
    struct Row {
        std::string name;
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string answer;
    };
    // Order matters here, as the rows share one node. "My Files!" and "my files" both become
    // my-files, so the second save replaces the first. The DELETE uses the path id as written:
    // My-Files matches no server, and the answer is ok although nothing is removed.
    std::vector<Row> const rows {
        {"nothing yet", "GET", "/api/mcp", "", 200, "[]"},
        {"punctuation only", "POST", "/api/mcp",
            json::to_string(json::Object {{"id", "!!!"}, {"config", stdio}}), 400,
            R"({"error":"server id is empty"})"},
        {"slugged", "POST", "/api/mcp",
            json::to_string(json::Object {{"id", "My Files!"}, {"config", stdio}}), 200,
            R"({"id":"my-files","ok":true})"},
        {"the same slug replaces it", "POST", "/api/mcp",
            json::to_string(json::Object {{"id", "my files"}, {"config", stdio}}), 200,
            R"({"id":"my-files","ok":true})"},
        {"unknown", "GET", "/api/mcp/nope/tools", "", 400, R"({"error":"no MCP server 'nope' in config"})"},
        {"path id is no slug", "DELETE", "/api/mcp/My-Files", "", 200, R"({"ok":true})"},
    };
    for (auto const& row : rows) {
        // Names the row in any failure message from the checks below.
        SCOPED_TRACE(row.name);
        auto const answer = call(row.method, row.path, row.body);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        EXPECT_EQ(answer.body, row.answer);
    }
    auto const listed = json::parse(call("GET", "/api/mcp").body).value();
    // One entry proves two rows at once: the second save made no duplicate, and the DELETE for
    // My-Files left my-files alone. It is an ASSERT because the next line reads the first entry.
    ASSERT_EQ(listed.array().size(), 1U);
    EXPECT_EQ(listed.array()[0]["id"].string(), "my-files");
    auto const names = tool_names("my-files");
    EXPECT_NE(names.find("echo,"), std::string::npos) << names;
    EXPECT_NE(names.find("get-sum,"), std::string::npos) << names;

    // A disabled server is listed all the same.
    auto disabled = stdio;
    disabled.insert_or_assign("enabled", false);
    // The filesystem server takes the folders it may work in as arguments, so this one is made
    // before the server is configured.
    auto const folder = m_dir.path() / "shared";
    std::filesystem::create_directories(folder);
    auto const files = json::Object {{"kind", "stdio"}, {"command", "node"}, {"enabled", false},
        {"args", json::Array {package_script("server-filesystem").string(), folder.string()}}};
    ASSERT_EQ(
        call("POST", "/api/mcp", json::to_string(json::Object {{"id", "files"}, {"config", files}})).status,
        200);
    // Saved with enabled set to false, the server must still give its real tools when asked.
    auto const file_tools = tool_names("files");
    EXPECT_NE(file_tools.find("list_directory,"), std::string::npos) << file_tools;
    EXPECT_NE(file_tools.find("read_text_file,"), std::string::npos) << file_tools;

    EXPECT_EQ(call("DELETE", "/api/mcp/my-files").body, R"({"ok":true})");
    // An ok answer alone would not prove the removal, as the DELETE for an unknown id gave the
    // same one; the config file shows it.
    EXPECT_EQ(get(account() / "config.toml").find("my-files"), std::string::npos);
}

TEST_F(McpRoutes, AStreamableHttpServerWithItsTokenKeptInSecrets)
{
    ProcessOptions options;
    options.program = "node";
    options.args = {package_script("server-everything").string(), "streamableHttp"};
    // Port 0: the system gives it one no other test holds. Its "listening" line proves nothing, as
    // it is printed even when the port could not be had.
    options.env = {{"PORT", "0"}};
    // The output is discarded, so the port has to be learned from the process itself.
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto server = Process::create(std::move(options));
    ASSERT_TRUE(server) << server.error().full_text();
    // Waits up to 30 seconds for the server to listen. The address saved below needs the port the
    // system chose, so the test cannot go on without it.
    auto const port = test_support::port_it_comes_to_listen_on(*server, 30s);
    ASSERT_TRUE(port) << "the streamable HTTP server did not start";

    // The token is sent in plain form as part of the config. The node is expected to move it to
    // secrets.toml under mcp_ plus the id plus _token, here mcp_web_token, and to keep a reference
    // in its place.
    auto const http = json::Object {
        {"kind", "http"}, {"url", fmt::format("http://127.0.0.1:{}/mcp", *port)}, {"auth", "literal-token"}};
    ASSERT_EQ(call("POST", "/api/mcp", json::to_string(json::Object {{"id", "web"}, {"config", http}})).body,
        R"({"id":"web","ok":true})");
    EXPECT_NE(get(account() / "secrets.toml").find("mcp_web_token = \"literal-token\""), std::string::npos);
    EXPECT_EQ(get(account() / "config.toml").find("literal-token"), std::string::npos);
    auto const listed = call("GET", "/api/mcp").body;
    // The listing must show the reference and not the token, since whoever reads the list would
    // otherwise see it.
    EXPECT_EQ(listed.find("literal-token"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("auth":"secret:mcp_web_token")"), std::string::npos) << listed;
    // Goes over HTTP to the process started above, which must therefore still be running here.
    auto const names = tool_names("web");
    EXPECT_NE(names.find("echo,"), std::string::npos) << names;
    // The test is done; a server that does not end in time is killed with its process group.
    (void)server->terminate(2s);
}

} // namespace

} // namespace mcp_routes_test
