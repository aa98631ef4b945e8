/*
 * Feeds argument lists to parse_options and checks either the two flags it sets or the exact text
 * of its refusal.
 */
#include "desktop/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::desktop {
namespace {

TEST(ProgramOptions, KnownOptionsAreReadAndAnyOtherIsRefusedByName)
{
    struct Case {
        char const* name;
        std::vector<char const*> arguments;
        bool headless;
        bool help;
        char const* error;
    };
    // A null error marks a list that must be accepted. One unknown argument refuses the whole
    // list, even after a valid one: "--headless", "help" gives only the error.
    Case const cases[] = {
        {"none", {}, false, false, nullptr},
        {"headless", {"--headless"}, true, false, nullptr},
        {"help, short and long", {"-h", "--help"}, false, true, nullptr},
        {"both", {"--help", "--headless"}, true, true, nullptr},
        {"a misspelling", {"--headles"}, false, false, "unknown option '--headles'"},
        {"a plain word", {"--headless", "help"}, false, false, "unknown option 'help'"},
        {"an option with a value", {"--port=9000"}, false, false, "unknown option '--port=9000'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse_options(c.arguments);
        if (c.error) {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error().full_text(), c.error);
            // A refused list has no options to look at, so the flag columns of such rows are not
            // compared.
            continue;
        }
        ASSERT_TRUE(options) << options.error().full_text();
        EXPECT_EQ(options->headless, c.headless);
        EXPECT_EQ(options->help, c.help);
    }
}

} // namespace
} // namespace qlm::desktop
