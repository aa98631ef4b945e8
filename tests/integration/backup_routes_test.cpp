// The backup routes of a real node signed in to the fake account service: the account's copy and
// the copies in a folder, made, listed and restored.
#include "tests/integration/running_node.hpp"

#include "core/account/account.hpp"
#include "core/account/backup.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/config/staged_restore.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/name_characters.hpp"
#include "tests/support/own_mounts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

namespace qlm::test_support {
namespace backup_routes_test {

namespace {

namespace fs = std::filesystem;

// Drives the backup routes of a running node over HTTP and checks the answers against the files on
// disk, the requests the fake service recorded and the node's log. Setup starts the node on a
// fresh data folder and signs it in, which gives it the backup key the routes need. Tests change
// files in the account folder directly, make or forge a backup, restore it and look at what came
// back. Forged backups are sealed with a key derived from the same password and account id as the
// sign-in, so the node can open them. A second fixture repeats this setup inside its own mount
// namespace.
class BackupRoutes : public ::testing::Test {
protected:
    // The order matters: the service must know the account before the login, and the configuration
    // needs the service's address before the node starts. Tests that seal their own backups repeat
    // this password and the id "acc-1"; changing either here makes those backups unreadable to the
    // node.
    void SetUp() override
    {
        service.set_account("acc-1", "Ann Lee", "ann@example.org");
        write_desk_config(root(), service.base_url());
        fs::create_directories(home());
        // HOME points into the test's folder, so a "~/" path in a request resolves there and not
        // in the home of whoever runs the tests.
        node.emplace(root(), std::map<std::string, std::string> {{"HOME", home().string()}});
        ASSERT_TRUE(node->wait_listening()) << node->log();
        ASSERT_EQ(
            post("/api/account/login", R"({"email":"ann@example.org","password":"first long pass"})").status,
            200);
    }

    fs::path root() const { return dir.path() / "data"; }
    fs::path home() const { return dir.path() / "home"; }
    fs::path backups() const { return dir.path() / "backups"; }
    // Read from disk at each call, so it follows whichever account is current. It needs no running
    // node, which lets a test use account_folder() while the node is stopped.
    std::string folder_name() const { return read_file(root() / "accounts" / "current"); }
    fs::path account_folder() const { return root() / "accounts" / folder_name(); }

    http::Response post(std::string_view path, std::string body = "{}")
    {
        return node->request("POST", path, {{"content-type", "application/json"}}, std::move(body));
    }
    // A wrong status is reported but does not end the test, and a body that cannot be parsed
    // becomes a null value.
    json::Value value(std::string method, std::string_view path)
    {
        auto const answer = node->request(std::move(method), path);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body).value_or(json::Value());
    }
    json::Value local() { return value("GET", "/api/account/backup/local"); }
    std::vector<std::string> file_names()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(backups()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::ranges::sort(names);
        return names;
    }

    // The service and the folder are declared before the node, so they outlive it when the fixture
    // is destroyed.
    fakes::FakeAccountService service;
    TempDir dir;
    std::optional<RunningNode> node;
};

TEST_F(BackupRoutes, LocalSettingsAreBoundedAndKeepTheirRunRecord)
{
    struct Case {
        std::string body;
        std::uint64_t every_minutes;
        std::uint64_t keep;
    };
    // The interval is held between 5 and 10080 minutes (seven days) and the count between 1 and
    // 100. Each post replaces the settings and does not merge into them: after keep 3, a body with
    // only every_minutes gives keep 5 again, and an empty object gives the defaults 1440 and 5.
    for (auto const& [body, every, keep] : std::vector<Case> {{R"({"every_minutes":0,"keep":0})", 5, 1},
             {R"({"every_minutes":1,"keep":101})", 5, 100}, {R"({"every_minutes":5,"keep":3})", 5, 3},
             {R"({"every_minutes":10081})", 10080, 5}, {R"({})", 1440, 5}}) {
        ASSERT_EQ(post("/api/account/backup/local", body).body, R"({"ok":true})") << body;
        auto const settings = local()["settings"];
        EXPECT_EQ(settings["every_minutes"].as_u64(), every) << body;
        EXPECT_EQ(settings["keep"].as_u64(), keep) << body;
    }
    // None of the posts above named a folder, so there is nowhere to write yet.
    EXPECT_EQ(
        post("/api/account/backup/local/now").body, R"({"error":"Choose a folder for the backup first."})");
    ASSERT_EQ(
        post("/api/account/backup/local", fmt::format(R"({{"folder":"{}"}})", backups().string())).status,
        200);
    ASSERT_EQ(post("/api/account/backup/local/now").status, 200);
    auto const last_run = local()["settings"]["last_run"];
    ASSERT_TRUE(last_run.is_string());
    // The body tries to set the run record itself. The node must ignore both fields: last_run
    // keeps the time of the real run, and last_error stays null because that run succeeded.
    ASSERT_EQ(
        post("/api/account/backup/local",
            fmt::format(R"({{"folder":"{}","last_run":"never","last_error":"made up"}})", backups().string()))
            .status,
        200);
    EXPECT_EQ(local()["settings"]["last_run"], last_run);
    EXPECT_TRUE(local()["settings"]["last_error"].is_null());
    // A negative count is refused outright, unlike 0, which is raised to 1.
    EXPECT_EQ(post("/api/account/backup/local", R"({"keep":-1})").status, 422);
}

TEST_F(BackupRoutes, LocalFilesAreListedTrimmedAndRestored)
{
    auto const mine_old = fmt::format("quillmere-{}-2020-01-01_10-00.qlmbackup", folder_name());
    // The other account's name extends this one with "-2". For a folder called "x" the files would
    // start "quillmere-x-2020" and "quillmere-x-2-2020", so comparing only the start
    // "quillmere-x-" would wrongly take both as this account's and trim the other's copy.
    auto const other = fmt::format("quillmere-{}-2-2020-01-01_10-00.qlmbackup", folder_name());
    put(backups() / mine_old, "old");
    put(backups() / other, "someone else's");
    put(backups() / "ancient.qlmbackup", "before 1970");
    put(backups() / "notes.txt", "not a backup");
    fs::last_write_time(backups() / mine_old, fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::last_write_time(backups() / other, fs::file_time_type::clock::now() - std::chrono::hours(24));
    // The date is converted from the system clock because the file clock may count from a
    // different epoch. A time in 1960 lies before 1970 and so is negative in system time, which
    // the listing has to survive.
    fs::last_write_time(backups() / "ancient.qlmbackup",
        fs::file_time_type::clock::from_sys(
            std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(1960) / 1 / 1))));
    put(account_folder() / "agents" / "note.txt", "before");

    ASSERT_EQ(
        post("/api/account/backup/local", fmt::format(R"({{"folder":"{}","keep":0}})", backups().string()))
            .status,
        200);
    auto const first = post("/api/account/backup/local/now");
    ASSERT_EQ(first.status, 200) << first.body;
    // The result does not depend on the clock. Within one minute the second copy takes the first
    // one's name; if the minute turns between them, the first is trimmed because only one is kept.
    // Either way the 48-hour-old copy is gone as well.
    auto const second = post("/api/account/backup/local/now");
    ASSERT_EQ(second.status, 200) << second.body;
    auto const made = *json::parse(second.body);
    auto const made_name = fs::path(made["file"].string()).filename().string();
    // Two in one minute share a name; keep 0 keeps one; another account's copy stays.
    std::vector<std::string> kept {"ancient.qlmbackup", made_name, other, "notes.txt"};
    std::ranges::sort(kept);
    EXPECT_EQ(file_names(), kept);
    EXPECT_EQ(made["size"].as_u64(), fs::file_size(backups() / made_name));
    EXPECT_GT(made["plain_size"].as_u64().value_or(0), 0U);

    auto const listing = local();
    auto const& files = listing["files"].array();
    // The folder holds four files but the route lists two: neither "ancient.qlmbackup" nor
    // "notes.txt" appears. The copy just made comes before the one dated a day back, so the newest
    // is first.
    ASSERT_EQ(files.size(), 2U) << json::to_string(listing);
    EXPECT_EQ(files[0]["name"].string(), made_name);
    EXPECT_EQ(files[0]["mine"], json::Value(true));
    EXPECT_EQ(files[1]["name"].string(), other);
    EXPECT_EQ(files[1]["mine"], json::Value(false));
    EXPECT_EQ(files[1]["file"].string(), (backups() / other).string());
    // The content "someone else's" is 14 bytes long.
    EXPECT_EQ(files[1]["size"].as_u64(), 14U);
    EXPECT_EQ(listing["home"].string(), home().string());
    // Comparing the whole text fixes the order of the parts as well as their ids and labels.
    EXPECT_EQ(json::to_string(listing["parts"]),
        R"([{"id":"agents","name":"Agents and projects"},{"id":"chats","name":"Chats"},)"
        R"({"id":"memory","name":"Memory"},{"id":"skills","name":"Skills"},)"
        R"({"id":"settings","name":"Settings and keys"},{"id":"files","name":"Files in chats"}])");

    // Restored from "~/": the file comes back, this computer keeps its sign-in and its name.
    fs::copy_file(backups() / made_name, home() / "copy.qlmbackup");
    // The file is changed after the copy was made, so finding "before" again can only come from
    // the restore.
    put(account_folder() / "agents" / "note.txt", "after");
    EXPECT_EQ(
        post("/api/account/backup/local/restore", R"({"file":"~/copy.qlmbackup"})").body, R"({"ok":true})");
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "before");
    auto const account = value("GET", "/api/account");
    EXPECT_EQ(account["signed_in"], json::Value(true));
    EXPECT_EQ(account["node_name"].string(), "Desk");
    EXPECT_EQ(account["node_id"].string(), "node-desk");

    // Same account id but another password: the file is a well-formed sealed backup that this
    // node's key cannot open, which must read differently from a file that is no backup at all.
    auto const other_key = account::derive_key("another pass", "acc-1", account::KeyPurpose::Backup);
    put(home() / "other.qlmbackup", *account::seal_backup(other_key, "plain"));
    put(account_folder() / "agents" / "note.txt", "kept");
    for (auto const& [file, error] : std::vector<std::pair<std::string, std::string>> {
             {"~/missing.qlmbackup", "The backup file could not be read: No such file or directory"},
             {"~/other.qlmbackup", "the key does not open this backup (wrong password?)"},
             {(backups() / "notes.txt").string(), "not a Quillmere backup"}}) {
        auto const refused
            = post("/api/account/backup/local/restore", fmt::format(R"({{"file":"{}"}})", file));
        EXPECT_EQ(refused.status, 400) << file;
        EXPECT_EQ(refused.body, json::to_string(json::Object {{"error", error}})) << file;
    }
    // One check after the loop covers all three refusals, since a write by any of them would have
    // replaced "kept".
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "kept");
}

// A backup whose second member cannot be written here (team-memory.md is a file in the folder, a
// folder in the backup): the refusal leaves the member written before it out as well, and no trace
// of the restore beside the account folder.
TEST_F(BackupRoutes, ARestoreRefusedHalfWayChangesNoFile)
{
    put(account_folder() / "agents" / "note.txt", "before");
    put(account_folder() / "team-memory.md", "remember the milk\n");
    TempDir made;
    put(made.path() / "backup" / "agents" / "note.txt", "from the backup");
    // Having a file below it makes team-memory.md a folder in the archive, while the account
    // folder has a plain file of that name, so this member has no place to go.
    put(made.path() / "backup" / "team-memory.md" / "inside", "cannot land");
    write_tar(made.path() / "plain.tar.gz", made.path() / "backup");
    auto const key = account::derive_key("first long pass", "acc-1", account::KeyPurpose::Backup);
    put(home() / "half.qlmbackup", *account::seal_backup(key, read_file(made.path() / "plain.tar.gz")));

    auto const refused = post("/api/account/backup/local/restore", R"({"file":"~/half.qlmbackup"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The error names the member that failed and the system's reason for it, so the user can tell
    // which file is in the way.
    EXPECT_NE(refused.body.find("team-memory.md: Not a directory"), std::string::npos) << refused.body;
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "before");
    EXPECT_EQ(read_file(account_folder() / "team-memory.md"), "remember the milk\n");
    // The restore's working folders stand beside the account folder and carry ".restore-" in their
    // names, so the search is in "accounts" and not inside the account's own folder.
    for (auto const& entry : fs::directory_iterator(root() / "accounts"))
        EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos) << entry.path();
    EXPECT_EQ(value("GET", "/api/account")["signed_in"], json::Value(true));
}

// A backup holding agents and chat files under names with hidden characters, as one made before
// such names were refused: each such member is left out with its reason in the log, and the rest
// comes back.
TEST_F(BackupRoutes, MembersWithHiddenCharactersInTheirNamesAreLeftOutOfARestore)
{
    TempDir made;
    auto const backup = made.path() / "backup";
    put(backup / "agents" / "plain" / "agent.toml", "name = \"Plain\"\n");
    std::vector<std::string> left_out;
    // Each forbidden character gives two members, an agent folder and a chat file. The index keeps
    // the agent names apart even where the characters look alike or show nothing at all.
    for (std::size_t i = 0; i < forbidden_name_characters().size(); ++i) {
        auto const& c = forbidden_name_characters()[i];
        auto const agent = fmt::format("agents/a{}{}/agent.toml", c.raw, i);
        auto const file = fmt::format("sessions/c1/files/x{}txt.exe", c.raw);
        put(backup / agent, fmt::format("name = \"Agent {}\"\n", i));
        put(backup / file, "bytes");
        left_out.push_back(agent);
        left_out.push_back(file);
    }
    write_tar(made.path() / "plain.tar.gz", backup);
    auto const key = account::derive_key("first long pass", "acc-1", account::KeyPurpose::Backup);
    put(home() / "hidden.qlmbackup", *account::seal_backup(key, read_file(made.path() / "plain.tar.gz")));

    EXPECT_EQ(
        post("/api/account/backup/local/restore", R"({"file":"~/hidden.qlmbackup"})").body, R"({"ok":true})");
    auto const agents = value("GET", "/api/agents");
    std::set<std::string> slugs;
    for (auto const& agent : agents.array())
        slugs.insert(std::string(agent["slug"].string()));
    EXPECT_TRUE(slugs.contains("plain")) << json::to_string(agents);
    // Walks the whole account folder and not only the places written above, so a name that landed
    // anywhere else would be found too.
    for (auto const& entry : fs::recursive_directory_iterator(account_folder()))
        EXPECT_FALSE(qlm::fs::has_forbidden_name_character(entry.path().filename().native())) << entry.path();
    auto const log = node->log();
    // The log shows the name percent-encoded, so the expected line is built from the encoded form;
    // a search for the raw name would not match it.
    for (auto const& name : left_out)
        EXPECT_NE(log.find(fmt::format("restore: left out {}: {}", encoding::percent_encode(name, "/-_.~ "),
                      qlm::fs::FORBIDDEN_CHARACTER_IN_NAME)),
            std::string::npos)
            << name;
}

// The node in a mount namespace of the test's own, where the test mounts file systems into the
// data folder.
class BackupRoutesBesideMounts : public BackupRoutes {
protected:
    void SetUp() override
    {
        // The namespace is entered before the base setup starts the node, so the node inherits it
        // and sees the file systems the test mounts later.
        auto entered = OwnMountNamespace::enter();
        ASSERT_TRUE(entered) << "a mount namespace cannot be made here: " << entered.error();
        mounts = std::move(*entered);
        BackupRoutes::SetUp();
    }

    // Members of this class are destroyed before those of its base, so without this the namespace
    // object would go while the node is still running. Stopping the node first keeps the order
    // right.
    void TearDown() override
    {
        node.reset();
        mounts.reset();
    }

    // A sealed backup in the home folder whose one member is agents/note.txt; its "~/" name.
    std::string backup_of_a_note()
    {
        // This folder is removed on return; only the sealed file in the home folder remains. What
        // is returned is the complete request body for the restore route, ready to be posted more
        // than once.
        TempDir made;
        put(made.path() / "backup" / "agents" / "note.txt", "from the backup");
        write_tar(made.path() / "plain.tar.gz", made.path() / "backup");
        auto const key = account::derive_key("first long pass", "acc-1", account::KeyPurpose::Backup);
        put(home() / "note.qlmbackup", *account::seal_backup(key, read_file(made.path() / "plain.tar.gz")));
        return R"({"file":"~/note.qlmbackup"})";
    }

    // Returns the names and not a count, so a failed comparison prints what was left behind.
    std::set<std::string> restore_leftovers() const
    {
        std::set<std::string> found;
        for (auto const& entry : fs::directory_iterator(root() / "accounts")) {
            if (entry.path().filename().string().find(".restore-") != std::string::npos)
                found.insert(entry.path().filename().string());
        }
        return found;
    }

    std::unique_ptr<OwnMountNamespace> mounts;
};

// Another file system inside the account folder, empty but for a folder or holding a file, is named
// and refused before anything is written; once it is gone the same backup is restored.
TEST_F(BackupRoutesBesideMounts, AMountPointInTheAccountFolderIsRefusedBeforeAnythingIsWritten)
{
    auto const restore = backup_of_a_note();
    auto const point = account_folder() / "agents" / "sub";
    fs::create_directories(point);
    struct Case {
        char const* name;
        char const* inside;
        bool file;
    };
    Case const cases[]
        = {{"a mount holding only a folder", "inner", false}, {"a mount holding a file", "kept.txt", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string means the mount succeeded. Each round mounts a fresh, empty file system
        // over the same folder, so nothing from the first case reaches the second.
        ASSERT_EQ(OwnMountNamespace::mount_tmpfs(point), "");
        if (c.file)
            put(point / c.inside, "on the other file system");
        else
            fs::create_directory(point / c.inside);
        put(account_folder() / "agents" / "note.txt", "before");

        auto const refused = post("/api/account/backup/local/restore", restore);
        EXPECT_EQ(refused.status, 400) << refused.body;
        // The path is compared in canonical form, with symbolic links resolved, because that is
        // how the node names the mount point.
        EXPECT_EQ(refused.body,
            json::to_string(json::Object {{"error",
                fmt::format(
                    "The account folder holds another file system at {}, so a backup cannot be restored "
                    "over it. Unmount it or move it out of the account folder, and restore again.",
                    fs::canonical(point).string())}}));
        EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "before");
        EXPECT_TRUE(fs::exists(point / c.inside));
        EXPECT_EQ(restore_leftovers(), std::set<std::string> {});
        // Must come off before the next round mounts here again. After the last round the folder
        // is an ordinary one, which is why the same request now goes through below.
        ASSERT_EQ(OwnMountNamespace::unmount(point), "");
    }
    EXPECT_EQ(post("/api/account/backup/local/restore", restore).body, R"({"ok":true})");
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "from the backup");
    EXPECT_EQ(restore_leftovers(), std::set<std::string> {});
}

// A restore decided and in place whose old folder beside it holds a mount point, as an earlier
// restore could leave it: every start finishes the restore, logs the folder it cannot remove and
// leaves the other file system's files alone; a new restore names the folder until it can go.
TEST_F(BackupRoutesBesideMounts, AStartBesideAFolderItCannotRemoveGoesOn)
{
    auto const restore = backup_of_a_note();
    // The node is stopped while the leftover state is built by hand, so that the next start is the
    // first to see it.
    node.reset();
    auto const folders = config::restore_folders(config::DataPaths {account_folder(), root()});
    // Together these make up a restore that was decided but not tidied up: the mark for the
    // account, the decided file, and the folder beside it that still holds old content.
    put(config::incoming_mark(folders.account), "");
    put(folders.decided, "");
    // An ordinary file next to the mount point shows that a start removes what it can, and does
    // not give up on the whole folder because one part of it must stay.
    put(folders.incoming / "team-memory.md", "the old folder's");
    auto const point = folders.incoming / "agents" / "sub";
    fs::create_directories(point);
    ASSERT_EQ(OwnMountNamespace::mount_tmpfs(point), "");
    put(point / "inner" / "kept.txt", "on the other file system");

    // Two starts, because the first one changes the folder: the second meets it with only the
    // mount point left and must behave the same, with the same message and the other file system
    // untouched.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        node.emplace(root(), std::map<std::string, std::string> {{"HOME", home().string()}});
        ASSERT_TRUE(node->wait_listening()) << node->log();
        EXPECT_NE(node->log().find(
                      fmt::format("{} is left from a restore: it holds the mount point {}, which stays",
                          folders.incoming.string(), fs::canonical(point).string())),
            std::string::npos)
            << node->log();
        EXPECT_EQ(read_file(point / "inner" / "kept.txt"), "on the other file system");
        EXPECT_FALSE(fs::exists(folders.incoming / "team-memory.md"));
        node.reset();
    }
    node.emplace(root(), std::map<std::string, std::string> {{"HOME", home().string()}});
    ASSERT_TRUE(node->wait_listening()) << node->log();
    auto const refused = post("/api/account/backup/local/restore", restore);
    EXPECT_EQ(refused.body,
        json::to_string(json::Object {{"error",
            fmt::format(
                "{} is left from an earlier restore and could not be removed. Remove it, and restore again.",
                folders.incoming.string())}}));

    // Once the other file system is gone, the next restore clears what was left and goes through.
    ASSERT_EQ(OwnMountNamespace::unmount(point), "");
    EXPECT_EQ(post("/api/account/backup/local/restore", restore).body, R"({"ok":true})");
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "from the backup");
    EXPECT_EQ(restore_leftovers(), std::set<std::string> {});
    // The mark has to go with the folder, or a later start would take the restore as still
    // unfinished.
    EXPECT_FALSE(fs::exists(config::incoming_mark(folders.account)));
}

// A restore on the running node: what it serves at once is the backup's agents and chats, while
// an agent the backup does not hold stays.
TEST_F(BackupRoutes, TheRunningNodeServesWhatItRestoredAtOnce)
{
    // Both helpers ask the node anew at each call, so they show what it serves at that moment and
    // not what lies on disk.
    auto const roles = [&] {
        std::map<std::string, std::string> found;
        auto const listed = value("GET", "/api/agents");
        for (auto const& agent : listed.array())
            found[std::string(agent["slug"].string())] = agent["spec"]["role"].string();
        return found;
    };
    auto const chats = [&] {
        std::set<std::string> ids;
        auto const listed = value("GET", "/api/sessions");
        for (auto const& chat : listed.array())
            ids.insert(std::string(chat["id"].string()));
        return ids;
    };
    ASSERT_EQ(post("/api/agents", R"({"slug":"ada","spec":{"name":"Ada","role":"Writer"}})").status, 200);
    auto const kept = post("/api/sessions", R"({"agent":"ada"})");
    ASSERT_EQ(kept.status, 200) << kept.body;
    ASSERT_EQ(
        post("/api/account/backup/local", fmt::format(R"({{"folder":"{}"}})", backups().string())).status,
        200);
    auto const made = post("/api/account/backup/local/now");
    ASSERT_EQ(made.status, 200) << made.body;
    // Changes the agent after the backup was made. The body is the bare spec here, while creating
    // an agent wraps it together with a slug.
    ASSERT_EQ(node->request("PUT", "/api/agents/ada", {{"content-type", "application/json"}},
                      R"({"name":"Ada","role":"Editor"})")
                  .status,
        200);
    ASSERT_EQ(post("/api/agents", R"({"slug":"bob","spec":{"name":"Bob","role":"Reader"}})").status, 200);
    auto const later = post("/api/sessions", R"({"agent":"bob"})");
    ASSERT_EQ(later.status, 200) << later.body;
    // Confirms that the node has really moved on from the backup; otherwise the checks after the
    // restore would pass without a restore having done anything.
    ASSERT_EQ(roles()["ada"], "Editor");
    ASSERT_EQ(chats().size(), 2U);

    auto const file = std::string((*json::parse(made.body))["file"].string());
    EXPECT_EQ(post("/api/account/backup/local/restore", fmt::format(R"({{"file":"{}"}})", file)).body,
        R"({"ok":true})");
    auto const after = roles();
    // The role goes back from "Editor" to "Writer" because the backup holds this agent, while
    // "bob", created afterwards, is left as he was: a restore adds and overwrites but does not
    // clear.
    EXPECT_EQ(after.at("ada"), "Writer");
    EXPECT_EQ(after.at("bob"), "Reader");
    // The chat made after the backup stays beside the one it holds.
    EXPECT_EQ(chats(),
        (std::set<std::string> {std::string((*json::parse(kept.body))["id"].string()),
            std::string((*json::parse(later.body))["id"].string())}));
    // The restored agent must be usable without a restart, so a new chat with it brings the two
    // existing ones to three.
    EXPECT_EQ(post("/api/sessions", R"({"agent":"ada"})").status, 200);
    EXPECT_EQ(chats().size(), 3U);
}

TEST_F(BackupRoutes, TheAccountsCopyIsUploadedInPartsListedRemovedAndRestored)
{
    put(account_folder() / "agents" / "note.txt", "before");
    auto const made = post("/api/account/backup");
    ASSERT_EQ(made.status, 200) << made.body;
    auto const answer = *json::parse(made.body);
    ASSERT_TRUE(service.backup());
    // The reported size is that of the sealed bytes the service stored; the size before sealing is
    // given separately as plain_size.
    EXPECT_EQ(answer["size"].as_u64(), service.backup()->size());
    EXPECT_EQ(answer["updated"].as_u64(), 1'800'000'000U);
    EXPECT_GT(answer["plain_size"].as_u64().value_or(0), 0U);
    EXPECT_TRUE(local()["settings"].is_object());
    EXPECT_EQ(json::to_string(value("GET", "/api/account/backup")),
        fmt::format(R"({{"backup":{{"size":{},"updated":1800000000}}}})", service.backup()->size()));

    put(account_folder() / "agents" / "note.txt", "after");
    EXPECT_EQ(post("/api/account/backup/restore").body, R"({"ok":true})");
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "before");
    EXPECT_EQ(value("GET", "/api/account")["signed_in"], json::Value(true));

    // A refused part ends the upload before backup_end.
    auto const ends = service.requests("backup_end").size();
    service.refuse_backup_part(0);
    EXPECT_EQ(
        post("/api/account/backup").body, R"({"error":"backup upload failed on part 0: part too large"})");
    EXPECT_EQ(service.requests("backup_end").size(), ends);
    service.refuse_backup_part(std::nullopt);

    // An upload given no id still sends its parts, with "id=" empty.
    service.set_answer("backup_begin", 200, "{}");
    EXPECT_EQ(
        post("/api/account/backup").body, R"({"error":"backup upload failed on part 0: no such upload"})");
    // The raw requests keep the path with its query, which is where the empty id can be seen.
    auto const raw = service.raw_requests();
    EXPECT_TRUE(std::ranges::any_of(raw, [](auto const& request) {
        return request.path.find("backup.php?op=part&id=&i=0") != std::string::npos;
    }));
    // A fixed answer stays in force until it is cleared, and would break the uploads that follow.
    service.clear_answer("backup_begin");

    // An end answer without size or updated gives null for both.
    service.set_answer("backup_end", 200, R"({"ok":true})");
    auto const bare = post("/api/account/backup");
    ASSERT_EQ(bare.status, 200) << bare.body;
    auto const bare_answer = *json::parse(bare.body);
    EXPECT_TRUE(bare_answer["size"].is_null());
    EXPECT_TRUE(bare_answer["updated"].is_null());
    service.clear_answer("backup_end");

    EXPECT_EQ(node->request("DELETE", "/api/account/backup").body, R"({"ok":true})");
    EXPECT_EQ(post("/api/account/backup/restore").body, R"({"error":"no backup to restore"})");
    // The refused restore must leave the file as the last successful one wrote it.
    EXPECT_EQ(read_file(account_folder() / "agents" / "note.txt"), "before");

    // Without a token the download still goes, with "Bearer " and nothing after it (the blank at
    // the end of a header value is not kept by the reader).
    ASSERT_EQ(post("/api/account/backup").status, 200);
    // A copy was stored just before, so the refusal below comes from the missing token and not
    // from a missing backup. The secret is removed on disk while the node runs, and the next
    // request already goes without it.
    ASSERT_TRUE(config::update_secrets(account_folder(), [](config::Secrets& secrets) -> Result<> {
        secrets.erase("account_token");
        return {};
    }));
    EXPECT_EQ(post("/api/account/backup/restore").body, R"({"error":"no backup to restore"})");
    auto const sent = service.raw_requests();
    // Searched from the end because the earlier restores sent the same request with a token; only
    // the latest download was sent without one.
    auto const download = std::ranges::find_if(sent.rbegin(), sent.rend(),
        [](auto const& request) { return request.path.find("backup.php?op=get") != std::string::npos; });
    ASSERT_NE(download, sent.rend());
    EXPECT_EQ(download->header("authorization"), std::optional<std::string>("Bearer"));
}

TEST_F(BackupRoutes, TwoUploadsAtOnceStayApartAndWithoutAKeyNoneBegins)
{
    put(account_folder() / "agents" / "note.txt", "both");
    auto const begun = service.requests("backup_begin").size();
    // The async policy gives each upload its own thread. With the default policy they might be
    // deferred and run one after the other at get(), and the test would prove nothing about
    // overlap.
    auto first = std::async(std::launch::async, [&] { return post("/api/account/backup"); });
    auto second = std::async(std::launch::async, [&] { return post("/api/account/backup"); });
    for (auto* upload : {&first, &second}) {
        auto const answer = upload->get();
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ((*json::parse(answer.body))["ok"], json::Value(true));
    }
    EXPECT_EQ(service.requests("backup_begin").size(), begun + 2);
    // A set drops duplicates, so two entries mean the uploads ended under different ids; had they
    // shared one, it would hold a single entry.
    std::set<std::string> ended;
    for (auto const& end : service.requests("backup_end"))
        ended.insert(std::string((*json::parse(end.body))["id"].string()));
    EXPECT_EQ(ended.size(), 2U);

    ASSERT_TRUE(config::update_secrets(account_folder(), [](config::Secrets& secrets) -> Result<> {
        secrets.erase("backup_key");
        return {};
    }));
    auto const no_key = json::to_string(json::Object {{"error",
        "Sign in again to turn backups on (the backup key is made from your password at sign-in)."}});
    EXPECT_EQ(post("/api/account/backup").body, no_key);
    EXPECT_EQ(post("/api/account/backup/restore").body, no_key);
    // The count has not moved since the two uploads, so the missing key is noticed before the
    // service is asked to begin anything.
    EXPECT_EQ(service.requests("backup_begin").size(), begun + 2);
}

} // namespace

} // namespace backup_routes_test
} // namespace qlm::test_support
