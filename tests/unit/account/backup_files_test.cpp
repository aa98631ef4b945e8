/*
 * Runs the listing, ordering and trimming of backup files over a scratch folder and over a list
 * built by hand. The fixture writes files with fixed times and lists them through a callback,
 * which sees each entry of the folder and returns a record or nothing. The records come back in
 * the folder's own order, so a test sorts them before it looks at their places. Trimming is tried
 * on its own, with a list that is already newest first.
 */
#include "core/account/backup_files.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qlm::account {
namespace {

using test_support::put;
using test_support::TempDir;

// Each test gets a fresh folder, so a listing holds just the files that the test itself wrote.
class BackupFiles : public testing::Test {
protected:
    // A file whose last-write time is `seconds` after an arbitrary start.
    void backup(std::string const& name, int seconds)
    {
        auto const path = m_dir.path() / name;
        put(path, name);
        // The number counts from the file clock's own epoch, which need not be 1970. The tests
        // compare these times with each other, never with the present.
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
    }

    // Every ".qlmbackup" file, in the order the folder listed it; `offered` gets every name.
    std::vector<BackupFile> listed(std::vector<std::string>* offered = nullptr) const
    {
        return list_backup_files(std::filesystem::directory_iterator(m_dir.path()),
            [&](std::filesystem::directory_entry const& entry) -> std::optional<BackupFile> {
                // Names are noted before the filter, so a test can see the entries that were
                // turned down as well.
                if (offered)
                    offered->push_back(entry.path().filename().string());
                if (entry.path().extension() != ".qlmbackup")
                    return std::nullopt;
                // The count is in ticks of the file clock, not seconds, which is enough to order
                // files of one folder.
                return BackupFile {entry.last_write_time().time_since_epoch().count(), entry.path()};
            });
    }

    static std::vector<std::string> names(std::span<BackupFile const> files)
    {
        std::vector<std::string> out;
        for (auto const& file : files)
            out.push_back(file.path.filename().string());
        return out;
    }

    TempDir m_dir;
};

TEST_F(BackupFiles, NewestFirstWhateverTheListingOrder)
{
    backup("b.qlmbackup", 20);
    backup("a.qlmbackup", 30);
    backup("c.qlmbackup", 10);
    // This is the newest file of the folder, so it would come first if the filter let it through.
    backup("notes.txt", 40);
    put(m_dir.path() / "sub" / "d.qlmbackup", "in a subfolder");
    std::vector<std::string> offered;
    auto files = listed(&offered);
    std::ranges::sort(offered);
    // Only the folder's own entries reach the reader; the subfolder's contents do not.
    EXPECT_EQ(offered,
        (std::vector<std::string> {"a.qlmbackup", "b.qlmbackup", "c.qlmbackup", "notes.txt", "sub"}));
    sort_backup_files(files);
    EXPECT_EQ(names(files), (std::vector<std::string> {"a.qlmbackup", "b.qlmbackup", "c.qlmbackup"}));
    EXPECT_EQ(files[0].path, m_dir.path() / "a.qlmbackup");
}

TEST_F(BackupFiles, EqualTimesKeepTheListingOrder)
{
    for (auto const* name : {"p.qlmbackup", "q.qlmbackup", "r.qlmbackup", "s.qlmbackup"})
        backup(name, 5);
    backup("newest.qlmbackup", 6);
    auto files = listed();
    // A folder lists its files in no promised order, so the expected order is taken from the
    // listing itself before it is sorted.
    auto in_listing_order = names(files);
    std::erase(in_listing_order, "newest.qlmbackup");
    sort_backup_files(files);
    auto sorted = names(files);
    ASSERT_EQ(sorted.size(), 5U);
    EXPECT_EQ(sorted.front(), "newest.qlmbackup");
    EXPECT_EQ(std::vector<std::string>(sorted.begin() + 1, sorted.end()), in_listing_order);
}

TEST_F(BackupFiles, KeepingAtLeastOne)
{
    std::vector<BackupFile> const sorted {{3, "/b/three"}, {2, "/b/two"}, {1, "/b/one"}};
    struct Case {
        std::uint32_t keep;
        std::vector<std::string> discarded;
    };
    // Keeping 0 acts as keeping 1: both discard "two" and "one" and spare "three". Keeping 10 of
    // three files discards none.
    Case const cases[] = {
        {0, {"two", "one"}},
        {1, {"two", "one"}},
        {2, {"one"}},
        {3, {}},
        {10, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keep);
        EXPECT_EQ(names(backups_past_keep(sorted, c.keep)), c.discarded);
    }
    EXPECT_TRUE(backups_past_keep({}, 0).empty());
}

} // namespace
} // namespace qlm::account
