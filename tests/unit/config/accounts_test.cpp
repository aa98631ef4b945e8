/*
 * Checks how accounts, the node id and slugs are kept on disk, using real files in temporary
 * folders. Input files are written as raw text and output is read back as raw text, so reading and
 * writing are tested apart from each other and the exact bytes are fixed. Reading the index is
 * lenient and drops what it cannot use, whereas names that become paths are checked strictly. The
 * slug tests alone need no files, as they look just at the paths that are built.
 */
#include "core/config/accounts.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::names_in;
using qlm::test_support::put;
using qlm::test_support::TempDir;

// The first member is the account's folder, the second the data root that holds "accounts" and
// "node-id". Nothing is created, so a test sees exactly the folders that the code under test
// makes.
DataPaths paths_in(TempDir const& dir)
{
    return DataPaths {dir.path() / "accounts" / "guest", dir.path()};
}

TEST(AccountIndex, ReadsWhatItCanAndKeepsTheGoodEntries)
{
    struct Case {
        char const* name;
        std::optional<std::string> file;
        std::vector<AccountEntry> entries;
    };
    // An entry's members are id, email, name, folder and last_used, in that order, which is also
    // the order of the array form. Id and folder are required, the others default to empty, but a
    // null is not the same as a missing member. A fault in one entry costs that entry alone; a
    // file that is not a JSON list gives no entries. The case with brackets, a comma and a quote
    // inside texts shows that these do not end an entry.
    Case const cases[] = {
        {"no file", std::nullopt, {}},
        {"an empty list", "[]", {}},
        {"an object, not a list", "{\"id\": \"a1\", \"folder\": \"a1\"}", {}},
        {"not JSON", "[{\"id\": ", {}},
        {"missing members are empty", "[{\"id\": \"a1\", \"folder\": \"a1\", \"token\": [1, {\"x\": 2}]}]",
            {AccountEntry {"a1", "", "", "a1", ""}}},
        {"the array form", "[[\"a1\", \"e\", \"n\", \"f\"]]", {AccountEntry {"a1", "e", "n", "f", ""}}},
        {"an entry without folder is skipped",
            "[{\"id\": \"a1\", \"folder\": \"f1\"}, {\"id\": \"a2\"}, {\"id\": \"a3\", \"folder\": \"f3\"}]",
            {AccountEntry {"a1", "", "", "f1", ""}, AccountEntry {"a3", "", "", "f3", ""}}},
        {"a null name is skipped",
            "[{\"id\": \"a1\", \"folder\": \"f1\", \"name\": null}, {\"id\": \"a2\", \"folder\": \"f2\"}]",
            {AccountEntry {"a2", "", "", "f2", ""}}},
        {"a member given twice is skipped",
            "[ {\"id\": \"a1\", \"id\": \"b\", \"folder\": \"f1\"} , {\"id\": \"a,]}\\\"2\", \"folder\": "
            "\"[f2]\"} ]",
            {AccountEntry {"a,]}\"2", "", "", "[f2]", ""}}},
        {"a short array and a text are skipped",
            "[[\"a1\", \"e\", \"n\"], \"x\", {\"id\": \"a\", \"folder\": \"b\"}]",
            {AccountEntry {"a", "", "", "b", ""}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // With no value the file is not made at all, which must read like an empty list and not as
        // a failure.
        if (c.file)
            put(dir.path() / "accounts" / "index.json", *c.file);
        EXPECT_EQ(read_account_index(paths_in(dir)), c.entries);
    }
}

TEST(AccountIndex, WritesPrettyJsonInMemberOrder)
{
    TempDir dir;
    // The data root alone is accepted as well as a DataPaths. An empty list is written without
    // line breaks.
    write_account_index(dir.path(), {});
    EXPECT_EQ(get(dir.path() / "accounts" / "index.json"), "[]");

    write_account_index(
        paths_in(dir), {AccountEntry {"a1", "", "", "a1", ""}, AccountEntry {"b", "e", "n", "f", "t"}});
    // Two spaces of indentation, empty members written out, and no line end after the last
    // bracket.
    EXPECT_EQ(get(dir.path() / "accounts" / "index.json"),
        "[\n"
        "  {\n"
        "    \"id\": \"a1\",\n"
        "    \"email\": \"\",\n"
        "    \"name\": \"\",\n"
        "    \"folder\": \"a1\",\n"
        "    \"last_used\": \"\"\n"
        "  },\n"
        "  {\n"
        "    \"id\": \"b\",\n"
        "    \"email\": \"e\",\n"
        "    \"name\": \"n\",\n"
        "    \"folder\": \"f\",\n"
        "    \"last_used\": \"t\"\n"
        "  }\n"
        "]");

    // A list read with a bad entry left out is written back with every good one.
    put(dir.path() / "accounts" / "index.json",
        "[{\"id\": \"a1\", \"folder\": \"f1\"}, {\"id\": 5, \"folder\": \"f\"}, {\"id\": \"a3\", \"folder\": "
        "\"f3\"}]");
    // The entry whose id is a number is lost while reading, so writing the list back removes it
    // from the file: four entries become three, two old ones and the new one.
    auto entries = read_account_index(paths_in(dir));
    entries.push_back(AccountEntry {"a4", "", "", "f4", ""});
    write_account_index(paths_in(dir), entries);
    auto back = read_account_index(paths_in(dir));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].id, "a1");
    EXPECT_EQ(back[1].id, "a3");
    EXPECT_EQ(back[2].id, "a4");

    TempDir blocked;
    // A plain file in place of the folder makes the write impossible. The function reports
    // nothing, and the file must keep its content.
    put(blocked.path() / "accounts", "a file where the folder would be");
    write_account_index(blocked.path(), {}); // ignored
    EXPECT_EQ(get(blocked.path() / "accounts"), "a file where the folder would be");
}

TEST(AccountEntryJson, ErrorsNameTheMember)
{
    // The column is that of the closing brace, since only there is it certain that the member is
    // missing. The text is 29 characters long.
    EXPECT_EQ(account_entry_from_json("{\"email\": \"x\", \"folder\": \"f\"}").error().message(),
        "missing field `id` at line 1 column 29");
    EXPECT_EQ(account_entry_from_json("{}").error().message(), "missing field `id` at line 1 column 2");
    // Reading a single entry reports the faults that the index reader passes over. Only the start
    // of the message is compared, leaving its position open.
    EXPECT_TRUE(account_entry_from_json("[\"a1\", \"e\", \"n\"]")
                    .error()
                    .message()
                    .starts_with("invalid length 3, expected struct AccountEntry with 5 elements"));
    EXPECT_TRUE(
        account_list_from_json("{}").error().message().starts_with("invalid type: map, expected a sequence"));
}

TEST(CurrentAccount, IsWrittenWithoutALineEnd)
{
    TempDir dir;
    ASSERT_TRUE(set_current_account(paths_in(dir), "alice-1"));
    EXPECT_EQ(get(dir.path() / "accounts" / "current"), "alice-1");
    // The shorter name must replace the longer one completely, with no rest of "alice-1" after it.
    ASSERT_TRUE(set_current_account(paths_in(dir), "bob"));
    EXPECT_EQ(get(dir.path() / "accounts" / "current"), "bob");

    TempDir blocked;
    put(blocked.path() / "accounts", "a file");
    // Unlike writing the index, a failure here is reported to the caller.
    EXPECT_FALSE(set_current_account(paths_in(blocked), "bob"));
}

TEST(MakeAccountFolder, ChecksTheNameBeforeMakingAnything)
{
    struct Case {
        char const* name;
        std::string folder;
        bool ok;
    };
    // Allowed are 1 to 64 ASCII letters, digits, hyphens and underscores. The two long names stand
    // on either side of the limit.
    Case const cases[] = {
        {"guest", "guest", true},
        {"letters, digits, hyphen and underscore", "a_b-C9", true},
        {"64 characters", std::string(64, 'x'), true},
        {"empty", "", false},
        {"a slash", "a/b", false},
        {"a dot", "a.b", false},
        {"a parent", "..", false},
        {"65 characters", std::string(65, 'x'), false},
        {"a non-ASCII letter", "j\xc3\xb6rg", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto made = make_account_folder(paths_in(dir), c.folder);
        // Stops the test on a mismatch, because the branches below read either the value or the
        // error.
        ASSERT_EQ(bool(made), c.ok);
        if (c.ok) {
            EXPECT_EQ(made->account_dir, dir.path() / "accounts" / c.folder);
            EXPECT_EQ(made->data_root, dir.path());
            EXPECT_TRUE(stdfs::is_directory(made->account_dir / "agents"));
            // The "guest" folder named in the paths must not appear unless it was the one asked
            // for.
            EXPECT_EQ(names_in(dir.path() / "accounts"), std::set<std::string> {c.folder});
        } else {
            EXPECT_EQ(made.error().message(), "bad account folder name");
            // The root must stay empty: a refused name may not even leave the "accounts" folder
            // behind.
            EXPECT_TRUE(names_in(dir.path()).empty());
        }
    }
}

TEST(AccountFolders, AreListedWithLinksFollowed)
{
    TempDir dir;
    stdfs::create_directories(dir.path() / "accounts" / "alice");
    stdfs::create_directories(dir.path() / "elsewhere");
    stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "accounts" / "linked");
    // This is a plain file beside the account folders, so it must not be listed as an account.
    put(dir.path() / "accounts" / "current", "alice");
    auto names = list_account_folders(paths_in(dir));
    // The order in which a directory is read is not defined, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"alice", "linked"}));

    TempDir empty;
    // A missing "accounts" folder gives an empty list.
    EXPECT_TRUE(list_account_folders(paths_in(empty)).empty());
}

TEST(AccountFolderFor, KeepsTheSafeCharactersOfTheId)
{
    struct Case {
        std::string id;
        std::string folder;
    };
    // Unsuitable characters are dropped, not replaced, so "ab/12:Cd" becomes "ab12Cd", and the
    // result is cut at 48. If nothing is left the name is "account", so different ids can share a
    // folder name. Both bytes of a non-ASCII letter go.
    Case const cases[] = {
        {"ab/12:Cd", "ab12Cd"},
        {std::string(60, 'z'), std::string(48, 'z')},
        {"@./@", "account"},
        {"", "account"},
        {"--", "--"},
        {"\xc3\xa9t\xc3\xa9_1", "t_1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto folder = account_folder_for(c.id);
        EXPECT_EQ(folder, c.folder);
        // Ties the two functions together: whatever the id, the folder name made from it must pass
        // the check in make_account_folder.
        EXPECT_TRUE(is_valid_account_folder_name(folder));
    }
}

TEST(NodeId, IsReadTrimmedAndWrittenBare)
{
    TempDir dir;
    auto paths = paths_in(dir);
    EXPECT_FALSE(read_node_id(paths));
    put(dir.path() / "node-id", " \t\n");
    EXPECT_FALSE(read_node_id(paths)) << "empty after trimming is no id";
    // The first character is the ideographic space U+3000, so trimming covers Unicode spaces and
    // not just ASCII ones.
    put(dir.path() / "node-id", "\u3000id-1\r\n");
    EXPECT_EQ(read_node_id(paths), "id-1");
    ASSERT_TRUE(write_node_id(paths, "id-2"));
    EXPECT_EQ(get(dir.path() / "node-id"), "id-2");
    // The file has to go first, because a folder cannot be created where a file stands.
    stdfs::remove(dir.path() / "node-id");
    stdfs::create_directories(dir.path() / "node-id");
    EXPECT_FALSE(read_node_id(paths)) << "an unreadable file is no id";
}

TEST(Slugs, AreCheckedBeforeTheyBecomePaths)
{
    // These folders need not exist: the functions only put paths together.
    DataPaths paths {"/data/accounts/alice", "/data"};
    for (std::string slug : {"ada", "ada-lovelace", "a1-b2-3", "x"}) {
        SCOPED_TRACE(slug);
        EXPECT_TRUE(is_valid_slug(slug));
        EXPECT_EQ(agent_dir(paths, slug), stdfs::path("/data/accounts/alice/agents") / slug);
        EXPECT_EQ(project_dir(paths, slug, "plan-b"),
            stdfs::path("/data/accounts/alice/agents") / slug / "projects/plan-b");
    }
    // Slugs are stricter than account folder names: lower case only, no underscore, no hyphen at
    // either end and no two in a row. "/abs" matters because joining an absolute path would
    // replace the folder before it.
    for (std::string slug :
        {"", "-ada", "ada-", "a--b", "Ada", "a_b", "a b", "..", "a/b", "/abs", "\xc3\xa9"}) {
        SCOPED_TRACE(slug);
        EXPECT_FALSE(is_valid_slug(slug));
        auto agent = agent_dir(paths, slug);
        ASSERT_FALSE(agent);
        EXPECT_EQ(agent.error().message(), "bad slug");
        // Both slugs are checked, so a bad one is refused in either position.
        EXPECT_FALSE(project_dir(paths, "ada", slug));
        EXPECT_FALSE(project_dir(paths, slug, "plan"));
    }
}

} // namespace
} // namespace qlm::config
