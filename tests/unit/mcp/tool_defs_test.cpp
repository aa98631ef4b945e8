/*
 * Checks how tool_defs turns the tools of one server into definitions. A table covers the rules
 * for names, descriptions and schemas one tool at a time, then the same tools go in as a single
 * list to check order. Names are built as mcp__, the id, __ and the tool name, and the table
 * compares schemas as serialized text.
 */
#include "core/mcp/mcp.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::mcp {
namespace {

// A bad literal is reported with its text and yields a default Value. EXPECT is needed because the
// ASSERT macros cannot be used in a function that returns a value.
json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

TEST(McpToolDefs, EachListedToolBecomesADefinitionInOrder)
{
    struct Case {
        char const* what;
        std::string_view id;
        McpTool tool;
        char const* name;
        char const* description;
        char const* schema;
    };
    // Objects are serialized with sorted keys, so the first schema goes in with type first and is
    // expected with properties first.
    Case const cases[] = {
        {"described tool", "files",
            {"read", "Reads a file.", parsed(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
            "mcp__files__read", "Reads a file.",
            R"({"properties":{"path":{"type":"string"}},"type":"object"})"},
        {"no description", "files", {"list", std::nullopt, parsed(R"({"type":"object"})")},
            "mcp__files__list", "", R"({"type":"object"})"},
        {"empty description kept empty", "files", {"stat", "", parsed("{}")}, "mcp__files__stat", "", "{}"},
        {"empty schema", "files", {"ping", "Pings.", parsed("{}")}, "mcp__files__ping", "Pings.", "{}"},
        {"no schema", "files", {"void", "Nothing.", json::Value()}, "mcp__files__void", "Nothing.", "{}"},
        {"id and name holding __ go in unchanged", "my__srv", {"a__b", "x", parsed("{}")},
            "mcp__my__srv__a__b", "x", "{}"},
        {"letter case and odd bytes unchanged", "Web-Tools", {"Get Page", "y", parsed("{}")},
            "mcp__Web-Tools__Get Page", "y", "{}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto defs = tool_defs(c.id, std::vector<McpTool> {c.tool});
        ASSERT_EQ(defs.size(), 1u);
        EXPECT_EQ(defs[0].name, c.name);
        EXPECT_EQ(defs[0].description, c.description);
        EXPECT_EQ(json::to_string(defs[0].input_schema), c.schema);
    }

    // A whole listing keeps its order; the tools are left as they were.
    std::vector<McpTool> listed;
    for (auto const& c : cases)
        listed.push_back(c.tool);
    auto before = listed;
    auto defs = tool_defs("files", listed);
    ASSERT_EQ(defs.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // One id applies to the whole list, whatever id the row had: a__b is expected as
        // mcp__files__a__b here.
        EXPECT_EQ(defs[i].name, "mcp__files__" + listed[i].name);
        EXPECT_EQ(listed[i].input_schema, before[i].input_schema);
    }
    EXPECT_TRUE(tool_defs("files", {}).empty());
}

} // namespace
} // namespace qlm::mcp
