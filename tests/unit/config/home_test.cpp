/*
 * Checks that expand_home replaces a "~" only when it is the whole text or stands before the first
 * slash, and that it needs a non-empty HOME to do so.
 */
#include "core/config/config.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;

TEST(ExpandHome, LeadingTildeOnly)
{
    test_support::ScopedEnv home("HOME", "/home/tester");
    struct Case {
        std::string_view text;
        stdfs::path expected;
    };
    Case const cases[] = {
        {"~", "/home/tester"},
        {"~/models", "/home/tester/models"},
        {"~/", "/home/tester/"},
        {"~/a/b/", "/home/tester/a/b/"},
        {"~models", "~models"},
        {"~\\models", "~\\models"},
        {"data/~/x", "data/~/x"},
        {"/abs/~", "/abs/~"},
        {"C:\\data", "C:\\data"},
        {"", ""},
        {" ~", " ~"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares the native text, since path equality goes by components and would accept a
        // doubled slash.
        EXPECT_EQ(expand_home(c.text).native(), c.expected.native());
    }
}

TEST(ExpandHome, UnknownHomeLeavesTheText)
{
    // The cast gives both list elements one type; a bare nullptr beside "" could not be deduced.
    for (char const* value : {static_cast<char const*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty HOME" : "no HOME");
        test_support::ScopedEnv home("HOME", value);
        EXPECT_EQ(expand_home("~").native(), "~");
        EXPECT_EQ(expand_home("~/models").native(), "~/models");
    }
}

} // namespace
} // namespace qlm::config
