/*
 * Builds on disk each state that a restore can be left in, opens the data folder again and checks
 * which account folder comes out. Each state is a function that writes files to the places named
 * by RestoreFolders. The same states are opened by two routes, resolve_data_dir for a start and
 * make_account_folder for a switch, with the account folder once as a plain folder and once as a
 * link. The contents of the files are the evidence: the words "old" and "restored" in them tell
 * which side won. A second test calls settle_restore directly on an account that has no restore
 * beside it.
 */
#include "core/config/config.hpp"
#include "core/config/staged_restore.hpp"

#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::names_in;
using qlm::test_support::put;
using qlm::test_support::TempDir;

// A folder as a restore has it: the old account folder, or the restored one with its mark.
void old_folder(stdfs::path const& folder)
{
    put(folder / "team-memory.md", "old");
    put(folder / "koltrane.db", "old database");
    // The log counts as evidence too: it must stay with the old database and be gone once the
    // restored one is in, because it does not belong to that one.
    put(folder / "koltrane.db-wal", "old log");
}

// Without the mark the folder counts as still being built. A waiting database lies beside the old
// one under its own name, so the old files stay untouched until it is brought in.
void restored_folder(stdfs::path const& folder, bool marked = true, bool database_waiting = false)
{
    // The database and its log are the old ones, the very files the store holds open, until the
    // restored database is brought in.
    put(folder / "team-memory.md", "restored");
    put(folder / "koltrane.db", "old database");
    put(folder / "koltrane.db-wal", "old log");
    if (marked)
        put(incoming_mark(folder), "");
    if (database_waiting)
        put(incoming_database(folder), "restored database");
}

// In the cases below, restored is true exactly where the state includes the decided file. That
// file settles the outcome, not which folder happens to stand in the account's place.
struct LeftBehind {
    char const* name;
    std::function<void(RestoreFolders const&)> make;
    bool restored;
};

// Every state a restore passes through, as an ended process could leave it; the next opening of
// the folder, at the start or on a switch to it, finds the old folder or the restored one whole,
// and nothing of the restore beside it.
TEST(SettleRestore, EveryStateALeftRestoreCanBeInEndsOldOrRestored)
{
    LeftBehind const cases[] = {
        {"being built",
            [](auto const& f) {
                old_folder(f.account);
                restored_folder(f.incoming, false);
            },
            false},
        {"built, not decided",
            [](auto const& f) {
                old_folder(f.account);
                restored_folder(f.incoming);
            },
            false},
        {"decided, not yet in place",
            [](auto const& f) {
                old_folder(f.account);
                restored_folder(f.incoming, true, true);
                put(f.decided, "");
            },
            true},
        {"swapped, database waiting",
            [](auto const& f) {
                // After the swap the old files lie at incoming, so that place alone does not say
                // which side is which. With the decision there, opening must go forward and bring
                // in the waiting database.
                restored_folder(f.account, true, true);
                old_folder(f.incoming);
                put(f.decided, "");
            },
            true},
        {"swapped, decision taken back",
            [](auto const& f) {
                // The same swap without the decision has to be undone: the old folder must come
                // back from incoming although the restored one already stands in place.
                restored_folder(f.account);
                old_folder(f.incoming);
            },
            false},
        {"old moved aside, decided",
            [](auto const& f) {
                // An empty folder stands in the account's place while both full ones lie beside
                // it. Opening must not take the empty one for the account.
                stdfs::create_directories(f.account);
                old_folder(f.outgoing);
                restored_folder(f.incoming, true, true);
                put(f.decided, "");
            },
            true},
        {"old moved aside, not decided",
            [](auto const& f) {
                stdfs::create_directories(f.account);
                old_folder(f.outgoing);
                restored_folder(f.incoming);
            },
            false},
        {"restored in place, old moved aside, not decided",
            [](auto const& f) {
                restored_folder(f.account);
                old_folder(f.outgoing);
            },
            false},
        {"finishing, database in",
            [](auto const& f) {
                // The restored database is already in and the old log gone, so only the mark and
                // the decision are left to clear away.
                restored_folder(f.account);
                put(f.account / "koltrane.db", "restored database");
                stdfs::remove(f.account / "koltrane.db-wal");
                put(f.decided, "");
            },
            true},
    };
    using Open = std::function<Result<DataPaths>(stdfs::path const& root)>;
    // The start is given nothing but the root, where accounts/current holds "a"; the switch comes
    // from the guest's paths and names "a" itself. Both must end at the same account folder.
    std::pair<char const*, Open> const openings[] = {
        {"start",
            [](stdfs::path const& root) {
                DataDirSources sources;
                sources.zk_data_dir = root;
                return resolve_data_dir(sources);
            }},
        {"switch",
            [](stdfs::path const& root) {
                return make_account_folder(DataPaths {root / "accounts" / "guest", root}, "a");
            }},
    };
    // The account folder itself, or a link to a folder elsewhere, which stays a link.
    for (bool const linked : {false, true}) {
        for (auto const& [opening, open] : openings) {
            for (auto const& left : cases) {
                SCOPED_TRACE(
                    fmt::format("{}, {} after: {}", linked ? "linked" : "folder", opening, left.name));
                TempDir dir;
                put(dir.path() / "accounts" / "current", "a");
                DataPaths const paths {dir.path() / "accounts" / "a", dir.path()};
                if (linked) {
                    stdfs::create_directories(dir.path() / "disk");
                    // The target is read relative to accounts, the folder that holds the link, so
                    // it means disk/a under the root. That folder does not exist yet; it appears
                    // when the state is written.
                    stdfs::create_directory_symlink("../disk/a", paths.account_dir);
                }
                auto const folders = restore_folders(paths);
                ASSERT_EQ(folders.account, linked ? dir.path() / "disk" / "a" : paths.account_dir);
                left.make(folders);

                auto const opened = open(dir.path());
                ASSERT_TRUE(opened) << opened.error().full_text();
                EXPECT_EQ(opened->account_dir, paths.account_dir);
                EXPECT_EQ(stdfs::is_symlink(paths.account_dir), linked);
                EXPECT_EQ(get(paths.account_dir / "team-memory.md"), left.restored ? "restored" : "old");
                EXPECT_EQ(get(paths.account_dir / "koltrane.db"),
                    left.restored ? "restored database" : "old database");
                EXPECT_EQ(stdfs::exists(paths.account_dir / "koltrane.db-wal"), !left.restored);
                // Any third name here would be something the restore left beside the account. With
                // a link, the folder around its target is checked in the same way.
                EXPECT_EQ(names_in(dir.path() / "accounts"), (std::set<std::string> {"a", "current"}));
                if (linked) {
                    EXPECT_EQ(names_in(dir.path() / "disk"), (std::set<std::string> {"a"}));
                }
                EXPECT_FALSE(stdfs::exists(incoming_mark(paths.account_dir)));
                EXPECT_FALSE(stdfs::exists(incoming_database(paths.account_dir)));
            }
        }
    }
}

// An account folder with no restore under way is left as it is.
TEST(SettleRestore, NoRestoreUnderWayChangesNothing)
{
    TempDir dir;
    DataPaths const paths {dir.path() / "accounts" / "a", dir.path()};
    old_folder(paths.account_dir);
    // This file has nothing to do with a restore, so it would show a settling that clears more
    // than it should. The listing below gives only top-level names, hence the separate look at its
    // content.
    put(paths.account_dir / "tmp" / "upload", "half an upload");
    ASSERT_TRUE(settle_restore(paths));
    EXPECT_EQ(names_in(paths.account_dir),
        (std::set<std::string> {"team-memory.md", "koltrane.db", "koltrane.db-wal", "tmp"}));
    EXPECT_EQ(get(paths.account_dir / "tmp" / "upload"), "half an upload");
    EXPECT_EQ(names_in(dir.path() / "accounts"), (std::set<std::string> {"a"}));
}

} // namespace
} // namespace qlm::config
