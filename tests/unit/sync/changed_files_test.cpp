/*
 * Checks which files and rows a delivery takes along, given the time of the last one. A plain
 * lower bound on the time filters a file list first. The delivery functions then look back further
 * than the watermark and pass over whatever stands in the set `before`. Both add to the same list
 * `next`, the record for the delivery after, so the expected order holds only when files are
 * handled before rows.
 */
#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

TEST(ChangedFiles, KeepsTheFilesFromTheTimeOnInListOrder)
{
    // The times are out of order and reach below zero, so a result sorted by time or path, or one
    // that drops times before the epoch, fails.
    std::vector<records::FileEntry> files {{"b/two.md", 20, 1, "h"}, {"a/one.md", 10, 1, "h"},
        {"c/old.md", -5, 1, "h"}, {"d/zero.md", 0, 1, "h"}};
    struct Case {
        char const* name;
        std::int64_t since;
        std::vector<std::string> paths;
    };
    Case const cases[] = {
        {"the epoch keeps every time from it on", 0, {"b/two.md", "a/one.md", "d/zero.md"}},
        // Written in the watermark's millisecond, after the scan of the round that set it.
        {"an equal time is kept", 10, {"b/two.md", "a/one.md"}},
        {"between two files", 11, {"b/two.md"}},
        {"before every file", -10, {"b/two.md", "a/one.md", "c/old.md", "d/zero.md"}},
        {"after every file", 21, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_changed_since(files, c.since), c.paths);
    }
}

// A file's or a row's time may lie a few ms before the watermark of the delivery whose collection
// it missed; what the last delivery carried is not left again.
TEST(ChangedFiles, ADeliveryLooksBackBeforeItsWatermarkPastWhatTheLastOneCarried)
{
    std::int64_t const mark = 1'767'225'600'000; // 2026-01-01T00:00:00Z
    // h1 and h2 lie inside the slack before the mark, h3 one millisecond outside it, and h4 after
    // the mark. That is why agents/old.md is in none of the expected lists.
    std::vector<records::FileEntry> const files {{"agents/new.md", mark - 3, 1, "h1"},
        {"agents/sent.md", mark - 2, 1, "h2"}, {"agents/old.md", mark - WATERMARK_SLACK_MS - 1, 1, "h3"},
        {"agents/later.md", mark + 50, 1, "h4"}};
    records::Bundle rows;
    rows.sessions = {{"c1", "maya", std::nullopt, "T", "p", "m", "2025-01-01T00:00:00Z", "2025-12-31T23:59:59.998Z", "n"}};
    // The fraction .05 is 50 ms, which puts this message at mark + 50 beside agents/later.md. Read
    // as 5 ms, it would fall out of the last case's record.
    rows.messages = {{"m1", "c1", "user", "hi", std::nullopt, "text", std::nullopt, "2026-01-01T00:00:00.05Z", "n"}};
    rows.tombstones = {{"c0", "2025-12-31T23:59:59.997Z"}};
    // A record line holds the kind, the time, for a file also its hash, and then the path or id. A
    // changed time or hash therefore gives a line that no longer matches the carried one, and the
    // item goes again.
    std::string const sent = "f " + std::to_string(mark - 2) + " h2 agents/sent.md";
    std::string const later = "f " + std::to_string(mark + 50) + " h4 agents/later.md";
    std::string const chat = "s 2025-12-31T23:59:59.998Z c1";
    std::string const message = "m 2026-01-01T00:00:00.05Z m1";
    std::string const tombstone = "t 2025-12-31T23:59:59.997Z c0";
    std::vector<std::string> const every_file {"agents/new.md", "agents/sent.md", "agents/later.md"};
    std::vector<std::string> const near_mark {"f " + std::to_string(mark - 3) + " h1 agents/new.md", sent, later,
        chat, message, tombstone};
    struct Case {
        char const* name;
        std::int64_t stamp;
        std::vector<std::string> carried;
        std::vector<std::string> paths;
        std::size_t rows;
        std::vector<std::string> next;
    };
    // What is passed over still enters the next record, or it could go out again one delivery
    // later. In the last case the record begins at the stamp less the slack, which is mark + 10,
    // so items at mark - 3 and mark - 2 drop out and those at mark + 50 stay.
    Case const cases[] = {
        {"without a record everything in the slack goes", mark + 60, {}, every_file, 3, near_mark},
        {"a carried file is passed over", mark + 60, {sent}, {"agents/new.md", "agents/later.md"}, 3, near_mark},
        {"a carried file that changed since goes again", mark + 60, {"f " + std::to_string(mark - 2) + " other agents/sent.md"},
            every_file, 3, near_mark},
        {"carried rows are passed over", mark + 60, {chat, message, tombstone}, every_file, 0, near_mark},
        {"a row of another time goes again", mark + 60, {"s 2025-12-31T23:59:59.999Z c1"}, every_file, 3, near_mark},
        {"the next record holds only the slack before the stamp", mark + WATERMARK_SLACK_MS + 10, {}, every_file, 3,
            {later, message}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CarriedItems edge {.stamp_ms = c.stamp, .before = {c.carried.begin(), c.carried.end()}, .next = {}};
        EXPECT_EQ(files_to_leave(files, mark, edge), c.paths);
        // Rows are taken out of the bundle in place, so each case needs its own copy.
        auto bundle = rows;
        rows_to_leave(bundle, edge);
        EXPECT_EQ(bundle.sessions.size() + bundle.messages.size() + bundle.tombstones.size(), c.rows);
        EXPECT_EQ(edge.next, c.next);
    }
}

} // namespace
} // namespace qlm::sync
