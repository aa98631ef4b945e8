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

} // namespace
} // namespace qlm::sync
