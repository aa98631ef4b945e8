/*
 * Checks that agent and project records are read from TOML and written back with exact values,
 * output text and error messages. Text goes through `parsed` to become a value and then through a
 * reader, and the writer's text is compared directly or sent back along the same path. Both
 * readers accept a table or an array whose elements go by position, so both forms are tried.
 */
#include "core/config/agent_spec.hpp"

#include "core/toml/toml.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

// Bad TOML is recorded as a non-fatal failure and an empty value is returned, so the error result
// is never dereferenced.
toml::Value parsed(std::string const& text)
{
    auto root = toml::parse(text);
    EXPECT_TRUE(root) << (root ? "" : root.error().full_text());
    return root ? *root : toml::Value();
}

TEST(AgentSpec, OnlyANameReadsWithTheDefaultsAndWritesEightKeys)
{
    // The `unknown` key must neither fail the read nor change the record.
    auto spec = agents::agent_spec_from_toml(parsed("name = \"Ada\"\nunknown = [1]\n"));
    ASSERT_TRUE(spec) << spec.error().message;
    AgentSpec want;
    want.name = "Ada";
    EXPECT_EQ(*spec, want);
    EXPECT_FALSE(spec->can_write_team_memory);
    EXPECT_TRUE(spec->can_read_team_memory);
    EXPECT_FALSE(spec->folders) << "no folders key: every shared folder";
    // Unset optional fields such as `locality` and `folders` get no line, while empty texts, empty
    // lists and flags are still written.
    EXPECT_EQ(agents::agent_spec_to_toml(*spec),
        "name = \"Ada\"\n"
        "role = \"\"\n"
        "allowed_models = []\n"
        "tools = []\n"
        "can_write_team_memory = false\n"
        "can_read_team_memory = true\n"
        "directs = []\n"
        "summary = \"\"\n");
}

TEST(AgentSpec, EveryKeyRoundTrips)
{
    // The initialiser goes by member order, so a new or moved member shifts these values.
    // `folders` holds a present empty list, which must stay distinct from an unset one.
    AgentSpec spec {"Ada", "Researcher", "@laptop/local/qwen", {"anthropic/*", "local/qwen"}, Locality::cloud,
        "node-1", std::vector<std::string> {}, {"*", "builtin:files", "mcp:files/read"}, true, false,
        "af_heart", {"bob"}, "Finds things", "watch", "Ada L."};
    auto text = agents::agent_spec_to_toml(spec);
    EXPECT_NE(text.find("locality = \"cloud\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("folders = []\n"), std::string::npos) << "a present empty list stays";
    EXPECT_NE(
        text.find("allowed_models = [\n    \"anthropic/*\",\n    \"local/qwen\",\n]\n"), std::string::npos)
        << text;
    auto back = agents::agent_spec_from_toml(parsed(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, spec);
}

TEST(AgentSpec, FailuresAreTheReadersOwn)
{
    struct Case {
        char const* name;
        std::string text;
        char const* message;
    };
    Case const cases[] = {
        {"no name", "role = \"r\"\n", "missing field `name`"},
        {"an unknown locality", "name = \"a\"\nlocality = \"remote\"\n",
            "unknown variant `remote`, expected `local` or `cloud`"},
        {"a text for a flag", "name = \"a\"\ncan_write_team_memory = \"yes\"\n",
            "invalid type: string \"yes\", expected a boolean"},
        {"a text for a list", "name = \"a\"\ntools = \"*\"\n",
            "invalid type: string \"*\", expected a sequence"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = agents::agent_spec_from_toml(parsed(c.text));
        // ASSERT leaves the whole test, so one case that wrongly succeeds also stops the cases
        // after it.
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().message, c.message);
    }

    // A TOML root is always a table, so an array or plain text can only reach the reader as the
    // value of a key. The result is a copy, since the parsed root is a temporary.
    auto value = [](std::string const& text) { return *parsed("v = " + text + "\n").find("v"); };
    EXPECT_EQ(agents::agent_spec_from_toml(value("[]")).error().message,
        "invalid length 0, expected struct AgentSpec with 15 elements");
    EXPECT_EQ(agents::agent_spec_from_toml(value("\"Ada\"")).error().message,
        "invalid type: string \"Ada\", expected struct AgentSpec");
    // Elements fill the fields in order and the rest take defaults; only the empty array fails,
    // for want of a name.
    EXPECT_EQ(agents::agent_spec_from_toml(value("[\"Ada\", \"r\"]"))->role, "r");
}

TEST(ProjectSpec, ReadsAndWritesItsFourKeys)
{
    auto spec = projects::project_spec_from_toml(parsed("name = \"Plan\"\n"));
    ASSERT_TRUE(spec) << spec.error().message;
    // With only a name given, `default_model` stays unset, so three of the four keys are written.
    EXPECT_EQ(*spec, (ProjectSpec {"Plan", "", std::nullopt, false}));
    EXPECT_EQ(
        projects::project_spec_to_toml(*spec), "name = \"Plan\"\ndescription = \"\"\narchived = false\n");

    ProjectSpec full {"Plan", "What for", "anthropic/claude", true};
    EXPECT_EQ(projects::project_spec_to_toml(full),
        "name = \"Plan\"\ndescription = \"What for\"\ndefault_model = \"anthropic/claude\"\narchived = "
        "true\n");

    EXPECT_EQ(projects::project_spec_from_toml(parsed("description = \"d\"\n")).error().message,
        "missing field `name`");
    auto value = [](std::string const& text) { return *parsed("v = " + text + "\n").find("v"); };
    EXPECT_EQ(
        *projects::project_spec_from_toml(value("[\"P\"]")), (ProjectSpec {"P", "", std::nullopt, false}));
    EXPECT_EQ(projects::project_spec_from_toml(value("[]")).error().message,
        "invalid length 0, expected struct ProjectSpec with 4 elements");
    EXPECT_EQ(projects::project_spec_from_toml(value("5")).error().message,
        "invalid type: integer `5`, expected struct ProjectSpec");
}

} // namespace
} // namespace qlm::config
