/*
 * Tests how messages are drawn from a model server's log lines: stamp and level letter are cut
 * off, and a message already given is skipped. The caller keeps the position and the set of seen
 * messages between calls.
 */
#include "core/local/local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::local {
namespace {

// The prefix is cut only when a stamp of digits and dots, a blank, a single letter and a message
// follow one another. Colons in the stamp, two letters, a tab or a missing message leave the line
// whole, trimmed at both ends.
TEST(LogMessages, TakesTheMessageOfALogLineElseTheWholeLine)
{
    struct Case {
        char const* line;
        char const* message;
    };
    Case const cases[] = {
        {"0.05.231.517 E failed to allocate buffer", "failed to allocate buffer"},
        {"  0.05.231.517 E   failed to allocate buffer \t", "failed to allocate buffer"},
        {"12:05:31 E failed to allocate buffer", "12:05:31 E failed to allocate buffer"},
        {"0.05 EE failed", "0.05 EE failed"},
        {"0.05 E", "0.05 E"},
        {"0.05\tE failed", "0.05\tE failed"},
        {"srv load_model: failed to load model", "srv load_model: failed to load model"},
        {" E failed", "E failed"},
        {"   ", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines {c.line};
        std::size_t position = 0;
        // Fresh for each case, or the second would be skipped for having the first one's message.
        std::set<std::string> seen;
        EXPECT_EQ(next_unseen_log_message(lines, position, seen), std::string(c.message));
        EXPECT_EQ(position, 1u);
    }
}

TEST(LogMessages, SkipsMessagesAlreadyGiven)
{
    std::vector<std::string> lines {"0.01 E out of memory", "0.02 W out of memory", "error: bad model"};
    std::size_t position = 0;
    std::set<std::string> seen;
    EXPECT_EQ(next_unseen_log_message(lines, position, seen), "out of memory");
    // Line two differs in stamp and letter but has the same message, so this call passes over it
    // and gives line three.
    EXPECT_EQ(next_unseen_log_message(lines, position, seen), "error: bad model");
    EXPECT_EQ(next_unseen_log_message(lines, position, seen), std::nullopt);
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace qlm::local
