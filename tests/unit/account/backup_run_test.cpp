/*
 * Takes whole backups of an account folder, restores them, and checks what is then on disk, in the
 * settings and in the database. The fixture signs an engine in to a fake account service and
 * plants known values; a test backs them up, changes them and restores, so the values show which
 * state won. Refused, damaged or oversized backups have to leave the changed state alone. Some
 * tests fork a child that restores and is killed on the way, then look at the folder as it was
 * left or as the next start leaves it. The last tests cover backups into a local folder and when a
 * backup is due.
 */
#include "tests/unit/account/fixture.hpp"

#include "core/account/backup.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/time.hpp"
#include "core/config/secrets.hpp"
#include "core/config/staged_restore.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/name_characters.hpp"
#include "tests/support/sparse_file.hpp"
#include "tests/unit/account/kill_points.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace qlm::account::test {
namespace {

namespace stdfs = std::filesystem;

// Random bytes do not compress, so an archive holding them stays at least as large as they are and
// a test can foresee how many upload parts it takes.
std::string random_bytes_of(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    crypto::random_bytes(bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Every file under the folder but the live database's and tmp/, with its bytes.
std::map<std::string, std::string> snapshot(stdfs::path const& folder)
{
    std::map<std::string, std::string> files;
    // The iterator does not enter folders reached through a link, so what lies behind such a link
    // is not part of the snapshot.
    for (auto const& entry : stdfs::recursive_directory_iterator(folder)) {
        auto const relative = entry.path().lexically_relative(folder).generic_string();
        // The tests look at the database through the store instead, since its bytes may differ
        // while its rows are the same. The prefix also covers files beside it whose names begin
        // with the database's name.
        if (!entry.is_regular_file() || relative.starts_with("tmp/") || relative.starts_with("koltrane.db"))
            continue;
        files[relative] = test_support::get(entry.path());
    }
    return files;
}

// This computer signed in with the account's backup key, its folder holding a memory, a chat file
// and a value in the database.
class BackupRunTest : public AccountTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the steps below need its paths and service, and
        // the store is used only once start() has made the engine.
        AccountTest::SetUp();
        start();
        sign_in_token("tok-me");
        // Two of these secrets part ways in a restore on another computer: api_key_account stays
        // that computer's own, while groq_api_key comes from the backup.
        ASSERT_TRUE(config::update_secrets(paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
            secrets["backup_key"] = encoding::hex_encode(backup);
            secrets["api_key_account"] = "key-of-desk";
            secrets["groq_api_key"] = "gsk-desk";
            return {};
        }));
        test_support::put(paths.account_dir / "team-memory.md", "remember the milk\n");
        test_support::put(paths.account_dir / "sessions/c1/files/a.txt", "a chat file");
        ASSERT_TRUE(store::kv_set(engine->store, "probe", "before"));
    }

    std::string kv(std::string_view key)
    {
        auto value = store::kv_get(engine->store, key);
        return value && *value ? **value : std::string("<none>");
    }

    // Touches a file at the top, a file deep in the folder and a database row, so a restore that
    // missed one of these places would show.
    void change_everything()
    {
        test_support::put(paths.account_dir / "team-memory.md", "changed\n");
        test_support::put(paths.account_dir / "sessions/c1/files/a.txt", "changed");
        ASSERT_TRUE(store::kv_set(engine->store, "probe", "after"));
    }

    // Initialised with the fixture object, so it is ready when SetUp writes it to the secrets.
    // Tests also seal and open files with it directly, and give it to a second computer of the
    // account.
    Key const backup = derive_key("pw", "acc-1", KeyPurpose::Backup);
};

TEST(BackupParts, ASealedSizeOfExactlyFourMiBIsOnePartAndOneByteMoreIsTwo)
{
    using Sizes = std::vector<std::uint64_t>;
    struct Case {
        std::uint64_t size;
        Sizes parts;
    };
    // A part holds at most 4,194,304 bytes and the last one carries the rest: 8,388,615 bytes make
    // two full parts and one of 7. Size 0 makes no part at all, not an empty one.
    Case const cases[] = {
        {0, {}},
        {1, {1}},
        {4'194'303, {4'194'303}},
        {4'194'304, {4'194'304}},
        {4'194'305, {4'194'304, 1}},
        {2 * 4'194'304, {4'194'304, 4'194'304}},
        {2 * 4'194'304 + 7, {4'194'304, 4'194'304, 7}},
    };
    for (auto const& [size, parts] : cases)
        EXPECT_EQ(upload_part_sizes(size), parts) << size;
}

TEST_F(BackupRunTest, AnUploadGoesInFourMiBPartsAndRestoresWhole)
{
    // Two full parts hold 8,388,608 bytes, so 9,000,000 bytes that do not compress run over into a
    // third part, which the rest of the folder does not come near to filling.
    test_support::put(paths.account_dir / "media/noise.bin", random_bytes_of(9'000'000));
    auto uploaded = upload_backup(*engine);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    auto const parts = service.requests("backup_part");
    ASSERT_EQ(parts.size(), 3U);
    EXPECT_EQ(parts[0].body.size(), UPLOAD_PART_BYTES);
    EXPECT_EQ(parts[1].body.size(), UPLOAD_PART_BYTES);
    // What the service put together from the parts, so its length gives the expected size of the
    // last one.
    auto const sealed = *service.backup();
    EXPECT_EQ(parts[2].body.size(), sealed.size() - 2 * UPLOAD_PART_BYTES);
    EXPECT_EQ(parts[0].token, "tok-me");
    // The number of parts and the sealed size are announced before the first part is sent, so both
    // have to match what follows.
    auto const begun = *json::parse(service.requests("backup_begin").front().body);
    EXPECT_EQ(begun["parts"].u64(), 3U);
    EXPECT_EQ(begun["size"].u64(), sealed.size());
    EXPECT_EQ((*uploaded)["size"].u64(), sealed.size());
    // The plain size is that of the archive before sealing, which cannot be below the 9,000,000
    // random bytes inside it.
    EXPECT_GT((*uploaded)["plain_size"].u64(), 9'000'000U);
    EXPECT_EQ(json::parse(service.requests("backup_end").front().body).value()["note"].string(), "v1.0.0 Desk");
    EXPECT_TRUE(engine::config_copy(*engine).account.last_backup.has_value());
    // The tmp folder may be absent or empty; either shows that the upload left no archive behind.
    EXPECT_FALSE(stdfs::exists(paths.account_dir / "tmp") && !stdfs::is_empty(paths.account_dir / "tmp"));

    // The noise differs in each run, so its expected bytes have to be taken from the folder before
    // the restore.
    auto const before = snapshot(paths.account_dir);
    change_everything();
    auto restored = restore_from_account(*engine);
    ASSERT_TRUE(restored) << restored.error().message();
    auto after = snapshot(paths.account_dir);
    EXPECT_EQ(after.at("team-memory.md"), "remember the milk\n");
    EXPECT_EQ(after.at("sessions/c1/files/a.txt"), "a chat file");
    EXPECT_EQ(after.at("media/noise.bin"), before.at("media/noise.bin"));
    // The open store reads the restored database.
    EXPECT_EQ(kv("probe"), "before");
    EXPECT_TRUE(store::check_database_file(paths.account_dir / "koltrane.db"));
}

TEST_F(BackupRunTest, ARefusedPartEndsTheUploadBeforeItsEnd)
{
    // Parts count from 0, so the very first one is refused. The upload then has to stop without
    // sending its end, and last_backup has to stay unset, or the schedule would take the failed
    // run for a backup.
    service.refuse_backup_part(0);
    auto refused = upload_backup(*engine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "backup upload failed on part 0: part too large");
    EXPECT_TRUE(service.requests("backup_end").empty());
    EXPECT_FALSE(engine::config_copy(*engine).account.last_backup.has_value());

    // Without an id the parts go with an empty one.
    service.refuse_backup_part(std::nullopt);
    // The service now answers the opening request with an object that has no id. The upload is not
    // stopped there; it fails on its first part, which the service cannot match to an upload.
    service.set_answer("backup_begin", 200, "{}");
    auto unnamed = upload_backup(*engine);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "backup upload failed on part 0: no such upload");
    bool empty_id = false;
    // The id and the part number travel in the query, so the paths of the raw requests are
    // searched.
    for (auto const& sent : service.raw_requests())
        empty_id = empty_id || sent.path.find("backup.php?op=part&id=&i=0") != std::string::npos;
    EXPECT_TRUE(empty_id);
}

TEST_F(BackupRunTest, ABackupThatDoesNotOpenWholeChangesNothing)
{
    // The noise makes the sealed file longer than one piece, so the cut made further down at the
    // end of the first piece really takes something away.
    test_support::put(paths.account_dir / "media/noise.bin", random_bytes_of(2'500'000));
    ASSERT_TRUE(upload_backup(*engine));
    auto const sealed = *service.backup();
    change_everything();
    // Taken after the changes: a failed restore has to leave these changed files, so a partly
    // applied backup would show as a difference.
    auto const before = snapshot(paths.account_dir);

    // A changed byte is reported as a wrong key, while a download that stops early has a message
    // of its own.
    service.set_backup_download(fakes::FakeAccountService::DownloadFault::OneByteChanged);
    auto flipped = restore_from_account(*engine);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error().message(), BACKUP_WRONG_KEY);
    service.set_backup_download(fakes::FakeAccountService::DownloadFault::Cut);
    auto cut = restore_from_account(*engine);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), BACKUP_CUT_SHORT);

    // Cut right after a piece: it opens, but its archive is not whole.
    auto const at_boundary = dir.path() / "cut.qlmbackup";
    test_support::put(at_boundary, sealed.substr(0, 5 + 16 + BACKUP_PIECE_BYTES + 16));
    auto boundary = restore_from_file(*engine, at_boundary.string());
    ASSERT_FALSE(boundary);
    EXPECT_NE(boundary.error().message().find("damaged or cut short"), std::string::npos)
        << boundary.error().message();

    auto const missing = restore_from_file(*engine, (dir.path() / "nothing-here").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The backup file could not be read: No such file or directory");
    test_support::put(dir.path() / "plain.txt", "QLMB2 and more");
    EXPECT_EQ(restore_from_file(*engine, (dir.path() / "plain.txt").string()).error().message(), NOT_A_BACKUP);

    service.set_backup(std::nullopt);
    EXPECT_EQ(restore_from_account(*engine).error().message(), "no backup to restore");

    // One comparison after the whole run of failures covers them together, as none of them may
    // leave a trace.
    EXPECT_EQ(snapshot(paths.account_dir), before);
    EXPECT_EQ(kv("probe"), "after");
    EXPECT_TRUE(store::check_database_file(paths.account_dir / "koltrane.db"));
}

TEST_F(BackupRunTest, AnotherComputersBackupKeepsThisComputersIdentity)
{
    ASSERT_TRUE(upload_backup(*engine));
    auto const sealed = *service.backup();

    // Computer B of the same account, with its own token, access key and place in the account.
    test_support::TempDir other;
    // Declared after the scratch folder and before the engine, so the engine handle goes out of
    // scope while its folder still exists.
    config::DataPaths b_paths {other.path() / "accounts" / "b", other.path()};
    // B gets its identity through its files alone, so they have to be in place before its engine
    // is created.
    test_support::put(b_paths.account_dir / "config.toml",
        fmt::format("[node]\nid = \"node-b\"\nname = \"Lab\"\n\n[account]\nservice_url = \"{}\"\nwrapped_key = "
                    "\"sealed-b\"\n",
            service.base_url()));
    // The backup key is the same as on the first computer, since without it B could not open the
    // file. The token and the access key differ, so the checks can tell whose survived.
    test_support::put(b_paths.account_dir / "secrets.toml",
        fmt::format("account_token = \"tok-b\"\nbackup_key = \"{}\"\napi_key_account = \"key-of-lab\"\n",
            encoding::hex_encode(backup)));
    auto b = *engine::create(b_paths);
    test_support::put(other.path() / "a.qlmbackup", sealed);
    auto restored = restore_from_file(*b, (other.path() / "a.qlmbackup").string());
    ASSERT_TRUE(restored) << restored.error().message();

    auto const settings = engine::config_copy(*b);
    EXPECT_EQ(settings.node.id, "node-b");
    EXPECT_EQ(settings.node.name, "Lab");
    EXPECT_EQ(settings.account.wrapped_key, "sealed-b");
    EXPECT_EQ(settings.account.service_url, service.base_url());
    auto const secrets = *config::load_secrets(b_paths.account_dir);
    EXPECT_EQ(secrets.at("account_token"), "tok-b");
    EXPECT_EQ(secrets.at("api_key_account"), "key-of-lab");
    // A secret that B never had comes over from the backup, while the two above, which name this
    // computer to the account, are kept.
    EXPECT_EQ(secrets.at("groq_api_key"), "gsk-desk");
    EXPECT_EQ(test_support::get(b_paths.account_dir / "team-memory.md"), "remember the milk\n");
    auto const probe = store::kv_get(b->store, "probe");
    ASSERT_TRUE(probe && *probe);
    EXPECT_EQ(**probe, "before");
}

TEST_F(BackupRunTest, MembersThatWouldLandOutsideTheFolderAreSkipped)
{
    auto const outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    // The link makes "out/evil" look like a path inside the folder while a write through it would
    // land outside. Checking the name's text alone would not catch it.
    stdfs::create_directory_symlink(outside, paths.account_dir / "out");
    auto const archive = dir.path() / "crafted.tar.gz";
    // TarInfo takes names as they are given, so the archive can hold paths that ordinary packing
    // would tidy. They climb out at once ("../x"), climb out after going in ("sub/../../y"), start
    // at the root or carry a drive letter. Two plain names in the mix have to arrive.
    test_support::put(dir.path() / "craft.py",
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
        "    for name in ['../x', '/x', 'C:/x', 'out/evil', 'sub/../../y', 'ok.txt', 'deep/er/z.txt']:\n"
        "        data = ('member ' + name).encode()\n"
        "        info = tarfile.TarInfo(name)\n"
        "        info.size = len(data)\n"
        "        t.addfile(info, io.BytesIO(data))\n"
        "    link = tarfile.TarInfo('link')\n"
        "    link.type = tarfile.SYMTYPE\n"
        "    link.linkname = '/etc/passwd'\n"
        "    t.addfile(link)\n");
    // The script's exit status is checked because an archive that was never written would make the
    // test fail later for an unrelated reason.
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}'", (dir.path() / "craft.py").string(),
                              archive.string())
                              .c_str()),
        0);
    auto restored = restore_backup(*engine, archive);
    // Skipped members do not turn the restore into a failure, so one odd name does not cost the
    // user the rest of the backup.
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(test_support::get(paths.account_dir / "ok.txt"), "member ok.txt");
    EXPECT_EQ(test_support::get(paths.account_dir / "deep/er/z.txt"), "member deep/er/z.txt");
    EXPECT_TRUE(stdfs::is_empty(outside));
    // A skipped member must not turn up inside the folder under a tidied name either, as "../x"
    // would if its leading dots were merely dropped.
    for (auto const* never : {"x", "C:", "y", "link"})
        EXPECT_FALSE(stdfs::exists(paths.account_dir / never)) << never;
    EXPECT_FALSE(stdfs::exists(dir.path() / "x"));
    EXPECT_FALSE(stdfs::exists(paths.account_dir.parent_path() / "y"));
}

// A member whose name holds a hidden character is left out as one that leads out is, in a file's
// name or a folder's on the way, and the rest of the backup comes back.
TEST_F(BackupRunTest, MembersWithHiddenCharactersInTheirNamesAreLeftOut)
{
    std::vector<std::string> names;
    // Each character is tried in the middle of a folder's name, in a file's name and at the end of
    // a folder's name, so a check of the last part of a path alone would not pass.
    for (auto const& c : test_support::forbidden_name_characters()) {
        names.push_back("agents/a" + c.raw + "b/agent.toml");
        names.push_back("sessions/c1/files/x" + c.raw + "txt.exe");
        names.push_back("skills/s" + c.raw + "/SKILL.md");
    }
    // These neighbouring characters are allowed and have to come through, which would fail if the
    // ban were drawn too wide.
    for (auto const& c : test_support::allowed_name_neighbours())
        names.push_back("sessions/c1/files/n" + c.raw + "b.txt");
    names.push_back("ok.txt");
    // The names reach the script as a JSON file, so their unusual characters pass through neither
    // the shell's quoting nor the script's text.
    json::Array listed;
    for (auto const& name : names)
        listed.push_back(json::Value(name));
    test_support::put(dir.path() / "names.json", json::to_string(json::Value(std::move(listed))));
    auto const archive = dir.path() / "crafted.tar.gz";
    test_support::put(dir.path() / "craft.py",
        "import io, json, sys, tarfile\n"
        "names = json.load(open(sys.argv[2], encoding='utf-8'))\n"
        "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT, encoding='utf-8') as t:\n"
        "    for name in names:\n"
        "        data = b'name = \"x\"\\n'\n"
        "        info = tarfile.TarInfo(name)\n"
        "        info.size = len(data)\n"
        "        t.addfile(info, io.BytesIO(data))\n");
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}' '{}'", (dir.path() / "craft.py").string(),
                  archive.string(), (dir.path() / "names.json").string())
                              .c_str()),
        0);
    // The archive check still reports the forbidden names, in the archive's order; it is the
    // restore that leaves them out. This also proves that the script stored them unchanged,
    // without which their absence later would mean nothing.
    ASSERT_EQ(QLM_MUST(check_backup_archive(archive)), names);

    auto restored = restore_backup(*engine, archive);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(test_support::get(paths.account_dir / "ok.txt"), "name = \"x\"\n");
    for (auto const& c : test_support::allowed_name_neighbours())
        EXPECT_TRUE(stdfs::exists(paths.account_dir / ("sessions/c1/files/n" + c.raw + "b.txt"))) << c.label;
    // Walks the whole folder instead of looking up the expected paths, so a forbidden character is
    // found wherever it landed.
    for (auto const& entry : stdfs::recursive_directory_iterator(paths.account_dir))
        EXPECT_FALSE(fs::has_forbidden_name_character(entry.path().filename().native())) << entry.path();
}

// A restore killed at any moment leaves a database that passes its check and holds either the
// backup's rows or its own, never a mix. The child restores on an Engine of its own on the same
// folder; the parent kills it at a different moment in each round.
TEST_F(BackupRunTest, ARestoreKilledMidWayLeavesASoundDatabase)
{
    // 4000 rows of 4096 bytes come to about 16 MB, which gives the restore enough work for kills
    // at different moments to meet it at different points.
    std::string const row(4096, 'r');
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(store::kv_set(engine->store, fmt::format("row.{}", i), row));
    auto const archive = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive));
    // From here the live rows differ from the archived ones in the probe and in each numbered row,
    // so one look at a row tells which side it came from.
    ASSERT_TRUE(store::kv_set(engine->store, "probe", "after"));
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(store::kv_set(engine->store, fmt::format("row.{}", i), "changed"));

    // The delays are 0, 15, 60, 135, 240 and 375 milliseconds. Rounds are not reset: after one
    // that finished its restore, the next starts from the backup's rows, and the check below
    // accepts that too.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            // A fork copies just the calling thread, so the child makes its own engine instead of
            // using the parent's, whose other threads would be missing.
            auto own = engine::create(paths);
            char const started = '1';
            // A byte that cannot be written ends the parent's wait all the same when the pipe closes.
            (void)!::write(pipe_ends[1], &started, 1);
            // The child is killed part-way through; its outcome is never looked at.
            if (own)
                (void)restore_backup(**own, archive);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        // The parent's own writing end is closed by now. If it were still open, a child that died
        // without writing would leave this read waiting for ever.
        char started = 0;
        // Returns once the child has started or has closed the pipe; either way the round goes on.
        (void)!::read(pipe_ends[0], &started, 1);
        ::close(pipe_ends[0]);
        // Not a wait for anything: each round kills at another point of the restore.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * round * 15));
        ::kill(child, SIGKILL);
        // Collecting the child makes sure that it is gone, with no write still under way, before
        // the database is checked.
        int status = 0;
        ::waitpid(child, &status, 0);

        ASSERT_TRUE(store::check_database_file(paths.account_dir / "koltrane.db"));
        // The probe and the first and last numbered row stand for the whole: a copy that stopped
        // part-way would leave them on different sides.
        auto const probe = kv("probe");
        auto const first = kv("row.0");
        auto const last = kv("row.3999");
        EXPECT_TRUE((probe == "before" && first == row && last == row)
            || (probe == "after" && first == "changed" && last == "changed"))
            << probe << " " << first.substr(0, 8) << " " << last.substr(0, 8);
    }
}

// The node keeps writing while a backup is restored: a chat being answered stores rows all along.
// The restored database is whole and the store goes on serving.
TEST_F(BackupRunTest, ARestoreWhileTheStoreKeepsWritingLeavesItWhole)
{
    auto const archive = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive));
    ASSERT_TRUE(store::kv_set(engine->store, "probe", "after"));
    std::atomic<bool> stop {false};
    std::atomic<int> written {0};
    std::jthread writer([&] {
        for (int i = 0; !stop; ++i) {
            // A write that fails while the database is being replaced is not held against the
            // store; it is just not counted.
            if (store::kv_set(engine->store, fmt::format("turn.{}", i), "a piece of the reply"))
                ++written;
        }
    });
    // The restore starts only after ten writes have gone through, so it surely meets a writer that
    // is already at work.
    while (written < 10)
        std::this_thread::yield();
    auto restored = restore_backup(*engine, archive);
    // Ten further successful writes are awaited after the restore returns, which shows that the
    // open store takes writes again. A store left unusable would keep this loop from ending.
    auto const during = written.load();
    while (written < during + 10)
        std::this_thread::yield();
    // The writer is stopped before the first assertion on the restore. A failed ASSERT returns
    // from the test, and the jthread's destructor would then join a loop that watches this flag
    // and not the thread's stop token.
    stop = true;
    writer.join();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(kv("probe"), "before");
    EXPECT_TRUE(store::check_database_file(paths.account_dir / "koltrane.db"));
    EXPECT_TRUE(store::kv_set(engine->store, "after.restore", "kept"));
    EXPECT_EQ(kv("after.restore"), "kept");
}

// A backup holding the memory, a chat's file and the database, and then a member larger than
// the room left on the disk: the refusal leaves every file and the database as they were, and no
// trace of the restore.
TEST_F(BackupRunTest, ARestoreThatRunsOutOfRoomLeavesEverythingAsItWas)
{
    constexpr std::uint64_t ROOM = 1 << 20;
    // The film is 8 MiB of a sparse file, which reads as zeros and compresses to very little. The
    // archive and the sealed file therefore stay small, and the 1 MiB limit is met by the film
    // when it is unpacked.
    test_support::sparse_file(paths.account_dir / "media/film.bin", 8 * ROOM);
    auto const plain = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, plain));
    auto const sealed = dir.path() / "backup.qlmbackup";
    ASSERT_TRUE(seal_backup_file(backup, plain, sealed));
    // With the film gone from the live folder, the backup's member is what goes past the limit,
    // not a file the folder already holds.
    stdfs::remove(paths.account_dir / "media/film.bin");
    change_everything();
    auto const before = snapshot(paths.account_dir);

    {
        // A limit on the size of a file takes the place of a full disk. It ends with this block,
        // so the checks that follow can open the database and read files without it.
        test_support::FileSizeLimit const full(ROOM);
        auto const refused = restore_from_file(*engine, sealed.string());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("File too large"), std::string::npos)
            << refused.error().message();
    }
    EXPECT_EQ(snapshot(paths.account_dir), before);
    EXPECT_EQ(kv("probe"), "after");
    EXPECT_TRUE(store::check_database_file(paths.account_dir / "koltrane.db"));
    // The account's folder is alone in its parent, so no half-built folder was left next to it.
    EXPECT_EQ(test_support::names_in(paths.account_dir.parent_path()), (std::set<std::string> {"a"}));
    EXPECT_EQ(test_support::names_in(paths.account_dir / "tmp"), (std::set<std::string> {}));
}

// The node writes into the account folder while the restored one is being built: the files it made,
// replaced and removed meanwhile are so after the restore, and where the backup holds the file the
// backup's wins.
TEST_F(BackupRunTest, WhatTheNodeWritesWhileARestoreIsBuiltStays)
{
    auto const archive = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive));
    auto const notes = paths.account_dir / "agents/helper/notes";
    // Written after the archive was made, so the backup knows neither file and the restore has to
    // take them from the live folder.
    test_support::put(notes / "replaced.md", "first");
    test_support::put(notes / "removed.md", "to go");
    bool written = false;
    // The hook acts at the rename that brings in the folder named as the incoming one, the point
    // where the restored folder has been built but the live one may have moved on.
    before_rename_into(config::restore_folders(paths).incoming.filename().string(), [&] {
        test_support::put(notes / "made.md", "made meanwhile");
        test_support::put(paths.account_dir / "later/deep/made.md", "in a new folder");
        // The file is replaced by renaming another over it, as careful writers do, so it is a
        // different file under the same name and not the old one with new content.
        test_support::put(notes / "replaced.md.new", "second");
        stdfs::rename(notes / "replaced.md.new", notes / "replaced.md");
        stdfs::remove(notes / "removed.md");
        // The backup holds this file too, so this late change is the one that has to lose.
        test_support::put(paths.account_dir / "team-memory.md", "written meanwhile");
        written = true;
    });

    auto const restored = restore_backup(*engine, archive);
    // Cleared before the assertions, because the hook refers to locals of this test and must not
    // outlive them if one of the assertions returns early.
    before_rename_into({}, {});
    ASSERT_TRUE(restored) << restored.error().full_text();
    // Without this a hook that never ran would be hard to tell from a restore that lost the late
    // changes.
    ASSERT_TRUE(written);
    EXPECT_EQ(test_support::get(notes / "made.md"), "made meanwhile");
    EXPECT_EQ(test_support::get(paths.account_dir / "later/deep/made.md"), "in a new folder");
    EXPECT_EQ(test_support::get(notes / "replaced.md"), "second");
    EXPECT_FALSE(stdfs::exists(notes / "removed.md"));
    EXPECT_EQ(test_support::get(paths.account_dir / "team-memory.md"), "remember the milk\n");
    EXPECT_EQ(kv("probe"), "before");
}

// An account folder that is a link to another place: the restore takes the place of the folder it
// leads to, and the link stays.
TEST_F(BackupRunTest, ALinkedAccountFolderIsRestoredWhereItLeads)
{
    auto const archive = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive));
    change_everything();
    // The engine is let go before its folder moves, and a new one is made through the link
    // afterwards.
    engine.reset();
    auto const elsewhere = dir.path() / "disk" / "a";
    stdfs::create_directories(elsewhere.parent_path());
    stdfs::rename(paths.account_dir, elsewhere);
    // A relative link is resolved from the folder that holds it, not from the working directory,
    // so a restore that read its text and used it as it stands would go to the wrong place.
    stdfs::create_directory_symlink("../disk/a", paths.account_dir);
    auto made = engine::create(paths);
    ASSERT_TRUE(made) << made.error().full_text();
    engine = *made;

    auto const restored = restore_backup(*engine, archive);
    ASSERT_TRUE(restored) << restored.error().full_text();
    EXPECT_TRUE(stdfs::is_symlink(paths.account_dir));
    EXPECT_EQ(test_support::get(elsewhere / "team-memory.md"), "remember the milk\n");
    EXPECT_EQ(test_support::get(elsewhere / "sessions/c1/files/a.txt"), "a chat file");
    EXPECT_EQ(kv("probe"), "before");
    // Neither the folder of the real account nor the folder of the link may keep leftovers, as the
    // restored folder could have been built in either.
    EXPECT_EQ(test_support::names_in(elsewhere.parent_path()), (std::set<std::string> {"a"}));
    EXPECT_EQ(test_support::names_in(paths.account_dir.parent_path()), (std::set<std::string> {"a"}));
}

// Adds nothing but a suite name of its own, under which the long kill test can be picked out or
// left out.
class SlowRestoreTest : public BackupRunTest { };

// A restore killed before any one of its changes to the disk, on a file system that swaps two
// folders in one step and on one that cannot: after the next start the account folder is the old
// one or the restored one, each file and the database with it, never a mix, and nothing of the
// restore is left.
TEST_F(SlowRestoreTest, AKillAtAnyStepLeavesTheOldFolderOrTheRestoredOneAfterTheStart)
{
    for (int i = 0; i < 8; ++i)
        test_support::put(paths.account_dir / fmt::format("agents/helper/notes/{}.md", i), "before");
    ASSERT_TRUE(store::kv_set(engine->store, "row", "before"));
    auto const archive = dir.path() / "backup.tar.gz";
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive));
    change_everything();
    for (int i = 0; i < 8; ++i)
        test_support::put(paths.account_dir / fmt::format("agents/helper/notes/{}.md", i), "changed");
    // This file is newer than the archive, so a restore keeps it. It has to be there in the old
    // and in the restored state alike.
    test_support::put(paths.account_dir / "agents/helper/notes/only-here.md", "kept by both");
    ASSERT_TRUE(store::kv_set(engine->store, "row", "changed"));
    ASSERT_TRUE(config::update_secrets(paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets["groq_api_key"] = "gsk-changed";
        return {};
    }));
    // The start below finds the folder through the current account, so the choice has to be on
    // disk before the first start.
    ASSERT_TRUE(config::set_current_account(paths, "a"));
    // The engine is released before the folder is copied, so the copy is not taken while the store
    // is in use, and the children are forked without it.
    engine.reset();
    auto const pristine = dir.path() / "pristine";
    stdfs::copy(
        paths.account_dir, pristine, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);

    auto const folders = config::restore_folders(paths);
    // What a start finds, as one value to compare. A mix, such as restored files with the old
    // database, equals neither of the two reference states.
    struct State {
        std::map<std::string, std::string> files;
        std::string probe;
        std::string row;
        bool operator==(State const&) const = default;
    };
    // The next start, then what it finds.
    auto const started = [&]() -> State {
        // Resolving the data folder is the part of a start that settles an interrupted restore. It
        // therefore comes before anything here opens the database or reads the files.
        config::DataDirSources sources;
        sources.zk_data_dir = dir.path();
        auto const found = config::resolve_data_dir(sources);
        // ASSERT macros work only in functions that return nothing, so failures are added by hand.
        // The empty state returned then matches neither reference, which ends the test.
        if (!found) {
            ADD_FAILURE() << found.error().full_text();
            return {};
        }
        EXPECT_EQ(found->account_dir, paths.account_dir);
        // The status of the path itself is asked for, so a link that leads nowhere still counts as
        // something left behind.
        for (auto const& left :
            {folders.incoming, folders.outgoing, folders.decided, config::incoming_mark(paths.account_dir)})
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(left))) << left;
        EXPECT_TRUE(store::check_database_file(config::database_path(paths)));
        auto const opened = store::open(config::database_path(paths), "node-me");
        if (!opened) {
            ADD_FAILURE() << opened.error().full_text();
            return {};
        }
        auto const value = [&](std::string_view key) {
            auto const got = store::kv_get(*opened, key);
            return got && *got ? **got : std::string("<none>");
        };
        return State {snapshot(paths.account_dir), value("probe"), value("row")};
    };
    // Clears what the last kill left as well as the folder, since a leftover would change where
    // the next restore begins.
    auto const as_it_was = [&] {
        for (auto const& left : {paths.account_dir, folders.incoming, folders.outgoing, folders.decided})
            stdfs::remove_all(left);
        stdfs::copy(
            pristine, paths.account_dir, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    };
    // The folder as it was, then a child that restores it and is killed before its `step`th change
    // (never for 0). Whether it was killed.
    auto const restore_killed_at = [&](long step) {
        as_it_was();
        pid_t const child = ::fork();
        if (child == 0) {
            // The engine is made before the counting is switched on, so the steps number the
            // changes of the restore and not those of opening the folder.
            auto own = engine::create(paths);
            if (!own)
                ::_exit(2);
            kill_at_change(step);
            ::_exit(restore_backup(**own, archive) ? 0 : 3);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        // True means that the restore still had a change at this step; false, that it finished
        // first. Any other end, such as the exit codes 2 and 3 above, fails the test.
        bool const killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        return killed;
    };

    as_it_was();
    // Even the untouched folder goes through a start, so that anything a start itself writes is in
    // both reference states and not taken for a difference.
    auto const old = started();
    ASSERT_EQ(old.probe, "after");
    // Step 0 never kills, so this restore runs to its end and gives the second reference state.
    ASSERT_FALSE(restore_killed_at(0));
    auto const restored = started();
    ASSERT_EQ(restored.probe, "before");
    ASSERT_EQ(restored.files.at("agents/helper/notes/0.md"), "before");
    ASSERT_EQ(restored.files.at("agents/helper/notes/only-here.md"), "kept by both");

    // Up to the decision to put the restored folder in place both file systems take the same
    // steps: the second starts just before the first step whose kill left the restored folder.
    long first_restored = 0;
    for (bool const one_step : {true, false}) {
        SCOPED_TRACE(one_step ? "swapped in one step" : "moved in two");
        // Sets for this round whether folders can be swapped in one step, and has to be in place
        // before the child is forked so that the child inherits it.
        DiskForKills const disk(one_step);
        int olds = 0;
        int news = 0;
        // The first sweep starts at 1. If its kill before change 12 was the first to give the
        // restored folder, the second starts at 11, the last step that still gave the old one. The
        // sweep ends when a restore makes fewer changes than the step asks for.
        for (long step = std::max(1L, first_restored - 1); restore_killed_at(step); ++step) {
            SCOPED_TRACE(fmt::format("killed before change {}", step));
            auto const after = started();
            ASSERT_TRUE(after == old || after == restored)
                << "probe " << after.probe << ", row " << after.row << ", files "
                << testing::PrintToString(after.files);
            // The condition picks the counter itself, so one of the two goes up by one.
            ++(after == old ? olds : news);
            // Set once, in the first sweep; the second one uses it as its starting point and
            // leaves it alone.
            if (after == restored && first_restored == 0)
                first_restored = step;
        }
        // The child that ended the sweep was not killed, so the folder it left has to be the fully
        // restored one.
        EXPECT_EQ(started(), restored);
        // Kills came both before the point of no return and after it.
        EXPECT_GT(olds, 0);
        EXPECT_GT(news, 0);
    }
}

class FolderBackupTest : public BackupRunTest {
protected:
    void SetUp() override
    {
        // The base comes first. Trimmed backups go to the trash under XDG_DATA_HOME, which is
        // pointed into the scratch folder so that a test neither fills nor reads the user's own.
        BackupRunTest::SetUp();
        ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_DATA_HOME");
        // The variable belongs to the whole process, so it is removed again before the next test
        // runs.
        BackupRunTest::TearDown();
    }

    // Changes the settings that the running engine holds, so the next backup run sees them without
    // a new start.
    void set_local(std::string const& folder, std::uint32_t keep)
    {
        auto settings = engine->config.write();
        settings->account.local_backup.folder = folder;
        settings->account.local_backup.keep = keep;
    }

    std::set<std::string> names_in(stdfs::path const& folder) const
    {
        std::set<std::string> names;
        // A folder that does not exist counts as empty, which lets a test check that no backup was
        // made before the folder was ever created.
        if (stdfs::exists(folder)) {
            for (auto const& entry : stdfs::directory_iterator(folder))
                names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The name alone is set here. The schedule test relies on the backup run to create the folder.
    stdfs::path const folder = dir.path() / "Backups";
};

TEST_F(FolderBackupTest, TrimmingKeepsTheNewestOfThisAccountAndNothingElseGoes)
{
    std::vector<std::string> const ours = {"quillmere-a-2026-01-01_10-00.qlmbackup",
        "quillmere-a-2026-01-02_10-00.qlmbackup", "quillmere-a-2026-01-03_10-00.qlmbackup",
        "quillmere-a-2026-01-04_10-00.qlmbackup", "quillmere-a-2026-01-05_10-00.qlmbackup"};
    // Near misses of this account's names: another account whose name begins the same, an
    // unfinished file, one without a date and an unrelated file. None may be trimmed or counted
    // among the three to keep.
    std::vector<std::string> const theirs = {"quillmere-a-2-2026-01-01_10-00.qlmbackup",
        "quillmere-a-2026-01-06_10-00.qlmbackup.part", "quillmere-a-x.qlmbackup", "notes.txt"};
    for (std::size_t i = 0; i < ours.size(); ++i) {
        test_support::put(folder / ours[i], "old");
        // The first is 100 hours old and the fifth 96, so the order by time agrees with the order
        // of the dates in the names.
        stdfs::last_write_time(folder / ours[i], stdfs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    for (auto const& name : theirs)
        test_support::put(folder / name, "not ours");
    set_local(folder.string(), 3);
    auto made = run_local_backup(*engine);
    ASSERT_TRUE(made) << made.error().message();
    auto const file = std::string((*made)["file"].string());
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_EQ((*made)["size"].u64(), stdfs::file_size(file));
    auto const names = names_in(folder);
    std::set<std::string> expected(theirs.begin(), theirs.end());
    // Five old backups and the new one make six. Keeping three leaves the new one and the two
    // youngest old ones.
    expected.insert({ours[3], ours[4], stdfs::path(file).filename().string()});
    EXPECT_EQ(names, expected);
    // Trimmed files are moved to the trash, not deleted, so the three oldest have to be found
    // there by their names.
    EXPECT_EQ(names_in(dir.path() / "xdg/Trash/files"), (std::set<std::string> {ours[0], ours[1], ours[2]}));
    EXPECT_TRUE(engine::config_copy(*engine).account.local_backup.last_run.has_value());
    // The written file opens to this folder's archive.
    TempFile const plain(paths.account_dir, "check.tar.gz");
    ASSERT_TRUE(open_backup_file(backup, file, plain.path()));
    auto const members = *check_backup_archive(plain.path());
    EXPECT_NE(std::ranges::find(members, "team-memory.md"), members.end());

    // keep 0 keeps one.
    set_local(folder.string(), 0);
    ASSERT_TRUE(run_local_backup(*engine));
    std::size_t left = 0;
    for (auto const& name : names_in(folder))
        left += name.starts_with("quillmere-a-2026") && name.ends_with(".qlmbackup");
    EXPECT_EQ(left, 1U);
}

TEST_F(FolderBackupTest, TheScheduleWaitsItsIntervalAndKeepsAFailure)
{
    EXPECT_EQ(run_local_backup(*engine).error().message(), CHOOSE_A_FOLDER);
    // A folder name of blanks counts as none chosen, so it gets the same message as no name at
    // all.
    set_local("   ", 5);
    EXPECT_EQ(run_local_backup(*engine).error().message(), CHOOSE_A_FOLDER);

    set_local(folder.string(), 5);
    auto const stamp = [](std::int64_t seconds) {
        return time::format_rfc3339(time::TimePoint(std::chrono::seconds(seconds)));
    };
    {
        // One minute is asked for, but the interval is held to at least five: 4 minutes 59 seconds
        // after the last run nothing is due. The block lets go of the settings before the tick
        // needs them.
        auto settings = engine->config.write();
        settings->account.local_backup.enabled = true;
        settings->account.local_backup.every_minutes = 1;
        settings->account.local_backup.last_run = stamp(unix_now() - 4 * 60 - 59);
    }
    local_backup_tick(engine);
    EXPECT_TRUE(names_in(folder).empty()) << "under 5 minutes";
    {
        // At exactly five minutes the run is due, so the limit itself belongs to the due side.
        auto settings = engine->config.write();
        settings->account.local_backup.last_run = stamp(unix_now() - 5 * 60);
    }
    local_backup_tick(engine);
    EXPECT_EQ(names_in(folder).size(), 1U);

    // A folder that cannot be made: the error is kept and the run counts.
    test_support::put(dir.path() / "a-file", "x");
    {
        // The path leads through a regular file, so no folder can be made there. A last run that
        // cannot be read as a time counts as due; otherwise this tick would do nothing and no
        // error would appear.
        auto settings = engine->config.write();
        settings->account.local_backup.folder = (dir.path() / "a-file" / "sub").string();
        settings->account.local_backup.last_run = "not a time";
    }
    local_backup_tick(engine);
    // The tick returns no result, so a failure shows through last_error. The last run moves on
    // even so, which makes the next try wait its interval instead of coming with each tick.
    auto const after = engine::config_copy(*engine).account.local_backup;
    ASSERT_TRUE(after.last_error);
    EXPECT_TRUE(after.last_error->starts_with("The backup folder cannot be made or opened: "));
    EXPECT_EQ(after.last_run, stamp(unix_now()));
}

TEST(CloudBackupDecision, DueWhenOnAndADayOldOrUnreadable)
{
    // Read once for the whole table. The time that passes before a case is checked makes the
    // stamps a little older, which leaves the 24-hour case due and the 23-hour case far from it.
    auto const now = unix_now();
    auto const at = [](std::int64_t seconds) {
        return std::optional(time::format_rfc3339(time::TimePoint(std::chrono::seconds(seconds))));
    };
    struct Case {
        char const* name;
        bool on;
        std::optional<std::string> last;
        bool due;
    };
    // The limit of 24 hours is itself due. A stamp in the future is not, while a missing or
    // unreadable one is, so a damaged setting leads to a backup and not to none. With backups off,
    // even a missing stamp does not count.
    Case const cases[] = {
        {"23 hours", true, at(now - 23 * 3600), false},
        {"24 hours", true, at(now - 24 * 3600), true},
        {"never", true, std::nullopt, true},
        {"unreadable", true, "yesterday", true},
        {"in the future", true, at(now + 3600), false},
        {"off", false, std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        config::AccountConfig account;
        account.backup = c.on;
        account.last_backup = c.last;
        EXPECT_EQ(cloud_backup_due(account), c.due);
    }
}

} // namespace
} // namespace qlm::account::test
