/*
 * Runs resolve_data_dir on real folders inside temporary directories and checks both the paths it
 * returns and what it leaves on disk. A test lays out files, hands over a DataDirSources and then
 * inspects the result. from_environment builds the sources for an explicit root, and DefaultPlaces
 * builds them for the per-user places with a counted probe. Towards the end, some tests set
 * environment variables instead, to check how data_dir_sources and user_data_folder derive those
 * inputs.
 */
#include "core/config/config.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::names_in;
using qlm::test_support::put;
using qlm::test_support::TempDir;

// A data root given by ZK_DATA_DIR; the port probe must never run for it.
DataDirSources from_environment(stdfs::path const& root)
{
    DataDirSources sources;
    sources.zk_data_dir = root;
    // Both per-user places are filled in although the explicit root must win, so a resolver that
    // looked at them would have something to act on. They are siblings of the root and nothing
    // here creates them.
    sources.new_place = root.parent_path() / "unused-new";
    sources.old_place = root.parent_path() / "unused-old";
    // ADD_FAILURE records the failure and carries on. FAIL would not compile here, because it
    // returns without a value and this lambda has to return a bool.
    sources.older_node_running = [] {
        ADD_FAILURE() << "probed the port although ZK_DATA_DIR is set";
        return true;
    };
    return sources;
}

// The per-user places inside a temporary folder, with the probe's answer given.
struct DefaultPlaces {
    // The lambda below captures this, so an instance must stay where it was built: a copy or a
    // moved object would still count its probes in the first one. The tests keep it as a local
    // variable and pass only its sources member on.
    explicit DefaultPlaces(bool older_node_answers)
        : new_place(dir.path() / "share" / "quillmere")
        , old_place(dir.path() / "share" / "zephran-koltrane")
    {
        sources.new_place = new_place;
        sources.old_place = old_place;
        sources.older_node_running = [this, older_node_answers] {
            ++probes;
            return older_node_answers;
        };
    }

    // Must stay declared before new_place and old_place. Members are initialised in declaration
    // order, and both paths are computed from dir.path() in the initialiser list.
    TempDir dir;
    stdfs::path new_place;
    stdfs::path old_place;
    int probes = 0;
    DataDirSources sources;
};

// The root does not exist beforehand, so resolving has to create it, the account folder with its
// agents folder, and the file current that names the account.
TEST(ResolveDataDir, FreshRootGetsTheGuestAccountFolder)
{
    TempDir dir;
    auto root = dir.path() / "data";
    auto paths = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();

    EXPECT_EQ(paths->data_root, root);
    EXPECT_EQ(paths->account_dir, root / "accounts" / "guest");
    EXPECT_TRUE(stdfs::is_directory(root / "accounts" / "guest" / "agents"));
    EXPECT_EQ(get(root / "accounts" / "current"), "guest");
    // The folder is called "guest", yet is_guest is false: that function asks whether the account
    // folder is the data root itself, not what the folder is called.
    EXPECT_FALSE(is_guest(*paths));
    EXPECT_EQ(account_folder_name(*paths), "guest");
    EXPECT_EQ(names_in(root), std::set<std::string> {"accounts"});

    // A second start now finds the current file written by the first one and must arrive at the
    // same folder.
    auto again = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->account_dir, paths->account_dir);
}

// White space around the name is dropped before it is used, including Unicode spaces such as
// U+00A0 and U+3000. For example "alice-1\r\n" opens accounts/alice-1.
TEST(ResolveDataDir, CurrentNamesTheAccountFolderAfterTrimming)
{
    struct Case {
        char const* name;
        std::string current;
        // Null means that the text of current is already the folder name, which saves spelling out
        // the 64 characters twice.
        char const* folder;
    };
    Case const cases[] = {
        {"carriage return and line feed", "alice-1\r\n", "alice-1"},
        {"spaces and tabs", "  Bob_2\t", "Bob_2"},
        {"Unicode white space", "\u00a0carol\u2003\u3000", "carol"},
        {"64 characters", std::string(64, 'x'), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir.path();
        put(root / "accounts" / "current", c.current);
        auto paths = resolve_data_dir(from_environment(root));
        ASSERT_TRUE(paths) << paths.error().full_text();
        std::string folder = c.folder ? c.folder : c.current;
        EXPECT_EQ(paths->account_dir, root / "accounts" / folder);
        EXPECT_TRUE(stdfs::is_directory(root / "accounts" / folder / "agents"));
        EXPECT_EQ(account_folder_name(*paths), folder);
        // Trimming applies only to the value that was read; the file keeps its bytes, line ending
        // included.
        EXPECT_EQ(get(root / "accounts" / "current"), c.current) << "an existing file is not rewritten";
    }
}

// A name that breaks the folder name rules is not repaired, guest is opened instead. The rules
// matter because the name becomes part of a path: "../outside" would otherwise lead out of
// accounts/. The 65 letters are one more than the longest name allowed.
TEST(ResolveDataDir, InvalidCurrentOpensGuestAndKeepsTheFile)
{
    struct Case {
        char const* name;
        std::string current;
    };
    Case const cases[] = {
        {"inner space", "a b"},
        {"empty", ""},
        {"only white space", " \r\n"},
        {"65 letters", std::string(65, 'a')},
        {"non-ASCII letter", "j\xc3\xb6rg"},
        {"not UTF-8", "al\xffice"},
        {"a path", "../outside"},
        {"a dot", "a.b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir.path();
        put(root / "accounts" / "current", c.current);
        auto paths = resolve_data_dir(from_environment(root));
        ASSERT_TRUE(paths) << paths.error().full_text();
        EXPECT_EQ(paths->account_dir, root / "accounts" / "guest");
        EXPECT_EQ(get(root / "accounts" / "current"), c.current);
        // Listing the folder shows that no directory was made for the rejected name. The extra
        // parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(names_in(root / "accounts"), (std::set<std::string> {"current", "guest"}));
    }
}

TEST(ResolveDataDir, UnreadableCurrentOpensGuestAndIsNotReplaced)
{
    TempDir dir;
    auto root = dir.path();
    // A directory called current exists but cannot be read as a file. Unlike removed read
    // permission, this also fails for a privileged user.
    stdfs::create_directories(root / "accounts" / "current");
    auto paths = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->account_dir, root / "accounts" / "guest");
    EXPECT_TRUE(stdfs::is_directory(root / "accounts" / "current"));
}

// A config.toml directly in the root, with no accounts folder beside it, marks the layout for a
// single account. The folder name comes from account_id with the characters that are not allowed
// in it left out, so "ab/12:Cd" becomes "ab12Cd".
TEST(ResolveDataDir, SingleAccountLayoutMovesIntoItsAccountFolder)
{
    TempDir dir;
    auto root = dir.path();
    put(root / "config.toml", "[account]\naccount_id = \"ab/12:Cd\"\n");
    put(root / "secrets.toml", "k = 1\n");
    put(root / "agents" / "ada" / "agent.toml", "name = \"Ada\"\n");

    auto paths = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->account_dir, root / "accounts" / "ab12Cd");
    EXPECT_FALSE(is_guest(*paths));
    EXPECT_EQ(account_folder_name(*paths), "ab12Cd");
    // Settings, secrets and agents have all left the root; only the accounts folder and a note
    // about the move remain there.
    EXPECT_EQ(names_in(root), (std::set<std::string> {"accounts", "moved-to-accounts.txt"}));
    EXPECT_EQ(get(root / "accounts" / "ab12Cd" / "agents" / "ada" / "agent.toml"), "name = \"Ada\"\n");
    EXPECT_EQ(get(root / "accounts" / "current"), "ab12Cd");
}

// An accounts folder, even an empty one, means the root already has the newer layout. No move is
// started then, and without a current file the guest folder is opened.
TEST(ResolveDataDir, AccountsFolderWinsOverASettingsFileInTheRoot)
{
    TempDir dir;
    auto root = dir.path();
    put(root / "config.toml", "");
    stdfs::create_directories(root / "accounts");
    auto paths = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->account_dir, root / "accounts" / "guest");
}

// Puts a plain file in the way at four depths: above the root, at the root, at accounts, and at
// the account folder. Each time the failure has to come back as an error in the result, not as an
// exception.
TEST(ResolveDataDir, FileSystemFailuresAreTheResult)
{
    TempDir dir;
    put(dir.path() / "plain", "a file");
    auto below_file = resolve_data_dir(from_environment(dir.path() / "plain" / "data"));
    ASSERT_FALSE(below_file);
    EXPECT_FALSE(resolve_data_dir(from_environment(dir.path() / "plain")));

    put(dir.path() / "root" / "accounts", "a file, not a folder");
    EXPECT_FALSE(resolve_data_dir(from_environment(dir.path() / "root")));

    // There is no current file here, so guest is the folder that would be opened, and the file of
    // that name blocks it.
    put(dir.path() / "root2" / "accounts" / "guest", "a file, not a folder");
    EXPECT_FALSE(resolve_data_dir(from_environment(dir.path() / "root2")));
}

// Default-constructed sources offer neither an explicit root nor a per-user place, so there is
// nothing to fall back on. The whole message is compared because it tells the user which variable
// to set.
TEST(ResolveDataDir, NoPerUserFolderWithoutZkDataDirFails)
{
    DataDirSources sources;
    auto paths = resolve_data_dir(sources);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().full_text(), "cannot determine a data directory; set ZK_DATA_DIR");
}

// The probe would answer that an older node is running, but without an old folder that answer has
// no bearing and must not even be asked for.
TEST(ResolveDataDir, FirstStartAtTheDefaultPlace)
{
    DefaultPlaces places(true);
    auto paths = resolve_data_dir(places.sources);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, places.new_place);
    EXPECT_EQ(paths->account_dir, places.new_place / "accounts" / "guest");
    EXPECT_EQ(places.probes, 0) << "nothing old to protect";
    EXPECT_FALSE(stdfs::exists(places.old_place));
}

// Two moves follow each other in one call: the whole old folder goes to the new place, then its
// files go down into accounts/guest.
TEST(ResolveDataDir, OldPlaceMovesToTheNewOne)
{
    DefaultPlaces places(false);
    // This text is not valid TOML, so the move must also work with settings that cannot be parsed.
    put(places.old_place / "config.toml", "old settings");
    put(places.old_place / "koltrane.db", "chats");

    auto paths = resolve_data_dir(places.sources);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, places.new_place);
    EXPECT_FALSE(stdfs::exists(places.old_place));
    // The old place held a single-account layout, which then moves into accounts/, the marker
    // along with it; its settings name no account, so the folder is "guest".
    auto guest = places.new_place / "accounts" / "guest";
    EXPECT_EQ(paths->account_dir, guest);
    EXPECT_EQ(get(guest / "config.toml"), "old settings");
    EXPECT_EQ(get(guest / "koltrane.db"), "chats");
    EXPECT_EQ(get(guest / "moved-from.txt"),
        "Moved from " + places.old_place.string() + " on first start of 0.4.7.\n");
    EXPECT_TRUE(stdfs::is_directory(guest / "agents"));
}

// While an older node answers, its files must not be moved away under it. The old place is then
// used as it stands, with the account folder equal to the data root, which is the case is_guest
// reports as true.
TEST(ResolveDataDir, OlderNodeRunningKeepsTheOldPlace)
{
    DefaultPlaces places(true);
    put(places.old_place / "config.toml", "old settings");

    auto paths = resolve_data_dir(places.sources);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, places.old_place);
    EXPECT_EQ(paths->account_dir, places.old_place);
    EXPECT_TRUE(is_guest(*paths));
    // Only a lower bound, so the resolver is free to ask more than once.
    EXPECT_GE(places.probes, 1);
    EXPECT_FALSE(stdfs::exists(places.new_place));
    // Only the agents folder is added; there is no accounts folder and no note of a move.
    EXPECT_EQ(names_in(places.old_place), (std::set<std::string> {"agents", "config.toml"}));
}

// The mere existence of the new place decides, even when it is empty. The old settings are neither
// merged nor moved, and the probe is not needed.
TEST(ResolveDataDir, ExistingNewPlaceWinsOverTheOldOne)
{
    DefaultPlaces places(false);
    put(places.old_place / "config.toml", "old settings");
    stdfs::create_directories(places.new_place);

    auto paths = resolve_data_dir(places.sources);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, places.new_place);
    EXPECT_EQ(paths->account_dir, places.new_place / "accounts" / "guest");
    EXPECT_EQ(get(places.old_place / "config.toml"), "old settings");
    EXPECT_EQ(places.probes, 0);
}

// Without a config.toml the old folder does not count as a data folder. The probe answers false,
// so it is not a running node that holds the move back.
TEST(ResolveDataDir, OldPlaceWithoutSettingsIsLeftAlone)
{
    DefaultPlaces places(false);
    put(places.old_place / "notes.txt", "stray");

    auto paths = resolve_data_dir(places.sources);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, places.new_place);
    EXPECT_EQ(get(places.old_place / "notes.txt"), "stray");
}

// Calls resolve_data_dir without arguments, which takes its sources from the process environment.
TEST(ResolveDataDir, ReadsZkDataDirFromTheEnvironment)
{
    TempDir dir;
    auto root = dir.path() / "from-env";
    test_support::ScopedEnv env("ZK_DATA_DIR", root.c_str());
    auto paths = resolve_data_dir();
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->data_root, root);
    EXPECT_EQ(paths->account_dir, root / "accounts" / "guest");

    // The byte 0xff never occurs in UTF-8. This guard and the next set the same variable again
    // over the earlier ones, and they are destroyed in reverse order.
    test_support::ScopedEnv not_text("ZK_DATA_DIR", "/tmp/\xff");
    EXPECT_FALSE(data_dir_sources().zk_data_dir) << "a value that is not UTF-8 counts as unset";
    test_support::ScopedEnv empty("ZK_DATA_DIR", "");
    // Set but empty is not the same as unset: the optional holds an empty path. The assertion has
    // to come first because the next line dereferences it.
    ASSERT_TRUE(data_dir_sources().zk_data_dir);
    EXPECT_EQ(*data_dir_sources().zk_data_dir, stdfs::path());
}

// Only an absolute XDG_DATA_HOME is used; a relative or empty one falls back to .local/share below
// HOME. With HOME missing or empty as well, there is no folder.
TEST(UserDataFolder, FollowsXdgDataHomeElseHome)
{
    struct Case {
        char const* name;
        // Null stands for a variable that is not set, as opposed to one set to an empty text.
        char const* xdg;
        char const* home;
        std::optional<stdfs::path> folder;
    };
    Case const cases[] = {
        {"XDG_DATA_HOME", "/xdg/data", "/home/tester", stdfs::path("/xdg/data")},
        {"relative XDG_DATA_HOME is ignored", "xdg/data", "/home/tester",
            stdfs::path("/home/tester/.local/share")},
        {"empty XDG_DATA_HOME", "", "/home/tester", stdfs::path("/home/tester/.local/share")},
        {"HOME only", nullptr, "/home/tester", stdfs::path("/home/tester/.local/share")},
        {"neither", nullptr, nullptr, std::nullopt},
        {"empty HOME", nullptr, "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        test_support::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(user_data_folder(), c.folder);
        // The two default places are subfolders of the same user data folder, so they follow the
        // same choice of variables.
        auto sources = data_dir_sources();
        if (c.folder) {
            EXPECT_EQ(sources.new_place, *c.folder / "quillmere");
            EXPECT_EQ(sources.old_place, *c.folder / "zephran-koltrane");
        } else {
            EXPECT_FALSE(sources.new_place);
        }
    }
}

} // namespace
} // namespace qlm::config

namespace qlm::config {
namespace {

// At start the data root becomes readable by this user alone, and the temporary files of settings
// saves that a killed process left behind go; fresh ones (a save under way) and other files stay.
TEST(ResolveDataDir, TheDataRootIsPrivateAndStaleSaveFilesGo)
{
    test_support::TempDir dir;
    auto root = dir.path() / "data";
    auto account = root / "accounts" / "guest";
    stdfs::create_directories(account);
    // Starts out readable by everyone, so that the check below can only pass if resolving narrowed
    // the permissions.
    stdfs::permissions(root, stdfs::perms(0755));
    // Five minutes past the age limit, which puts these files clearly on the stale side whatever
    // the clock does during the test.
    auto const old = stdfs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::minutes(5);
    std::vector<std::string> const stale {".config.toml.0a1b2c3d4e5f6071.tmp", ".secrets.toml.1234-1.tmp"};
    // Each name misses one condition for removal: the first is too young, the second belongs to
    // another settings file, the third lacks the leading dot, and the last does not end in .tmp.
    std::vector<std::string> const kept {
        ".config.toml.fresh.tmp", ".agent.toml.x.tmp", "config.toml.tmp", ".config.toml.x.tmp.keep"};
    for (auto const& name : stale) {
        test_support::put(account / name, "half a save");
        stdfs::last_write_time(account / name, old);
    }
    for (auto const& name : kept) {
        test_support::put(account / name, "keep");
        // The fresh file keeps the time of its creation. The others are made old, so that their
        // names alone must protect them.
        if (name != ".config.toml.fresh.tmp")
            stdfs::last_write_time(account / name, old);
    }

    auto paths = resolve_data_dir(from_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();
    // The mask drops bits such as set-group-ID, which a folder may inherit, and leaves the nine
    // access bits to compare with 0700.
    EXPECT_EQ(stdfs::status(root).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    for (auto const& name : stale)
        EXPECT_FALSE(stdfs::exists(account / name)) << name;
    for (auto const& name : kept)
        EXPECT_TRUE(stdfs::exists(account / name)) << name;
}

} // namespace
} // namespace qlm::config
