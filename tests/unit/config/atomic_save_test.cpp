// A save that fails part-way leaves the old file or the new one, never a cut-short one.

#include "core/config/accounts.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/config/faults.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::names_in;
using qlm::test_support::TempDir;

// Pairs a file with the call that saves it, so the same faults can be tried on every kind of file
// listed in `targets`.
struct Target {
    char const* name;
    // The file's path, relative to the data root.
    char const* file;
    // Saves a version of the file whose text is at least a few hundred bytes long.
    std::function<Result<>(DataPaths const&, int version)> save;
};

// Versions 0, 1 and 2 give 400 times `a`, `b` or `c`. The length stays equal, so only the content
// tells an old file from a new one.
std::string long_text(int version)
{
    return std::string(400, static_cast<char>('a' + version));
}

std::vector<Target> targets()
{
    return {
        {"config.toml", "accounts/guest/config.toml",
            [](DataPaths const& paths, int version) {
                auto config = new_account_settings("n", long_text(version));
                return save_app_config(config, paths);
            }},
        {"secrets.toml", "accounts/guest/secrets.toml",
            [](DataPaths const& paths, int version) {
                return save_secrets(Secrets {{"key", long_text(version)}}, paths.account_dir);
            }},
        {"accounts/current", "accounts/current",
            [](DataPaths const& paths, int version) {
                // The account name is 60 letters long, still more than the 32 given to ShortWrites
                // below.
                return set_current_account(paths, std::string(60, static_cast<char>('a' + version)));
            }},
        {"node-id", "node-id",
            [](DataPaths const& paths, int version) { return write_node_id(paths, long_text(version)); }},
    };
}

// The account folder comes first in the initialiser and the data root second. Creating
// `accounts/guest` also creates `accounts`, which must exist before `accounts/current` can be
// saved.
DataPaths made_paths_in(TempDir const& dir)
{
    DataPaths paths {dir.path() / "accounts" / "guest", dir.path()};
    stdfs::create_directories(paths.account_dir);
    return paths;
}

TEST(AtomicSave, AFailedRenameKeepsTheOldFile)
{
    for (auto const& target : targets()) {
        SCOPED_TRACE(target.name);
        TempDir dir;
        auto paths = made_paths_in(dir);
        ASSERT_TRUE(target.save(paths, 0));
        auto file = dir.path() / target.file;
        auto old_text = get(file);
        ASSERT_FALSE(old_text.empty());
        {
            // The fault lasts until the end of this block, so the last save below runs without it.
            // Saving version 1 over version 0 makes a wrongly replaced file visible.
            test_faults::FailingRename fault(file.filename().string());
            EXPECT_FALSE(target.save(paths, 1));
            // One refusal shows that the save got as far as the rename and failed there, not at an
            // earlier step, and that it did not try again.
            EXPECT_EQ(fault.refused(), 1);
        }
        EXPECT_EQ(get(file), old_text);
        EXPECT_EQ(names_in(file.parent_path()).count(file.filename().string()), 1u);
        for (auto const& name : names_in(file.parent_path()))
            EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary file is left behind: " << name;

        ASSERT_TRUE(target.save(paths, 2));
        EXPECT_NE(get(file), old_text) << "a later save goes through";
    }
}

TEST(AtomicSave, AShortWriteKeepsTheOldFile)
{
    for (auto const& target : targets()) {
        SCOPED_TRACE(target.name);
        TempDir dir;
        auto paths = made_paths_in(dir);
        ASSERT_TRUE(target.save(paths, 0));
        auto file = dir.path() / target.file;
        auto old_text = get(file);
        {
            test_faults::ShortWrites fault(32);
            // The save must report the cut-short write as a failure; going on to the rename would
            // put the incomplete text in place of the old file.
            EXPECT_FALSE(target.save(paths, 1));
        }
        EXPECT_EQ(get(file), old_text);
        for (auto const& name : names_in(file.parent_path()))
            EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary file is left behind: " << name;
    }
}

TEST(AtomicSave, AFailedSaveOfANewFileLeavesNoFile)
{
    TempDir dir;
    auto paths = made_paths_in(dir);
    {
        test_faults::FailingRename fault("config.toml");
        // Loading from a folder without settings also saves them, so a refused rename fails the
        // load.
        EXPECT_FALSE(load_app_config(paths)) << "the new folder's settings cannot be saved";
    }
    EXPECT_FALSE(stdfs::exists(paths.account_dir / "config.toml"));
    {
        test_faults::FailingRename fault("secrets.toml");
        // Loading secrets likewise creates a missing file, and must not report success when that
        // file could not be put in place.
        EXPECT_FALSE(load_secrets(paths.account_dir));
    }
    EXPECT_FALSE(stdfs::exists(paths.account_dir / "secrets.toml"));
}

} // namespace
} // namespace qlm::config
