/*
 * Checks that an account folder can be packed into a gzipped tar, sealed in pieces under a key and
 * brought back unchanged, and that damaged or foreign input is refused. The format tests work on
 * strings in memory and on the rules that choose paths. The archive tests share a fixture that
 * fills an account folder on disk, builds archives through the engine and reads them back. Some
 * results are compared with outside tools, the system's tar and Python, so that a mistake made the
 * same way in writing and reading would still show.
 */
#include "tests/unit/account/fixture.hpp"

#include "core/account/backup.hpp"
#include "core/store/store.hpp"
#include "core/base/encoding.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qlm::account::test {
namespace {

namespace stdfs = std::filesystem;

Key filled_key(char seed)
{
    Key key {};
    key.fill(static_cast<std::uint8_t>(seed));
    return key;
}

// The low byte of i * 131 takes 256 different values before it repeats, and i >> 9 alters the run
// every 512 bytes: index 0 gives 0x00, index 1 gives 0x83 and index 512 gives 0x01. The content is
// the same on each run, so results can be compared byte for byte.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

// Walks a sealed file by its piece headers alone, without a key. After the five bytes of the
// magic, a piece is a 4-byte length, a 12-byte nonce and then that many sealed bytes, so one step
// is 16 + length. Fewer than 16 bytes cannot hold a header and end the walk.
std::vector<std::uint32_t> piece_lengths(std::string_view file)
{
    std::vector<std::uint32_t> lengths;
    std::size_t at = 5;
    while (at + 16 <= file.size()) {
        // The length is stored lowest byte first, so the loop starts at the highest: 10 00 10 00
        // in the file reads as 0x00100010, which is 1,048,592.
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
        lengths.push_back(length);
        at += 16 + length;
    }
    return lengths;
}

// What a program prints, and whether it ended well.
std::pair<int, std::string> run_program(std::string const& command)
{
    std::string out;
    // The command goes through the shell, which is why callers put their paths in quotes. Only
    // standard output comes back through the pipe.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    char buffer[4096];
    while (auto const got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    // pclose waits for the program and gives its wait status, not the bare exit code, so callers
    // only compare it with 0.
    return {::pclose(pipe), out};
}

TEST(BackupFormat, SealedFilesOpenAndRefuseWhatIsNotTheirs)
{
    auto const key = filled_key(7);
    auto const plain = patterned(2'500'000);
    auto const sealed = *seal_backup(key, plain);
    // Three pieces for 2,500,000 bytes: 5 bytes of magic, 3 * 16 of headers and 3 * 16 of tags add
    // 101. Two pieces hold 1,048,576 bytes and the last the remaining 402,848; the stored lengths
    // count the 16-byte tag as well.
    EXPECT_EQ(sealed.size(), 2'500'101U);
    EXPECT_EQ(sealed.substr(0, 5), "QLMB1");
    EXPECT_EQ(piece_lengths(sealed), (std::vector<std::uint32_t> {1'048'592, 1'048'592, 402'864}));
    EXPECT_EQ(*open_backup(key, sealed), plain);
    // Fresh nonces: the same content never seals the same way twice.
    EXPECT_NE(*seal_backup(key, plain), sealed);
    // Empty content has no piece at all, and content of exactly one piece gets no empty piece
    // after it.
    EXPECT_EQ(*seal_backup(key, ""), "QLMB1");
    EXPECT_EQ(seal_backup(key, patterned(BACKUP_PIECE_BYTES))->size(), 5 + 16 + BACKUP_PIECE_BYTES + 16);

    // By its header this piece is complete: length 5, a 12-byte nonce and 5 bytes. It is not cut
    // short, but it cannot hold a 16-byte tag, so it is reported as a wrong key. The explicit
    // count of 4 keeps the zero bytes, at which a plain C string would end.
    std::string short_piece = "QLMB1";
    short_piece += std::string("\x05\0\0\0", 4) + std::string(12, 'n') + std::string(5, 's');
    // Byte 1,250,050 lies among the sealed bytes of the second piece, past its header, so the
    // damage is found by the tag and not by a length.
    auto flipped = sealed;
    flipped[sealed.size() / 2] ^= 1;
    struct Case {
        char const* name;
        std::string file;
        Key key;
        // An empty string means a file that opens to nothing; nullopt means a file that must be
        // refused with the text in error.
        std::optional<std::string> opens;
        char const* error;
    };
    // Fewer than 16 bytes at the end are passed over, but a whole header whose length runs past
    // the end means a cut file: one byte short, the last header asks for 402,864 bytes and finds
    // 402,863. Another key and a changed byte share one message, since a failed tag cannot tell
    // them apart.
    Case const cases[] = {
        {"the magic alone", "QLMB1", key, "", nullptr},
        {"15 trailing bytes", "QLMB1" + std::string(15, 'x'), key, "", nullptr},
        {"15 bytes after the last piece", sealed + std::string(15, '\0'), key, plain, nullptr},
        {"QLMB2", "QLMB2" + sealed.substr(5), key, std::nullopt, NOT_A_BACKUP},
        {"4 bytes", "QLMB", key, std::nullopt, NOT_A_BACKUP},
        {"the last piece a byte short", sealed.substr(0, sealed.size() - 1), key, std::nullopt, BACKUP_CUT_SHORT},
        {"another key", sealed, filled_key(8), std::nullopt, BACKUP_WRONG_KEY},
        {"a piece shorter than its tag", short_piece, key, std::nullopt, BACKUP_WRONG_KEY},
        {"one byte changed", flipped, key, std::nullopt, BACKUP_WRONG_KEY},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_backup(c.key, c.file);
        if (c.opens) {
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(*opened, *c.opens);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(), c.error);
        }
    }
}

TEST(BackupFormat, PartsChooseByTheFirstComponentOnly)
{
    std::vector<std::string> const memory {"memory"};
    std::vector<std::string> const photos {"photos"};
    std::vector<std::string> const none;
    struct Case {
        std::vector<std::string> const& include;
        char const* path;
        bool included;
        bool excluded;
    };
    // The two answers are independent, and a file must be included and not excluded to be
    // archived. An empty list includes models/x.gguf, yet the file stays out.
    // agents/a/models/x.bin is kept because models is not its first component. koltrane.db counts
    // as excluded here, although a full archive holds it as its first member.
    Case const cases[] = {
        {none, "sessions/c/x.json", true, false},
        {memory, "team-memory.md", true, false},
        {memory, "trash/a.txt", true, false},
        {memory, "training/datasets/d.jsonl", true, false},
        {memory, "koltrane.db", false, true},
        {memory, "sessions/c/x.json", false, false},
        {memory, "agents/ada/agent.toml", false, false},
        {memory, "config.toml", false, false},
        {photos, "trash/a.txt", true, false},
        {photos, "team-memory.md", false, false},
        {none, "agents/a/models/x.bin", true, false},
        {none, "models/x.gguf", true, true},
        {none, "sessions/log.part", true, true},
        {none, "koltrane.db-wal", true, true},
        {none, "training/jobs/j1/job.json", true, true},
        {none, "training/lessons.md", true, false},
        {none, "sessions/.part", true, false},
        {none, "tmp/x", true, true},
        {none, "hf-cache/x", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(include_in_backup(c.include, c.path), c.included);
        EXPECT_EQ(excluded_from_backup(c.path), c.excluded);
    }
}

// A filled account folder.
class BackupArchiveTest : public AccountTest {
protected:
    // Puts files that the rules keep beside near neighbours that they leave out, such as
    // agents/ada/models/x.bin and models/x.gguf. The engine must be started before kv_set can use
    // its store.
    void SetUp() override
    {
        AccountTest::SetUp();
        start();
        auto const root = paths.account_dir;
        for (auto const* file : {"team-memory.md", "sessions/c1/files/a.txt", "agents/ada/models/x.bin",
                 "trash/old.txt", "training/datasets/d.jsonl", "training/jobs/j1/job.json", "models/x.gguf",
                 "sessions/log.part", "koltrane.db-wal.extra", "skills/s/SKILL.md", "attachments/p.png"})
            test_support::put(root / file, std::string("content of ") + file);
        // With its folder the name has 134 characters, more than the 100 of a tar header's name
        // field. The last component alone is too long, so ustar's split into prefix and name would
        // not help.
        test_support::put(root / "sessions" / (std::string(120, 'n') + ".json"), "a long name");
        test_support::put(root / "tmp" / "stale", "never archived");
        ASSERT_TRUE(store::kv_set(engine->store, "probe", "from the database"));
    }

    // Builds an archive of the chosen parts and returns its member names in archive order. The
    // names from check_backup_archive must match the system tar's listing one for one, order
    // included, before the tests draw conclusions from them.
    std::vector<std::string> members(std::vector<std::string> const& include)
    {
        TempFile const archive(paths.account_dir, "test.tar.gz");
        auto built = build_backup_archive(*engine, include, archive.path());
        EXPECT_TRUE(built) << built.error().message();
        auto names = check_backup_archive(archive.path());
        EXPECT_TRUE(names) << names.error().message();
        auto const [status, listed] = run_program("tar -tzf '" + archive.path().string() + "'");
        EXPECT_EQ(status, 0);
        std::vector<std::string> by_tar;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);)
            by_tar.push_back(line);
        EXPECT_EQ(by_tar, *names);
        return names ? *names : std::vector<std::string> {};
    }

    // Gives bare names, not paths. The folder has to exist, or the iterator throws; the stale file
    // from SetUp sees to that.
    std::set<std::string> tmp_files() const
    {
        std::set<std::string> names;
        for (auto const& entry : stdfs::directory_iterator(paths.account_dir / "tmp"))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(BackupArchiveTest, TheArchiveHoldsTheChosenPartsAndNeverTheExclusions)
{
    auto const all = members({});
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "koltrane.db");
    std::set<std::string> const every(all.begin(), all.end());
    for (auto const* kept : {"team-memory.md", "sessions/c1/files/a.txt", "agents/ada/models/x.bin",
             "trash/old.txt", "training/datasets/d.jsonl", "config.toml", "skills/s/SKILL.md",
             "attachments/p.png", "koltrane.db-wal.extra"})
        EXPECT_TRUE(every.contains(kept)) << kept;
    EXPECT_TRUE(every.contains("sessions/" + std::string(120, 'n') + ".json"));
    for (auto const* left : {"training/jobs/j1/job.json", "models/x.gguf", "sessions/log.part", "tmp/stale"})
        EXPECT_FALSE(every.contains(left)) << left;
    // A second entry would mean that the live database file was taken up beside the copy made for
    // the archive.
    EXPECT_EQ(std::ranges::count(all, "koltrane.db"), 1);

    auto const memory = members({"memory"});
    std::set<std::string> const chosen(memory.begin(), memory.end());
    EXPECT_TRUE(chosen.contains("team-memory.md"));
    EXPECT_TRUE(chosen.contains("trash/old.txt"));
    EXPECT_TRUE(chosen.contains("training/datasets/d.jsonl"));
    for (auto const* left : {"koltrane.db", "sessions/c1/files/a.txt", "agents/ada/models/x.bin", "config.toml"})
        EXPECT_FALSE(chosen.contains(left)) << left;

    // The exact set shows what comes along even with a narrow choice: trash, training data and a
    // top-level file that no exclusion matches.
    auto const photos = members({"photos"});
    EXPECT_EQ(std::set<std::string>(photos.begin(), photos.end()),
        (std::set<std::string> {"trash/old.txt", "training/datasets/d.jsonl", "koltrane.db-wal.extra"}));
    // The database copies went with their builds.
    EXPECT_EQ(tmp_files(), std::set<std::string> {"stale"});
}

TEST_F(BackupArchiveTest, FilesGoneBetweenTheListingAndTheReadingArePassedOver)
{
    // A folder whose files come and go all the time, as the temporary names of saves do.
    auto const churn = paths.account_dir / "agents" / "churn";
    std::atomic<bool> stop {false};
    // Each round makes 32 temporary files and renames them one by one onto the same settings.toml,
    // so a name that a build has listed can be gone when it is read. The error code keeps a failed
    // rename from throwing, since an exception that leaves a thread's function ends the program.
    std::thread saver([&] {
        while (!stop) {
            for (int i = 0; i < 32; ++i)
                test_support::put(churn / fmt::format(".settings.{}.tmp", i), "half written");
            std::error_code ignored;
            for (int i = 0; i < 32; ++i)
                stdfs::rename(churn / fmt::format(".settings.{}.tmp", i), churn / "settings.toml", ignored);
        }
    });
    // Failures are gathered here and compared after the join. A fatal assertion inside the loop
    // would leave the test with the thread still joinable, and destroying such a thread terminates
    // the program.
    std::vector<std::string> failures;
    for (int build = 0; build < 40; ++build) {
        TempFile const archive(paths.account_dir, "churn.tar.gz");
        if (auto built = build_backup_archive(*engine, {}, archive.path()); !built)
            failures.push_back(built.error().full_text());
        else if (auto names = check_backup_archive(archive.path()); !names)
            failures.push_back(names.error().full_text());
    }
    // The saver looks at stop between rounds, so it has to be set before the join, which would
    // otherwise never return.
    stop = true;
    saver.join();
    EXPECT_EQ(failures, std::vector<std::string> {});
}

TEST_F(BackupArchiveTest, SealedPiecesOpenWithAnotherImplementationOfTheirCipher)
{
    TempFile const archive(paths.account_dir, "a.tar.gz");
    TempFile const sealed(paths.account_dir, "a.qlmbackup");
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive.path()));
    auto const key = filled_key(3);
    auto const size = seal_backup_file(key, archive.path(), sealed.path());
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, stdfs::file_size(sealed.path()));
    // The script states the format independently: magic, little-endian length, nonce, then
    // ciphertext with its tag at the end and no associated data. Its standard output goes to a
    // file, which must equal the archive.
    test_support::put(dir.path() / "open.py",
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data[:5] == b'QLMB1'\n"
        "aes = AESGCM(bytes.fromhex(sys.argv[2]))\n"
        "at, out = 5, b''\n"
        "while at + 16 <= len(data):\n"
        "    n = int.from_bytes(data[at:at + 4], 'little')\n"
        "    out += aes.decrypt(data[at + 4:at + 16], data[at + 16:at + 16 + n], None)\n"
        "    at += 16 + n\n"
        "sys.stdout.buffer.write(out)\n");
    auto const opened = dir.path() / "opened.tar.gz";
    auto const [status, printed] = run_program(fmt::format("/usr/bin/python3 '{}' '{}' '{}' > '{}'",
        (dir.path() / "open.py").string(), sealed.path().string(), encoding::hex_encode(key), opened.string()));
    ASSERT_EQ(status, 0) << printed;
    EXPECT_EQ(test_support::get(opened), test_support::get(archive.path()));

    // And this side opens it to the same bytes, file to file.
    TempFile const back(paths.account_dir, "back.tar.gz");
    ASSERT_TRUE(open_backup_file(key, sealed.path(), back.path()));
    EXPECT_EQ(test_support::get(back.path()), test_support::get(archive.path()));
}

TEST_F(BackupArchiveTest, ACutOrDamagedArchiveFailsTheWholeCheck)
{
    TempFile const archive(paths.account_dir, "a.tar.gz");
    test_support::put(paths.account_dir / "big.bin", patterned(3'000'000));
    ASSERT_TRUE(build_backup_archive(*engine, {}, archive.path()));
    auto const whole = test_support::get(archive.path());
    // The untouched archive has to pass first, so that the failures below come from the damage and
    // not from the build.
    ASSERT_TRUE(check_backup_archive(archive.path()));

    auto changed = whole;
    // Every bit of the byte: a single bit there may be one of the few a deflate stream ignores.
    changed[whole.size() / 2] ^= static_cast<char>(0xff);
    auto trailer = whole;
    trailer[whole.size() - 5] ^= 1; // the length in the gzip trailer
    // Each case starts from the whole archive, not from the damage before it. Cutting 8 bytes
    // takes away exactly the gzip trailer, so complete compressed data is not enough. An empty
    // file does not pass as an archive without members.
    for (auto const& [name, bytes] : std::vector<std::pair<std::string, std::string>> {
             {"cut in the middle", whole.substr(0, whole.size() / 2)},
             {"cut before the trailer", whole.substr(0, whole.size() - 8)},
             {"cut by one byte", whole.substr(0, whole.size() - 1)},
             {"one byte changed", changed},
             {"a wrong trailer", trailer},
             {"more after the end", whole + "x"},
             {"empty", ""},
         }) {
        SCOPED_TRACE(name);
        test_support::put(archive.path(), bytes);
        EXPECT_FALSE(check_backup_archive(archive.path()));
    }
}

// Archives of other tar writers: GNU long names, POSIX extended headers, ustar's split names,
// folders and a name beyond ASCII all come back under their own names.
TEST_F(BackupArchiveTest, ArchivesOfEveryTarFormatAreReadWhole)
{
    // The path has 135 characters, over the 100 of the name field. ustar can still hold it by
    // splitting at a slash, since the 126 characters before the last one fit its 155-byte prefix;
    // the other two formats write an extra record.
    std::string const deep = "long/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.txt";
    // The doubled backslashes leave the escapes for Python to read, so the script itself is plain
    // ASCII.
    test_support::put(dir.path() / "craft.py",
        "import io, sys, tarfile\n"
        "formats = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT, 'ustar': tarfile.USTAR_FORMAT}\n"
        "with tarfile.open(sys.argv[1], 'w:gz', format=formats[sys.argv[2]], encoding='utf-8') as t:\n"
        "    folder = tarfile.TarInfo('folder')\n"
        "    folder.type = tarfile.DIRTYPE\n"
        "    t.addfile(folder)\n"
        "    for name in ['short.txt', sys.argv[3], 'caf\\u00e9/\\u00fc.txt']:\n"
        "        data = ('member ' + name).encode()\n"
        "        info = tarfile.TarInfo(name)\n"
        "        info.size = len(data)\n"
        "        t.addfile(info, io.BytesIO(data))\n");
    for (auto const* format : {"gnu", "pax", "ustar"}) {
        SCOPED_TRACE(format);
        auto const archive = dir.path() / fmt::format("{}.tar.gz", format);
        ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}' {} '{}'", (dir.path() / "craft.py").string(),
                                  archive.string(), format, deep)
                                  .c_str()),
            0);
        // Records that only carry a long name must not appear as members: four entries go in and
        // four names come out, the folder marked by a closing slash.
        auto const names = check_backup_archive(archive);
        ASSERT_TRUE(names) << names.error().message();
        EXPECT_EQ(*names, (std::vector<std::string> {"folder/", "short.txt", deep, "caf\u00e9/\u00fc.txt"}));
        auto const out = dir.path() / fmt::format("out-{}", format);
        stdfs::create_directories(out);
        ASSERT_TRUE(unpack_backup(archive, out));
        EXPECT_TRUE(stdfs::is_directory(out / "folder"));
        EXPECT_EQ(test_support::get(out / deep), "member " + deep);
        EXPECT_EQ(test_support::get(out / "caf\u00e9/\u00fc.txt"), "member caf\u00e9/\u00fc.txt");
    }
}

TEST_F(BackupArchiveTest, TheFileNameTakesTheAccountFolderAndTheMinute)
{
    auto const name = backup_file_name(*engine);
    EXPECT_TRUE(name.starts_with("quillmere-a-")) << name;
    EXPECT_TRUE(name.ends_with(".qlmbackup"));
    // The time differs from run to run, so the length is compared: 12 characters of prefix, 16 of
    // date and minute and 10 of suffix make 38.
    EXPECT_EQ(name.size(), std::string("quillmere-a-2026-03-03_14-05.qlmbackup").size());
}

} // namespace
} // namespace qlm::account::test
