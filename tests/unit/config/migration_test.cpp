// Moving a single-account layout (config.toml in the data root, no accounts/) into accounts/.

#include "core/config/accounts.hpp"
#include "core/config/data_dir.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/config/faults.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::names_in;
using qlm::test_support::put;
using qlm::test_support::TempDir;

// The whole text of the note left in the data root, with {} standing for the account's folder
// name. expect_moved compares it exactly, so any rewording of the note must be repeated here. It
// is constexpr so that fmt can check the format string at compile time.
constexpr char MOVED_TO_ACCOUNTS[]
    = "On the first start of 0.4.9 this account's things moved into accounts/{}. "
      "Models, engines and runners stay here and are shared by every account on "
      "this computer.\n";

// The names that stay in the data root. The match is exact and case-sensitive, and whatever is not
// listed moves into the account's folder.
std::set<std::string> const SHARED
    = {"hf-cache", "logs", "models", "node-id", "runtime", "scripts", "tmp", "ui-pack", "workflows"};

// A data root given by ZK_DATA_DIR: no port is ever probed for it, even with a node answering.
DataDirSources set_by_environment(stdfs::path const& root)
{
    DataDirSources sources;
    sources.zk_data_dir = root;
    // Calling this is itself the failure. ADD_FAILURE does not stop the test, so a value still has
    // to be returned.
    sources.older_node_running = [] {
        ADD_FAILURE() << "probed the port although ZK_DATA_DIR is set";
        return true;
    };
    return sources;
}

// A single-account layout with the account's things and the shared ones side by side.
void put_single_account_layout(stdfs::path const& root, std::string const& settings)
{
    put(root / "config.toml", settings);
    put(root / "secrets.toml", "k = \"v\"\n");
    put(root / "koltrane.db", "chats");
    put(root / "agents" / "ada" / "agent.toml", "name = \"Ada\"\n");
    // Needs a case-sensitive file system, otherwise this folder and the shared "models" would be
    // one and the same.
    put(root / "Models" / "note.txt", "another letter case is not shared");
    put(root / "moved-from.txt", "Moved from somewhere on first start of 0.4.7.\n");
    for (auto const& name : SHARED) {
        // node-id is a single file, while the other shared names are folders, each with one file
        // that holds the folder's name.
        if (name == "node-id")
            put(root / name, "n-1");
        else
            put(root / name / "keep.txt", name);
    }
}

// Everything put_single_account_layout writes that is not in SHARED. An entry added to the layout
// has to be added to one of the two sets, or expect_moved fails.
std::set<std::string> const ACCOUNT_THINGS
    = {"Models", "agents", "config.toml", "koltrane.db", "moved-from.txt", "secrets.toml"};

// Checks the complete state after a finished move. The listings are compared as whole sets, so an
// entry left behind fails just as one that is missing or unexpected does.
void expect_moved(stdfs::path const& root, std::string const& folder, std::string const& settings)
{
    auto account = root / "accounts" / folder;
    auto want_root = SHARED;
    want_root.insert({"accounts", "moved-to-accounts.txt"});
    EXPECT_EQ(names_in(root), want_root);
    auto want_account = ACCOUNT_THINGS;
    EXPECT_EQ(names_in(account), want_account);
    // The settings must arrive byte for byte, including those that do not parse or are not UTF-8.
    EXPECT_EQ(get(account / "config.toml"), settings);
    EXPECT_EQ(get(account / "agents" / "ada" / "agent.toml"), "name = \"Ada\"\n");
    EXPECT_EQ(get(root / "models" / "keep.txt"), "models");
    EXPECT_EQ(get(root / "accounts" / "current"), folder);
    EXPECT_EQ(get(root / "moved-to-accounts.txt"), fmt::format(MOVED_TO_ACCOUNTS, folder));
    // The marker has to be gone, because a start that finds it takes the move for unfinished.
    EXPECT_FALSE(stdfs::exists(root / "accounts" / "move-pending"));
}

TEST(SingleAccountMove, FolderIsNamedAfterTheAccountOfTheSettings)
{
    struct Case {
        char const* name;
        std::string settings;
        std::string folder;
        std::optional<AccountEntry> entry; // last_used aside
    };
    // The folder name is the id without its signs, cut to 48 characters: "ab/12:Cd" gives
    // "ab12Cd", with hyphens and letter case kept. If nothing remains, as with "@./@", it is
    // "account". Without a usable id it is "guest" and no entry is expected. The entry keeps the
    // id as it was written, and an e-mail or name that is empty or no text is stored as an empty
    // one.
    Case const cases[] = {
        {"an id, an e-mail and no name", "[account]\naccount_id = \"ab/12:Cd\"\nemail = \"a@b.c\"\n",
            "ab12Cd", AccountEntry {"ab/12:Cd", "a@b.c", "", "ab12Cd", ""}},
        {"every key", "account = { account_id = \"x1\", email = \"e\", name = \"Eve\" }\n", "x1",
            AccountEntry {"x1", "e", "Eve", "x1", ""}},
        {"an empty e-mail counts as none", "[account]\naccount_id = \"x1\"\nemail = \"\"\nname = 5\n", "x1",
            AccountEntry {"x1", "", "", "x1", ""}},
        {"sixty letters", "[account]\naccount_id = \"" + std::string(60, 'q') + "\"\n", std::string(48, 'q'),
            AccountEntry {std::string(60, 'q'), "", "", std::string(48, 'q'), ""}},
        {"only signs", "[account]\naccount_id = \"@./@\"\n", "account",
            AccountEntry {"@./@", "", "", "account", ""}},
        {"two hyphens", "[account]\naccount_id = \"--\"\n", "--", AccountEntry {"--", "", "", "--", ""}},
        {"an empty id", "[account]\naccount_id = \"\"\n", "guest", std::nullopt},
        {"an id that is no text", "[account]\naccount_id = 7\n", "guest", std::nullopt},
        {"no account table", "[node]\nid = \"n\"\n", "guest", std::nullopt},
        {"an account that is no table", "account = \"x1\"\n", "guest", std::nullopt},
        {"settings that do not parse", "[account\naccount_id = \"x1\"\n", "guest", std::nullopt},
        {"settings that are not UTF-8", "[account]\naccount_id = \"x\xff\"\n", "guest", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir.path();
        put_single_account_layout(root, c.settings);
        // Resolving the data folder is what carries out the move; there is no separate call for
        // it.
        auto paths = resolve_data_dir(set_by_environment(root));
        ASSERT_TRUE(paths) << paths.error().full_text();
        EXPECT_EQ(paths->account_dir, root / "accounts" / c.folder);
        EXPECT_EQ(paths->data_root, root);
        expect_moved(root, c.folder, c.settings);

        auto entries = read_account_index(*paths);
        if (!c.entry) {
            EXPECT_FALSE(stdfs::exists(root / "accounts" / "index.json"));
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        // The time differs on every run, so only its form is checked: UTC written as +00:00, with
        // no fraction or one of 3, 6 or 9 digits. It is then cleared to let the rest compare equal
        // to the case's entry.
        EXPECT_TRUE(std::regex_match(entries[0].last_used,
            std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << entries[0].last_used;
        entries[0].last_used.clear();
        EXPECT_EQ(entries[0], *c.entry);
    }
}

TEST(SingleAccountMove, OlderNodeAtTheDefaultPlaceKeepsTheLayoutForThisRun)
{
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "an older node answers" : "nothing answers");
        TempDir dir;
        auto root = dir.path() / "share" / "quillmere";
        put_single_account_layout(root, "[account]\naccount_id = \"x1\"\n");
        // zk_data_dir stays unset here, so the root comes from new_place and the answer of
        // older_node_running counts.
        DataDirSources sources;
        sources.new_place = root;
        sources.old_place = dir.path() / "share" / "zephran-koltrane";
        sources.older_node_running = [running] { return running; };

        auto paths = resolve_data_dir(sources);
        ASSERT_TRUE(paths) << paths.error().full_text();
        if (running) {
            // With an older node answering, the root itself serves as the account folder and
            // counts as guest, even though the settings name x1. Nothing is created under
            // accounts, so the layout is still whole for a later start.
            EXPECT_EQ(paths->account_dir, root);
            EXPECT_TRUE(is_guest(*paths));
            EXPECT_FALSE(stdfs::exists(root / "accounts"));
            EXPECT_TRUE(stdfs::exists(root / "config.toml"));
        } else {
            EXPECT_EQ(paths->account_dir, root / "accounts" / "x1");
            expect_moved(root, "x1", "[account]\naccount_id = \"x1\"\n");
        }
    }
}

TEST(SingleAccountMove, AMoveCutShortIsFinishedAtTheNextStart)
{
    struct Case {
        char const* failing;
        // An entry of the layout, rather than a file written after the entries moved.
        bool entry;
    };
    Case const cases[] = {
        {"koltrane.db", true},
        {"config.toml", true},
        {"agents", true},
        {"moved-to-accounts.txt", false},
        {"current", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("writing or moving ") + c.failing + " fails");
        TempDir dir;
        auto root = dir.path();
        std::string settings = "[account]\naccount_id = \"x1\"\nemail = \"e\"\n";
        put_single_account_layout(root, settings);
        {
            // The fault lives only in this block, so the second start below runs without it.
            test_faults::FailingRename fault(c.failing);
            auto failed = resolve_data_dir(set_by_environment(root));
            ASSERT_FALSE(failed);
            // Exactly one refusal means the move stops at the first failure and does not retry or
            // carry on with other entries.
            EXPECT_EQ(fault.refused(), 1);
            EXPECT_NE(failed.error().full_text().find(c.failing), std::string::npos)
                << failed.error().full_text();
        }
        if (c.entry) {
            EXPECT_TRUE(stdfs::exists(root / c.failing)) << "what failed to move is still in place";
            // The note is written only after every entry has moved, so it cannot exist yet in
            // these cases.
            EXPECT_FALSE(stdfs::exists(root / "moved-to-accounts.txt"));
        }
        // The marker holds the folder's name. config.toml may already have moved when a later
        // entry fails, so the next start cannot count on reading the id from the root again.
        EXPECT_EQ(get(root / "accounts" / "move-pending"), "x1");
        // Even when the note was written, current is still missing: it comes after the note, so
        // its presence means the entries are in place.
        EXPECT_FALSE(stdfs::exists(root / "accounts" / "current"));

        auto paths = resolve_data_dir(set_by_environment(root));
        ASSERT_TRUE(paths) << paths.error().full_text();
        EXPECT_EQ(paths->account_dir, root / "accounts" / "x1");
        expect_moved(root, "x1", settings);
        auto entries = read_account_index(*paths);
        // Finishing the move must not add the account to the index a second time.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].id, "x1");
        EXPECT_EQ(entries[0].email, "e");

        auto again = resolve_data_dir(set_by_environment(root));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->account_dir, paths->account_dir) << "a finished move is not done again";
    }
}

TEST(SingleAccountMove, AMarkerThatNamesNoFolderIsIgnored)
{
    TempDir dir;
    auto root = dir.path();
    // Taken literally, this name would lead out of accounts and into the data root. It is passed
    // over, and current decides on alice.
    put(root / "accounts" / "move-pending", "../elsewhere");
    put(root / "accounts" / "current", "alice");
    auto paths = resolve_data_dir(set_by_environment(root));
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->account_dir, root / "accounts" / "alice");
}

} // namespace
} // namespace qlm::config
