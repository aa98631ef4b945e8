/*
 * Pins the exact JSON text written for tool entries, alone and in a list, so key order (server,
 * name, description) and the absence of spaces count too.
 */
#include "core/mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::mcp {
namespace {

TEST(McpToolEntries, FixedLayouts)
{
    struct Case {
        char const* name;
        std::string written;
        std::string expected;
    };
    // The writers fill a string passed in; this gives each a fresh one, so the table can hold
    // finished text.
    auto compact = [](auto write, auto const& value) {
        std::string out;
        write(out, value);
        return out;
    };
    Case const cases[] = {
        {"tool without description", compact(tool_entry_to_json, McpToolEntry {"files", "read", ""}),
            R"({"server":"files","name":"read","description":""})"},
        {"two tools",
            compact(tool_entries_to_json, std::vector<McpToolEntry> {{"s", "a", "x"}, {"s", "b", "y"}}),
            R"([{"server":"s","name":"a","description":"x"},{"server":"s","name":"b","description":"y"}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace qlm::mcp
