/*
 * Pins the two tool definitions the model gets for asking the person questions on a card and for
 * ending that interview. They come as a pair from choices_tool, apart from the group catalogue,
 * and are compared as literal text.
 */
#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::builtins {
namespace {

TEST(ChoicesTool, TheTwoDefinitions)
{
    auto tools = choices_tool();
    EXPECT_EQ(tools.choices.name, "builtin__ask__choices");
    EXPECT_EQ(tools.choices.description,
        "Ask the person one to three questions as a card with choices they tap (they can always type their "
        "own "
        "answer). Use it when you need a decision or a fact from them before going on. Put your recommended "
        "choice "
        "first and end its label with ' (Recommended)'. After calling this, stop: their answers arrive as "
        "their next "
        "message.");
    // The pieces join into one string with nothing between them, so a split may fall inside a
    // sentence. The limits are one to three questions with two to four options each; an option
    // needs a label, but its description may be left out.
    EXPECT_EQ(json::to_string(tools.choices.input_schema),
        R"({"properties":{"questions":{"items":{"properties":{"options":{"items":{"properties":{"description":)"
        R"({"description":"optional, one short line on what this choice leads to","type":"string"},"label":)"
        R"({"description":"one to five words","type":"string"}},"required":["label"],"type":"object"},)"
        R"("maxItems":4,"minItems":2,"type":"array"},"question":{"description":"the full question, standing on )"
        R"(its own","type":"string"}},"required":["question","options"],"type":"object"},"maxItems":3,)"
        R"("minItems":1,"type":"array"}},"required":["questions"],"type":"object"})");
    EXPECT_EQ(tools.done.name, "builtin__ask__done");
    EXPECT_EQ(tools.done.description,
        "End interview mode in this chat once you have the answers you needed; then carry on normally.");
    // This schema has no `required` key at all, unlike the argument-free tools in the catalogue,
    // which write an empty list.
    EXPECT_EQ(json::to_string(tools.done.input_schema), R"({"properties":{},"type":"object"})");
}

} // namespace
} // namespace qlm::builtins
