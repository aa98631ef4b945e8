/*
 * Checks that the MCP error builders put the server's name and the whole cause into one message,
 * with no chain left behind it, and that a start failure keeps the kind of its cause.
 */
#include "core/mcp/mcp.hpp"

#include <gtest/gtest.h>

namespace qlm::mcp {
namespace {

TEST(McpErrors, BuildersFoldTheCauseIntoOneMessage)
{
    Error cause = Error("timed out", ErrorKind::Timeout).context("initialize");
    struct Case {
        char const* name;
        Error error;
        std::string_view text;
    };
    // Empty input is not left out: the quotes and the colon with its blank stay in the text.
    Case const cases[] = {
        {"start", start_failed_error("files", cause), "MCP 'files' start failed: initialize: timed out"},
        {"connect", connect_failed_error("my server", cause),
            "MCP 'my server' connect failed: initialize: timed out"},
        {"list tools", list_tools_error("files", Error("timed out")), "MCP 'files' list tools: timed out"},
        {"empty names", start_failed_error("", Error("")), "MCP '' start failed: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.chain().size(), 1u) << "no chain of causes";
    }
    EXPECT_TRUE(start_failed_error("files", cause).is(ErrorKind::Timeout)) << "the cause's kind is kept";
}

} // namespace
} // namespace qlm::mcp
