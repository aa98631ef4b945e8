/*
 * Checks which setting turns the microphone self-test on, and that running it hands one script to
 * a callback, which here stands in for the page.
 */
#include "desktop/mic_self_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qlm::desktop {
namespace {

// The comparison is of the whole text: neither surrounding blanks nor a leading zero is forgiven,
// and null counts as off.
TEST(DesktopMicSelfTest, OnlyTheExactValueOneAsksForIt)
{
    struct Case {
        char const* value;
        bool wanted;
    };
    Case const cases[] = {
        {"1", true},
        {nullptr, false},
        {"", false},
        {"0", false},
        {"01", false},
        {"1 ", false},
        {" 1", false},
        {"true", false},
        {"yes", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        EXPECT_EQ(mic_self_test_wanted(c.value), c.wanted);
    }
}

TEST(DesktopMicSelfTest, RunsTheScriptOnceAndIgnoresAFailure)
{
    std::vector<std::string> scripts;
    // The callback records the script before it fails, so a retry after the failure would show as
    // a second entry.
    mic_self_test(
        [&](std::string script) -> Result<> {
            scripts.push_back(std::move(script));
            return fail("the page is not loaded");
        },
        std::chrono::milliseconds(0));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], MIC_SELF_TEST_SCRIPT);
    // The page reports through the node; a typo in the script would only show as a missing report.
    EXPECT_EQ(scripts[0].size(), 203u);
    EXPECT_NE(scripts[0].find("fetch('/api/selftest?mic=allowed')"), std::string::npos);
}

} // namespace
} // namespace qlm::desktop
