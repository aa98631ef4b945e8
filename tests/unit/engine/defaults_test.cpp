/*
 * Rows of JSON text go through defaults_from_json and are compared with the Defaults they should
 * give, or with the exact error text where they must be refused. The writer is held to one exact
 * layout, and its output is read back to show that nothing is lost on the way.
 */
#include "core/engine/models.hpp"

#include "tests/support/record_refusals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qlm::engine {
namespace {

TEST(DefaultsTest, ReadsEveryForm)
{
    struct Case {
        char const* name;
        std::string input;
        Defaults defaults;
    };
    // A repeated node id is no error: the second "n1" replaces the first, so {"b/y"} is left, and
    // the unknown key "extra" is passed over. In the array form, position stands for the field
    // name, all first and devices second.
    Case const cases[] = {
        {"empty object", "{}", {}},
        {"empty array", "[]", {}},
        {"all only", R"({"all":["anthropic/claude-sonnet-4-5"]})", {{"anthropic/claude-sonnet-4-5"}, {}}},
        {"node id twice keeps the later list", R"({"devices":{"n1":["a/x"],"n1":["b/y"]},"extra":1})",
            {{}, {{"n1", {"b/y"}}}}},
        {"array of two", R"([["a/x"],{"n2":[]}])", {{"a/x"}, {{"n2", {}}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = defaults_from_json(c.input);
        ASSERT_TRUE(defaults) << defaults.error().full_text();
        EXPECT_EQ(*defaults, c.defaults);
    }
}

TEST(DefaultsTest, RefusesWhatDoesNotFit)
{
    // A repeated field is refused, although a repeated node id inside devices is not.
    test::RefusedInput const cases[] = {
        {"devices a list", R"({"devices":[]})", "invalid type: sequence, expected a map"},
        {"all a text", R"({"all":"a/x"})", "invalid type: string \"a/x\", expected a sequence"},
        {"a device's list null", R"({"devices":{"n1":null}})", "invalid type: null, expected a sequence"},
        {"all twice", R"({"all":[],"all":[]})", "duplicate field `all`"},
        {"a number", "1", "invalid type: integer `1`, expected struct Defaults"},
        {"array of three", "[[],{},1]", "trailing characters"},
    };
    test::expect_refusals(test::refusal<defaults_from_json>, cases);
}

TEST(DefaultsTest, WritesPretty)
{
    EXPECT_EQ(defaults_to_pretty_json({}), "{\n  \"all\": [],\n  \"devices\": {}\n}");
    // "n2" is given before "n1", yet the expected text lists "n1" first.
    Defaults defaults {{"a/x", "b/y"}, {{"n2", {}}, {"n1", {"c/z"}}}};
    EXPECT_EQ(defaults_to_pretty_json(defaults),
        "{\n"
        "  \"all\": [\n"
        "    \"a/x\",\n"
        "    \"b/y\"\n"
        "  ],\n"
        "  \"devices\": {\n"
        "    \"n1\": [\n"
        "      \"c/z\"\n"
        "    ],\n"
        "    \"n2\": []\n"
        "  }\n"
        "}");
    auto back = defaults_from_json(defaults_to_pretty_json(defaults));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, defaults);
}

} // namespace
} // namespace qlm::engine
