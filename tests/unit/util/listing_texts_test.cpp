/*
 * Checks two formatters for text shown to people: workflow lines and the digit groups of a safety
 * code.
 */
#include "core/util/listing_texts.hpp"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

TEST(ListingTexts, WorkflowLine)
{
    EXPECT_EQ(workflow_line("upscale", {"image", "scale"}, "Makes it bigger"),
        "upscale (inputs: image, scale) \u2014 Makes it bigger");
    // Without a description the dash goes too, but the inputs part stays.
    EXPECT_EQ(workflow_line("blank", {}, ""), "blank (inputs: )");
}

TEST(ListingTexts, SafetyCodeGroups)
{
    // Each group reads four bytes, highest first, modulo 10000: bytes 4 to 7 give 4294967295,
    // hence "7295". The two numbers passed are a first group and an end that is not included.
    std::array<std::uint8_t, 32> digest {};
    digest[3] = 7;
    for (int i = 4; i < 8; ++i)
        digest[i] = 0xFF;
    auto groups = safety_code_groups(digest, 0, 8);
    ASSERT_EQ(groups.size(), 8U);
    EXPECT_EQ(groups[0], "0007");
    EXPECT_EQ(groups[1], "7295");
    EXPECT_EQ(groups[2], "0000");
    EXPECT_EQ(safety_code_groups(digest, 1, 2), std::vector<std::string> {"7295"});
}

} // namespace
} // namespace qlm::util
