// The MCP client against the reference servers of @modelcontextprotocol/server-everything, over
// stdio and over streamable HTTP. Skipped when the npm packages are not installed (tools/setup
// installs them).
#include "core/mcp/mcp.hpp"

#include "core/process/process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace qlm::mcp {
namespace {

using namespace std::chrono_literals;

std::filesystem::path everything_script()
{
    return std::filesystem::path(QLM_SOURCE_DIR)
        / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

bool have_node()
{
    std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "";
    while (!path.empty()) {
        auto colon = path.find(':');
        auto folder = std::string(path.substr(0, colon));
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (!folder.empty() && ::access((folder + "/node").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

#define REQUIRE_EVERYTHING()                                                                                 \
    do {                                                                                                     \
        if (!have_node() || !std::filesystem::exists(everything_script()))                                   \
            FAIL() << "node or node_modules/@modelcontextprotocol/server-everything missing; "               \
                      "run tools/setup";                                                                     \
    } while (0)

void expect_everything_works(McpHub& hub, std::string const& id)
{
    auto tools = server_tools(hub, id);
    ASSERT_TRUE(tools) << tools.error().full_text();
    auto has = [&](std::string const& name) {
        return std::ranges::any_of(*tools, [&](auto const& tool) { return tool.name == name; });
    };
    EXPECT_TRUE(has("echo"));
    EXPECT_TRUE(has("get-sum"));
    EXPECT_TRUE(has("get-tiny-image"));

    auto echo = call_tool(hub, id, "echo", json::Object {{"message", "hello"}});
    EXPECT_EQ(echo.text, "Echo: hello");
    EXPECT_FALSE(echo.is_error);

    auto sum = call_tool(hub, id, "get-sum", json::Object {{"a", 2}, {"b", 3}});
    EXPECT_NE(sum.text.find('5'), std::string::npos) << sum.text;

    auto image = call_tool(hub, id, "get-tiny-image", json::Object {});
    EXPECT_NE(image.text.find(R"("type":"image")"), std::string::npos) << image.text;
    EXPECT_NE(image.text.find(R"("mimeType":"image/png")"), std::string::npos);

    // Arguments that do not fit the schema: the server refuses them one way or the other.
    auto bad = call_tool(hub, id, "get-sum", json::Object {{"a", "x"}});
    EXPECT_TRUE(bad.is_error) << bad.text;
}

TEST(McpEverything, Stdio)
{
    REQUIRE_EVERYTHING();
    config::McpServerConfig server;
    server.command = "node";
    server.args = {everything_script().string(), "stdio"};
    McpHub hub;
    hub.servers = {{"every", server}};
    expect_everything_works(hub, "every");
}

TEST(McpEverything, StreamableHttp)
{
    REQUIRE_EVERYTHING();
    ProcessOptions options;
    options.program = "node";
    options.args = {everything_script().string(), "streamableHttp"};
    // Port 0: the system gives it one no other test holds. Its "listening" line proves nothing, as
    // it is printed even when the port could not be had.
    options.env = {{"PORT", "0"}};
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto node = Process::create(std::move(options));
    ASSERT_TRUE(node) << node.error().full_text();
    auto const port = test_support::port_it_comes_to_listen_on(*node, 30s);
    ASSERT_TRUE(port) << "the streamable HTTP server did not start";

    config::McpServerConfig server;
    server.kind = config::McpKind::http;
    server.url = fmt::format("http://127.0.0.1:{}/mcp", *port);
    McpHub hub;
    hub.servers = {{"every", server}};
    expect_everything_works(hub, "every");
    hub.connections->by_server.clear();
    // Clean-up: the checks are done.
    (void)node->terminate(2s);
}

} // namespace
} // namespace qlm::mcp
