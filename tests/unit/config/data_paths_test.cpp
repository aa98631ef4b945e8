/*
 * Checks the functions that work on names and paths alone, so the folders named here need not
 * exist. The first test covers which account folder names are accepted; the others build DataPaths
 * values by hand and read the guest state, the folder name and the file locations from them.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;

// Accepted are 1 to 64 ASCII letters, digits, "_" and "-". The lengths 64 and 65 pin the upper
// limit.
TEST(AccountFolderName, ValidNames)
{
    struct Case {
        // A std::string, so that the name with a NUL byte keeps all three bytes; as a C string it
        // would end after "a" and count as valid.
        std::string name;
        bool valid;
    };
    Case const cases[] = {
        {"guest", true},
        {"a_b-C9", true},
        {"x", true},
        {std::string(64, 'z'), true},
        {"--", true},
        {"", false},
        {std::string(65, 'z'), false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"..", false},
        {"j\xc3\xb6rg", false},
        {std::string("a\0b", 3), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_account_folder_name(c.name), c.valid);
    }
}

// Guest means that both paths name the same folder once slashes and dots are evened out. Otherwise
// the last component is the name, with each undecodable byte here turned into U+FFFD.
TEST(DataPaths, GuestLayoutAndFolderName)
{
    struct Case {
        char const* name;
        stdfs::path account_dir;
        stdfs::path data_root;
        bool guest;
        std::string folder;
    };
    Case const cases[] = {
        {"same folder", "/data", "/data", true, "guest"},
        {"trailing slash", "/data/", "/data", true, "guest"},
        {"dot component", "/data/./", "/data", true, "guest"},
        {"doubled slash", "//data", "/data", true, "guest"},
        {"account folder", "/data/accounts/alice-1", "/data", false, "alice-1"},
        {"account folder with slash", "/data/accounts/alice-1/", "/data", false, "alice-1"},
        {"bytes that are not UTF-8", "/data/accounts/b\xffo\xc3", "/data", false,
            "b\xef\xbf\xbdo\xef\xbf\xbd"},
        {"no last component", "/", "/data", false, ""},
        {"ends in ..", "/data/accounts/..", "/data", false, ""},
        {"relative guest", "", "", true, "guest"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DataPaths paths {c.account_dir, c.data_root};
        EXPECT_EQ(is_guest(paths), c.guest);
        EXPECT_EQ(account_folder_name(paths), c.folder);
    }
}

// All of these lie below the account folder, not directly in the data root. A changed name would
// leave files already on disk unfound.
TEST(DataPaths, FilesOfTheAccountFolder)
{
    DataPaths paths {"/data/accounts/alice", "/data"};
    EXPECT_EQ(agents_dir(paths), stdfs::path("/data/accounts/alice/agents"));
    EXPECT_EQ(agent_dir(paths, "ada-lovelace"), stdfs::path("/data/accounts/alice/agents/ada-lovelace"));
    EXPECT_EQ(skills_dir(paths), stdfs::path("/data/accounts/alice/skills"));
    EXPECT_EQ(team_memory_path(paths), stdfs::path("/data/accounts/alice/team-memory.md"));
    EXPECT_EQ(database_path(paths), stdfs::path("/data/accounts/alice/koltrane.db"));
}

} // namespace
} // namespace qlm::config
