#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

TEST(ChangedFiles, KeepsTheFilesFromTheTimeOnInListOrder)
{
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

// A file's time may lie a few ms before the watermark of the delivery whose collection it missed.
TEST(ChangedFiles, ADeliveryLooksBackBeforeItsWatermarkPastWhatTheLastOneCarried)
{
    std::int64_t const mark = 100'000;
    std::vector<records::FileEntry> const files {{"agents/new.md", mark - 3, 1, "h1"},
        {"agents/sent.md", mark - 2, 1, "h2"}, {"agents/old.md", mark - WATERMARK_SLACK_MS - 1, 1, "h3"},
        {"agents/later.md", mark + 50, 1, "h4"}};
    auto const sent = carried_file(files[1]);
    auto const sent_changed = carried_file({"agents/sent.md", mark - 2, 1, "other"});
    struct Case {
        char const* name;
        std::int64_t stamp;
        std::vector<std::string> carried;
        std::vector<std::string> paths;
        std::vector<std::string> carried_next;
    };
    Case const cases[] = {
        {"without a record every file of the slack goes", mark + 60, {}, {"agents/new.md", "agents/sent.md", "agents/later.md"},
            {carried_file(files[0]), sent, carried_file(files[3])}},
        {"a carried file is passed over", mark + 60, {sent}, {"agents/new.md", "agents/later.md"},
            {carried_file(files[0]), sent, carried_file(files[3])}},
        {"a carried file that changed since goes again", mark + 60, {sent_changed},
            {"agents/new.md", "agents/sent.md", "agents/later.md"}, {carried_file(files[0]), sent, carried_file(files[3])}},
        {"the next record holds only the slack before the stamp", mark + WATERMARK_SLACK_MS + 10, {},
            {"agents/new.md", "agents/sent.md", "agents/later.md"}, {carried_file(files[3])}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const picked = files_to_leave(files, mark, c.stamp, c.carried);
        EXPECT_EQ(picked.paths, c.paths);
        EXPECT_EQ(picked.carried, c.carried_next);
    }
}

} // namespace
} // namespace qlm::sync
