/*
 * Runs prepare_log_file against scratch folders on disk and checks where the log lands, when an
 * older log is moved aside and when no log is given. The successful checks write through the
 * returned file and read the result back by path. The size limit and the file names are spelled
 * out here, so they must change together with the code that uses them.
 */
#include "core/config/config.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::put;
using qlm::test_support::TempDir;

TEST(PrepareLogFile, CreatesTheFolderAndAnEmptyLog)
{
    TempDir dir;
    DataPaths paths {dir.path() / "accounts" / "guest", dir.path() / "root"};
    auto file = prepare_log_file(paths);
    ASSERT_TRUE(file);
    auto log = paths.data_root / "logs" / "quillmere.log";
    EXPECT_TRUE(stdfs::is_regular_file(log));
    EXPECT_EQ(stdfs::file_size(log), 0u);
    ASSERT_TRUE(file->write_all("line\n"));
    EXPECT_EQ(get(log), "line\n");
}

TEST(PrepareLogFile, MovesALogOverTheLimitAside)
{
    struct Case {
        char const* name;
        std::uintmax_t size;
        bool moved;
    };
    // The limit itself still fits: 5'000'000 bytes stay, and 5'000'001 are moved.
    Case const cases[] = {
        {"at the limit", 5'000'000, false},
        {"one byte over", 5'000'001, true},
        {"small", 10, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DataPaths paths {dir.path(), dir.path()};
        auto log = dir.path() / "logs" / "quillmere.log";
        auto previous = dir.path() / "logs" / "quillmere.previous.log";
        put(log, "first line\n");
        // Growing the file fills it with zero bytes, so the first line stays recognisable at the
        // start.
        stdfs::resize_file(log, c.size);
        put(previous, "older rotation");

        auto file = prepare_log_file(paths);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("new\n"));
        if (c.moved) {
            EXPECT_EQ(stdfs::file_size(previous), c.size);
            EXPECT_EQ(get(log), "new\n");
        } else {
            EXPECT_EQ(get(previous), "older rotation");
            // The log is appended to, not truncated: 5'000'000 bytes plus the four of "new\n".
            EXPECT_EQ(stdfs::file_size(log), c.size + 4);
            EXPECT_TRUE(get(log).ends_with("new\n"));
        }
        EXPECT_TRUE(get(log.parent_path() / (c.moved ? "quillmere.previous.log" : "quillmere.log"))
                        .starts_with("first line"));
    }
}

TEST(PrepareLogFile, NoneWhenTheLogCannotBeMade)
{
    {
        TempDir dir;
        // A plain file in the folder's place must be left untouched.
        put(dir.path() / "logs", "a file named logs");
        EXPECT_FALSE(prepare_log_file({dir.path(), dir.path()}));
        EXPECT_EQ(get(dir.path() / "logs"), "a file named logs");
    }
    {
        TempDir dir;
        // Here the folder exists, but a directory occupies the log's own path.
        stdfs::create_directories(dir.path() / "logs" / "quillmere.log");
        EXPECT_FALSE(prepare_log_file({dir.path(), dir.path()}));
    }
}

} // namespace
} // namespace qlm::config
