/*
 * The file layer is run against real scratch folders: whole-file writes and updates, path locks,
 * reading, folder creation and exchange, and the check that a path stays within a root. Most tests
 * walk a table of cases and then look at the disk itself through small helpers that use the
 * standard library, so that the code under test does not vouch for itself. Two things recur
 * throughout: a failed operation leaves the old content and no temporary file, and a missing file
 * is told apart from one that cannot be read. The umask and the effective user change the
 * outcomes, so tests set or ask for them.
 */
#include "core/fs/fs.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

namespace qlm::fs {
namespace {

using qlm::test_support::TempDir;

namespace stdfs = std::filesystem;

// Sets the umask for one scope and puts the former one back at its end. The umask belongs to the
// whole process, so without the restoring step it would leak into the tests that run later.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Writes directly, without the temporary file or mode handling of the code under test. Parents are
// not made.
void put(stdfs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file gives an empty string and no failure, so a test that cares about the difference
// has to ask for existence as well.
std::string get(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the error code, a folder that cannot be opened gives an empty set instead of an exception.
// Only the names directly in the folder are listed.
std::set<std::string> names_in(stdfs::path const& folder)
{
    std::set<std::string> names;
    std::error_code code;
    for (auto const& entry : stdfs::directory_iterator(folder, code))
        names.insert(entry.path().filename().string());
    return names;
}

// Follows links, and keeps the permission bits together with setuid, setgid and sticky while
// dropping the file type.
mode_t mode_of(stdfs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeavingTemporaryFiles)
{
    TempDir dir;
    auto target = dir.path() / "config.toml";

    ASSERT_TRUE(write_unshared_file(target, "first"));
    EXPECT_EQ(get(target), "first");
    // The length is given because the literal holds a NUL: a save that treated the content as a C
    // string would write only "a".
    std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(write_unshared_file(target, binary));
    EXPECT_EQ(get(target), binary);
    ASSERT_TRUE(write_unshared_file(target, ""));
    EXPECT_EQ(get(target), "");
    std::string big(3 * 1024 * 1024, 'q');
    ASSERT_TRUE(write_unshared_file(target, big));
    EXPECT_EQ(get(target), big);

    // After four saves of the same target only the target may be left.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string> {"config.toml"});
}

TEST(WriteFileAtomic, OwnerOnlyFilesAreMode0600WhateverTheUmask)
{
    TempDir dir;
    // The plain file follows the mask: 0666 under 0, 0644 under 022 and 0600 under 077. The
    // owner-only file has to be 0600 under each of them, even where the mask takes nothing away.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(fmt::format("umask {:o}", mask));
        ScopedUmask umask(mask);
        auto secrets = dir.path() / fmt::format("secrets-{:o}.toml", mask);
        ASSERT_TRUE(write_unshared_file(secrets, "key = 1", {.owner_only = true}));
        EXPECT_EQ(mode_of(secrets), mode_t(0600));

        auto plain = dir.path() / fmt::format("plain-{:o}.toml", mask);
        ASSERT_TRUE(write_unshared_file(plain, "x"));
        EXPECT_EQ(mode_of(plain), mode_t(0666 & ~mask));

        // Replacing a readable file with an owner-only one takes the readable mode away.
        ASSERT_TRUE(write_unshared_file(plain, "y", {.owner_only = true}));
        EXPECT_EQ(mode_of(plain), mode_t(0600));
    }
}

TEST(WriteFileAtomic, ReplacedFilesKeepTheirMode)
{
    TempDir dir;
    // Under this mask a newly made file would be 0644, which none of the modes below equals, so a
    // save that forgot the old mode would be noticed in each row.
    ScopedUmask umask(022);
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755), mode_t(0666)}) {
        SCOPED_TRACE(fmt::format("mode {:o}", mode));
        auto file = dir.path() / fmt::format("file-{:o}", mode);
        put(file, "old");
        // Set with chmod because the mode of a new file is cut by the umask: 0666 could not arise
        // under 022 otherwise.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(write_unshared_file(file, "new"));
        EXPECT_EQ(get(file), "new");
        EXPECT_EQ(mode_of(file), mode);
    }
}

TEST(WriteFileAtomic, FailuresLeaveTheOldTargetAndNoTemporaryFile)
{
    struct Case {
        char const* name;
        // Prepares the folder and gives the target to write.
        std::function<stdfs::path(stdfs::path const&)> prepare;
    };
    Case const cases[] = {
        {"folder vanished",
            [](stdfs::path const& base) {
                stdfs::create_directory(base / "gone");
                stdfs::remove(base / "gone");
                return base / "gone" / "config.toml";
            }},
        {"target is a folder with content",
            [](stdfs::path const& base) {
                stdfs::create_directory(base / "config.toml");
                put(base / "config.toml" / "inside", "kept");
                return base / "config.toml";
            }},
        {"parent is a file",
            [](stdfs::path const& base) {
                put(base / "plainfile", "kept");
                return base / "plainfile" / "config.toml";
            }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path() / "other.txt", "untouched");
        auto target = c.prepare(dir.path());
        // Taken after the preparation, so the comparison shows only what the failed write left
        // behind.
        auto before = names_in(dir.path());

        auto written = write_unshared_file(target, "new content");
        ASSERT_FALSE(written);
        EXPECT_FALSE(written.error().message().empty());
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(get(dir.path() / "other.txt"), "untouched");
        // Only one case has a folder as its target. Its content must survive, and no temporary
        // file may have ended up inside it.
        if (stdfs::is_directory(target)) {
            EXPECT_EQ(names_in(target), std::set<std::string> {"inside"});
            EXPECT_EQ(get(target / "inside"), "kept");
        }
    }
}

// Root writes into read-only folders, so as root the save runs in a child as the unprivileged
// "nobody" (65534), on a folder that user owns.
int save_as_owner(stdfs::path const& target)
{
    // An ordinary user is stopped by the folder's mode directly, so no child is needed. Success
    // counts as 1 here and the permission error as 0, because the refusal is what the caller
    // expects.
    if (::geteuid() != 0) {
        auto written = write_unshared_file(target, "new");
        return written ? 1 : written.error().is(ErrorKind::Permission) ? 0 : 2;
    }
    // The change of user is made in a child because a process that gives up root this way cannot
    // take it back, and the rest of the tests still run in the parent.
    pid_t const child = ::fork();
    if (child == 0) {
        // The group has to go first: after setuid the process no longer has the right to change
        // it. _exit ends the child without running exit handlers or flushing output buffers
        // inherited from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        auto written = write_unshared_file(target, "new");
        ::_exit(written ? 1 : written.error().is(ErrorKind::Permission) ? 0 : 2);
    }
    int status = 0;
    // A child ended by a signal has no exit status to read, so it is reported as 4 together with a
    // failed fork or wait.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 4;
    return WEXITSTATUS(status);
}

TEST(WriteFileAtomic, ReadOnlyFolderKeepsTheOldContent)
{
    TempDir dir;
    auto folder = dir.path() / "locked";
    stdfs::create_directory(folder);
    put(folder / "config.toml", "old");
    // Both folders change hands: the outer one so that the child can pass through it, the inner
    // one because the mode set below gives rights to the owner alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // Reading and entering remain but writing does not, so the old file can be opened while no
    // file can be made, renamed or removed in the folder.
    stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);

    // 0: refused as a permission error; 1: written; 2: another error; 3, 4: the child failed.
    EXPECT_EQ(save_as_owner(folder / "config.toml"), 0);
    EXPECT_EQ(get(folder / "config.toml"), "old");
    EXPECT_EQ(names_in(folder), std::set<std::string> {"config.toml"});
}

TEST(UpdateFile, ReadsChangesAndWritesOrLeavesTheFile)
{
    struct Case {
        char const* label;
        std::optional<std::string> before; // none: no file
        // What the change returns: a text is written, an empty optional leaves the file as it is,
        // and an error makes the whole update fail.
        Result<std::optional<std::string>> changed;
        std::optional<std::string> after; // none: no file
        bool ok;
    };
    Case const cases[] = {
        {"a missing file is made", std::nullopt, std::optional<std::string>("new"), "new", true},
        {"a missing file left missing", std::nullopt, std::optional<std::string>(), std::nullopt, true},
        {"a file replaced", "old", std::optional<std::string>("new"), "new", true},
        {"a file left as it is", "old", std::optional<std::string>(), "old", true},
        {"a failing change writes nothing", "old", fail("no"), "old", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto const path = dir.path() / "f.toml";
        if (c.before)
            put(path, *c.before);
        // Two layers of optional keep two questions apart: the outer one tells whether the change
        // was asked at all, the inner one whether it was given a content or told that there is no
        // file.
        std::optional<std::optional<std::string>> seen;
        auto const updated = update_file(path, [&](std::optional<std::string_view> current) {
            // Copied into a string, because the view is only lent for the call.
            seen = current ? std::optional<std::string>(*current) : std::nullopt;
            return c.changed;
        });
        EXPECT_EQ(updated.has_value(), c.ok);
        ASSERT_TRUE(seen) << "the change was not asked";
        EXPECT_EQ(*seen, c.before) << "the change saw another content";
        // Existence is asked first, since get gives the same empty string for a missing file as
        // for an empty one.
        EXPECT_EQ(stdfs::exists(path) ? std::optional(get(path)) : std::nullopt, c.after);
        EXPECT_EQ(names_in(dir.path()).size(), c.after ? 1U : 0U) << "a temporary file was left";
    }

    // A file that cannot be read is never taken for a missing one, and the change is not asked.
    TempDir dir;
    // A folder under the file's name cannot be read as a file, but it is not missing either.
    // Taking it for missing would have the change decide on a wrong premise.
    stdfs::create_directories(dir.path() / "folder");
    bool asked = false;
    auto const refused = update_file(dir.path() / "folder", [&](std::optional<std::string_view>) {
        asked = true;
        return Result<std::optional<std::string>>(std::string("x"));
    });
    EXPECT_FALSE(refused);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "folder"));

    // Without owner_only this mask would give 0644, so 0600 shows that the option reaches the
    // write.
    ScopedUmask umask(0022);
    ASSERT_TRUE(update_file(
        dir.path() / "secret", [](auto) { return Result<std::optional<std::string>>(std::string("k")); },
        WriteOptions {.owner_only = true}));
    EXPECT_EQ(mode_of(dir.path() / "secret"), 0600U);
}

// The locked writes replace and append as the plain ones do, and a thread that holds a path's lock
// across a decision writes through them without waiting on itself.
TEST(LockedWrites, ReplaceAppendAndUpdateUnderTheirOwnLock)
{
    TempDir dir;
    auto const path = dir.path() / "memory.md";
    // The first append also creates the file.
    ASSERT_TRUE(append_file(path, "- one\n"));
    ASSERT_TRUE(append_file(path, "- two\n"));
    EXPECT_EQ(get(path), "- one\n- two\n");
    ASSERT_TRUE(replace_file(path, "- three\n"));
    EXPECT_EQ(get(path), "- three\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string> {"memory.md"}) << "a temporary file was left";
    // Neither function makes a missing parent folder.
    EXPECT_FALSE(append_file(dir.path() / "no" / "memory.md", "x"));
    EXPECT_FALSE(replace_file(dir.path() / "no" / "memory.md", "x"));

    {
        ScopedUmask umask(0022);
        ASSERT_TRUE(replace_file(dir.path() / "secret", "k", WriteOptions {.owner_only = true}));
        EXPECT_EQ(mode_of(dir.path() / "secret"), 0600U);
    }

    // Every spelling of the path is the one lock, which its holder may take again.
    FileLock const held(dir.path() / "." / "memory.md");
    // A second lock, on the folder and spelled with a trailing slash, is held together with the
    // file's own. The writes that follow run in the same thread and take locks themselves, so they
    // would wait for ever if a lock could not be taken again by its holder.
    FileLock const folder(dir.path().native() + "/");
    ASSERT_TRUE(replace_file(path, "a\n"));
    ASSERT_TRUE(append_file(path, "b\n"));
    ASSERT_TRUE(
        update_file(path, [](std::optional<std::string_view> text) -> Result<std::optional<std::string>> {
            // The optional can be read without a check because the two writes before it have made
            // the file.
            return std::string(*text) + "c\n";
        }));
    // The same folder without the slash, taken while the first lock on it is still held.
    FileLock const again(dir.path());
    EXPECT_EQ(get(path), "a\nb\nc\n");
}

TEST(ClaimFolder, OfTwoMakersOfOneNameOnlyOneHasIt)
{
    TempDir dir;
    struct Case {
        char const* label;
        std::function<void(stdfs::path const&)> before;
        bool claimed;
    };
    // The last row matters for how the claim is made: a question about existence that follows
    // links would find nothing behind "gone" and call the name free.
    Case const cases[] = {
        {"a new name, its parents made", [](stdfs::path const&) {}, true},
        {"a folder of that name", [](stdfs::path const& at) { stdfs::create_directories(at); }, false},
        {"a file of that name",
            [](stdfs::path const& at) {
                stdfs::create_directories(at.parent_path());
                put(at, "x");
            },
            false},
        {"a link of that name, even to nothing",
            [](stdfs::path const& at) {
                stdfs::create_directories(at.parent_path());
                stdfs::create_symlink("gone", at);
            },
            false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter gives each case a branch of its own, such as "0/deep/skill". In the first
        // row neither "0" nor "deep" exists, so the claim has to make them.
        auto const at = dir.path() / std::to_string(n++) / "deep" / "skill";
        c.before(at);
        auto const claimed = claim_folder(at);
        EXPECT_EQ(claimed.has_value(), c.claimed) << (claimed ? "" : claimed.error().full_text());
        if (!claimed) {
            EXPECT_TRUE(claimed.error().is(ErrorKind::Exists)) << claimed.error().full_text();
        } else {
            EXPECT_TRUE(stdfs::is_directory(at));
            // A claimed folder is new and therefore empty; the winner can fill it without looking.
            EXPECT_TRUE(names_in(at).empty());
        }
    }
}

TEST(ReadFile, OnlyAMissingFileIsNotFound)
{
    TempDir dir;
    std::string binary("x\0y\n", 4);
    put(dir.path() / "data.bin", binary);
    put(dir.path() / "empty", "");
    stdfs::create_directory(dir.path() / "folder");
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

    EXPECT_EQ(read_file(dir.path() / "data.bin").value(), binary);
    EXPECT_EQ(read_file(dir.path() / "empty").value(), "");

    struct Case {
        char const* name;
        stdfs::path path;
        bool not_found;
    };
    // Not found means that nothing is there, which includes a missing folder on the way and a link
    // to nothing. A folder, or a path below a regular file, is a different error, so a caller that
    // starts afresh on a missing file does not do so here.
    Case const cases[] = {
        {"missing file", dir.path() / "missing.toml", true},
        {"missing folder", dir.path() / "no" / "such.toml", true},
        {"dangling link", dir.path() / "dangling", true},
        {"a folder", dir.path() / "folder", false},
        {"below a file", dir.path() / "data.bin" / "x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = read_file(c.path);
        ASSERT_FALSE(content);
        EXPECT_EQ(content.error().is(ErrorKind::NotFound), c.not_found) << content.error().full_text();
    }

    // Root reads files whatever their mode, so this part would fail for it and is left out.
    if (::geteuid() != 0) {
        put(dir.path() / "secret", "s");
        stdfs::permissions(dir.path() / "secret", stdfs::perms::none);
        auto content = read_file(dir.path() / "secret");
        ASSERT_FALSE(content);
        EXPECT_TRUE(content.error().is(ErrorKind::Permission));
    }
}

// Sizes around the string's own room and the 64 KiB pieces, and a file that tells no size.
TEST(ReadFile, ReadsEveryFileWhole)
{
    TempDir dir;
    for (std::size_t size : {std::size_t {1}, std::size_t {15}, std::size_t {16}, std::size_t {65535},
             std::size_t {65536}, std::size_t {65537}, std::size_t {200001}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide the piece size: 65536 leaves a
        // remainder of 9. A piece that was lost, doubled or swapped would therefore shift the
        // letters and be noticed.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + i % 23);
        put(dir.path() / "file", bytes);
        EXPECT_EQ(read_file(dir.path() / "file").value(), bytes);
    }
    // /proc reports a size of 0 for what it makes up on reading.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    auto const read = read_file("/proc/self/cmdline").value();
    // Makes sure that the command line is longer than 15 bytes, so that the comparison covers more
    // than a very short text.
    ASSERT_GT(expected.str().size(), 15u);
    EXPECT_EQ(read, expected.str());
}

// The same bytes across block boundaries, one byte off at either end, a shorter or longer file,
// and a file that cannot be read.
TEST(HoldsBytes, OnlyTheSameBytesAreHeld)
{
    TempDir dir;
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    // The bytes are the letters "a" to "w", so "#" differs from the original at whatever place it
    // is put.
    auto changed_at = [&](std::size_t at) {
        auto other = bytes;
        other[at] = '#';
        return other;
    };
    struct Case {
        std::string file;
        std::string text;
        bool held;
    };
    // 4096 is the first byte after a 4096-byte block and 9999 the last byte of all. The rows with
    // 4096 bytes end exactly on a block, where the comparison must still tell a finished file from
    // one whose text goes on.
    for (auto const& [file, text, held] : {Case {bytes, bytes, true}, Case {"", "", true},
             Case {bytes.substr(0, 4096), bytes.substr(0, 4096), true}, Case {changed_at(0), bytes, false},
             Case {changed_at(9999), bytes, false}, Case {changed_at(4096), bytes, false},
             Case {bytes.substr(0, 9999), bytes, false}, Case {bytes + "x", bytes, false},
             Case {bytes.substr(0, 4096), bytes, false}, Case {"", "a", false}}) {
        SCOPED_TRACE(::testing::Message() << file.size() << " bytes against " << text.size());
        put(dir.path() / "file", file);
        EXPECT_EQ(holds_bytes(dir.path() / "file", text), held);
    }
    // An empty file holds the empty text, as the second row above shows, but a missing one does
    // not: failing to open must not count as having read nothing.
    EXPECT_FALSE(holds_bytes(dir.path() / "missing", ""));
    EXPECT_FALSE(holds_bytes(dir.path(), "")) << "a folder holds no bytes";
}

TEST(CreateFolders, MakesParentsAndRefusesFiles)
{
    TempDir dir;
    ASSERT_TRUE(create_folders(dir.path() / "a" / "b" / "c"));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "a" / "b" / "c"));
    EXPECT_TRUE(create_folders(dir.path() / "a" / "b")) << "an existing folder is fine";
    // An empty path succeeds. It is what parent_path gives for a bare file name, so callers can
    // pass that on without a special case.
    EXPECT_TRUE(create_folders(""));

    put(dir.path() / "logs", "a file");
    // A file in the way is refused both as the last part and as a folder on the way.
    EXPECT_FALSE(create_folders(dir.path() / "logs"));
    EXPECT_FALSE(create_folders(dir.path() / "logs" / "inner"));
}

// Two folders trade places whole, what is open in them staying open; a missing side is refused
// and changes nothing.
TEST(Exchange, TwoFoldersTradePlacesWhole)
{
    TempDir dir;
    auto const first = dir.path() / "first";
    auto const second = dir.path() / "second";
    test_support::put(first / "a.txt", "first's");
    test_support::put(second / "deep/b.txt", "second's");
    // Opened before the exchange and read after it. The open file belongs to the content and not
    // to the path, so it must still give the text that now lies under "second".
    std::ifstream open_in_first(first / "a.txt");
    ASSERT_TRUE(exchange(first, second));
    EXPECT_EQ(test_support::get(second / "a.txt"), "first's");
    EXPECT_EQ(test_support::get(first / "deep/b.txt"), "second's");
    // The two folders have different contents, so a single name here shows that they were swapped
    // and not merged.
    EXPECT_EQ(test_support::names_in(first), (std::set<std::string> {"deep"}));
    std::string held;
    std::getline(open_in_first, held);
    EXPECT_EQ(held, "first's");
    ASSERT_TRUE(sync_folder(dir.path()));

    auto const missing = exchange(first, dir.path() / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
    // The side that does exist keeps its place and content when the other is missing.
    EXPECT_EQ(test_support::get(first / "deep/b.txt"), "second's");
}

TEST(File, AppendsAndCreates)
{
    TempDir dir;
    auto path = dir.path() / "quillmere.log";
    {
        // The block closes the file before it is opened again, so the second part is appended by a
        // new opening and does not just continue the first.
        auto file = QLM_MUST(File::open_append(path));
        ASSERT_TRUE(file.write_all("one\n"));
    }
    {
        auto file = QLM_MUST(File::open_append(path));
        // The descriptor passes to the new object, which must be able to write with it; the
        // emptied one is destroyed in the same scope and must not disturb that.
        File moved = std::move(file);
        ASSERT_TRUE(moved.write_all("two\n"));
    }
    EXPECT_EQ(get(path), "one\ntwo\n");
    EXPECT_FALSE(File::open_append(dir.path() / "no" / "log"));
}

TEST(File, ReadsFullPiecesUntilTheEnd)
{
    TempDir dir;
    auto const path = dir.path() / "clip.mp4";
    put(path, "0123456789");
    auto const file = QLM_MUST(File::open_read(path));
    // The size of the room sets the size of a piece. Ten bytes in a room of four come as 4, 4 and
    // 2, and then 0 marks the end, which is a result and no error.
    std::string room(4, '\0');
    EXPECT_EQ(QLM_MUST(file.read_full(room)), 4U);
    EXPECT_EQ(room, "0123");
    EXPECT_EQ(QLM_MUST(file.read_full(room)), 4U);
    EXPECT_EQ(room, "4567");
    EXPECT_EQ(QLM_MUST(file.read_full(room)), 2U);
    // Only the first two bytes belong to this piece, so the count returned has to be used and not
    // the size of the room.
    EXPECT_EQ(room.substr(0, 2), "89");
    EXPECT_EQ(QLM_MUST(file.read_full(room)), 0U);
    EXPECT_FALSE(File::open_read(dir.path() / "missing"));
    // Opened for writing only, a file cannot be read.
    auto const appending = QLM_MUST(File::open_append(path));
    EXPECT_FALSE(appending.read_full(room));
}

// A root with links of every kind that matters, and folders beside it to escape to.
class Containment : public testing::Test {
protected:
    void SetUp() override
    {
        base = m_dir.path();
        root = base / "root";
        stdfs::create_directories(root / "sub" / "inner");
        stdfs::create_directories(base / "outside" / "deep");
        stdfs::create_directories(base / "rootx");
        put(root / "file.txt", "in");
        put(root / "sub" / "file.txt", "in");
        put(base / "outside" / "secret.txt", "secret");
        // A link beside the root that leads to it, which gives the root a second name from
        // outside.
        stdfs::create_directory_symlink(root, base / "alias");

        // The target is stored as written. The system resolves a relative one from the folder that
        // holds the link, so "../outside" in the root leads to the folder beside it.
        auto link = [&](stdfs::path const& target, char const* name) {
            stdfs::create_symlink(target, root / name);
        };
        link(base / "outside", "out");
        link("../outside", "out_rel");
        link("chain2", "chain1");
        link("chain3", "chain2");
        link("../outside", "chain3");
        link("chain_in2", "chain_in1");
        link("sub", "chain_in2");
        link("sub", "in_link");
        link(root, "self_abs");
        link(".", "self_dot");
        link(base / "outside" / "deep", "out_deep");
        // Shows why ".." cannot be cancelled in the text: "out_deep/.." reads like the root, but
        // the system follows out_deep to outside/deep first and then arrives in outside.
        link("out_deep/..", "dotdot_after_link");
        link("in_link/../../outside", "dotdot_through_in_link");
        link("../root/sub", "back_in");
        // The target does not exist, yet creating a file through this link would make it outside
        // the root.
        link(base / "outside" / "missing" / "new.txt", "dangling_out");
        link("sub/new.txt", "dangling_in");
        link("loop2", "loop1");
        link("loop1", "loop2");
        // The sibling's path begins with the same letters as the root's, which would deceive a
        // comparison of plain text prefixes.
        link(base / "rootx", "prefix_sibling");
        // An absolute target outside the root by its text, which leads back inside through the
        // alias.
        link(base / "alias" / "sub", "via_alias");
    }

    stdfs::path base;
    stdfs::path root;

private:
    TempDir m_dir;
};

TEST_F(Containment, AcceptsPathsThatStayInside)
{
    struct Case {
        std::string_view text;
        stdfs::path expected; // relative to the root
    };
    // Doubled slashes and "." are removed, but links stay in the result as they were written:
    // "in_link/file.txt" does not turn into "sub/file.txt". Parts that do not exist yet are
    // accepted, so the path can be used for making a file. A backslash is an ordinary character in
    // a name here, and "..." and "..name" are names like any other.
    Case const cases[] = {
        {"file.txt", "file.txt"},
        {"sub/file.txt", "sub/file.txt"},
        {"new.txt", "new.txt"},
        {"sub/new/deeper.txt", "sub/new/deeper.txt"},
        {"sub/", "sub"},
        {"sub//file.txt", "sub/file.txt"},
        {"./sub/./file.txt", "sub/file.txt"},
        {"in_link/file.txt", "in_link/file.txt"},
        {"chain_in1/file.txt", "chain_in1/file.txt"},
        {"self_abs/sub", "self_abs/sub"},
        {"self_dot/file.txt", "self_dot/file.txt"},
        {"back_in/file.txt", "back_in/file.txt"},
        {"dangling_in", "dangling_in"},
        {"via_alias/file.txt", "via_alias/file.txt"},
        {"in_link", "in_link"},
        {"sub\\..\\..\\x", "sub\\..\\..\\x"},
        {"...", "..."},
        {"..name", "..name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = contained_path(root, c.text);
        ASSERT_TRUE(path) << path.error().full_text();
        EXPECT_EQ(*path, root / c.expected);
    }
}

TEST_F(Containment, RefusesPathsThatLeaveOrNameTheRoot)
{
    // A ".." in the text is refused even where it would stay inside, as in "sub/../file.txt". The
    // root itself is refused under each of its names, so "self_dot" fails while
    // "self_dot/file.txt" is accepted above. The rows with a NUL give their length, because the
    // literal would otherwise end there.
    std::string_view const texts[] = {
        "",
        ".",
        "./",
        "//",
        "/etc/passwd",
        "/",
        "..",
        "../outside",
        "sub/..",
        "sub/../file.txt",
        "sub/inner/../../..",
        std::string_view("sub/a\0b", 7),
        std::string_view("\0", 1),
        "out",
        "out/",
        "out/secret.txt",
        "out_rel/secret.txt",
        "chain1",
        "chain1/secret.txt",
        "self_abs",
        "self_abs/",
        "self_dot",
        "self_dot/.",
        "dotdot_after_link",
        "dotdot_after_link/secret.txt",
        "dotdot_through_in_link/secret.txt",
        "dangling_out",
        "loop1",
        "loop1/x",
        "prefix_sibling",
        "prefix_sibling/x",
    };
    for (auto text : texts) {
        SCOPED_TRACE(fmt::format("\"{}\"", std::string(text)));
        auto path = contained_path(root, text);
        ASSERT_FALSE(path) << path->string();
    }
    // A link that leads out and a ".." in the text are reported as the same kind of error.
    EXPECT_TRUE(contained_path(root, "out").error().is(ErrorKind::InvalidInput));
    EXPECT_TRUE(contained_path(root, "../x").error().is(ErrorKind::InvalidInput));
}

TEST_F(Containment, RootGivenThroughALinkOrWithTrailingSlash)
{
    // The root may come with a trailing slash, a "." or through a link. The answers must not
    // depend on the spelling, so both sides have to be resolved before they are compared.
    for (auto const& given : {base / "alias", stdfs::path(root.string() + "/"), base / "." / "root"}) {
        SCOPED_TRACE(given.string());
        auto inside = contained_path(given, "sub/file.txt");
        ASSERT_TRUE(inside) << inside.error().full_text();
        EXPECT_EQ(get(*inside), "in");
        EXPECT_FALSE(contained_path(given, "out/secret.txt"));
        EXPECT_FALSE(contained_path(given, "self_abs"));
    }
}

TEST(ContainmentInWorkingDirectory, EmptyRootIsTheWorkingDirectory)
{
    auto path = contained_path("", "not-yet-made.txt");
    ASSERT_TRUE(path) << path.error().full_text();
    // The result stays relative; the working directory is not put in front of it.
    EXPECT_EQ(*path, stdfs::path("not-yet-made.txt"));
    EXPECT_FALSE(contained_path("", "../x"));
    EXPECT_TRUE(is_within("", "a/b"));
    EXPECT_FALSE(is_within("", "/"));
}

TEST_F(Containment, IsWithinResolvesBothSides)
{
    struct Case {
        char const* name;
        stdfs::path path;
        bool within;
    };
    // Unlike contained_path, is_within accepts the root itself and takes complete paths, which may
    // contain ".." or start outside. What counts is where the path ends after links are followed,
    // and a loop, which ends nowhere, is not within.
    Case const cases[] = {
        {"the root itself", root, true},
        {"a file inside", root / "sub" / "file.txt", true},
        {"not yet existing", root / "new" / "x", true},
        {"through an inside link", root / "in_link" / "file.txt", true},
        {"from outside through the alias", base / "alias" / "sub", true},
        {"lexical escape", root / ".." / "outside", false},
        {"through an outside link", root / "out" / "secret.txt", false},
        {"after a link's ..", root / "dotdot_after_link", false},
        {"a sibling folder", base / "outside", false},
        {"a sibling sharing the prefix", base / "rootx", false},
        {"a link loop", root / "loop1", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_within(root, c.path), c.within);
    }
    EXPECT_TRUE(is_within(base / "alias", root / "sub"));
    // The kernel stops at a NUL byte: this opens outside/secret.txt, whatever follows.
    std::string const nul = (base / "outside" / "secret.txt").string() + std::string("\0/../../root/x", 14);
    // Taken as text, the two ".." would climb from the file to the base and "root/x" would lead
    // inside, so a check that ignored the NUL would answer yes.
    EXPECT_FALSE(is_within(root, nul));
    // A NUL in the root is refused too, even though the root before it and the file are real.
    EXPECT_FALSE(is_within(root.string() + std::string("\0", 1), root / "file.txt"));
}

// Paths made at random from names, links and "..": wherever the kernel can resolve one, the
// containment check must give the kernel's answer.
TEST(ContainmentAtRandom, AgreesWithTheKernel)
{
    TempDir dir;
    auto root = dir.path() / "root";
    stdfs::create_directories(root / "a" / "deep");
    stdfs::create_directories(dir.path() / "out" / "o");
    put(root / "a" / "f", "x");
    put(dir.path() / "out" / "g", "x");
    stdfs::create_symlink("a", root / "l_in");
    stdfs::create_symlink("../out", root / "l_out");
    // Seen from folder "a", ".." is the root and "../.." the folder above it, so one of these
    // links stays inside and the other leaves.
    stdfs::create_symlink("..", root / "a" / "up");
    stdfs::create_symlink("../..", root / "a" / "up2");
    stdfs::create_symlink(root, root / "a" / "l_abs");
    // A way back in from outside, so that a path may leave the root and still end within it.
    stdfs::create_symlink(root, dir.path() / "out" / "back");
    stdfs::create_symlink("../l_out", root / "a" / "chain");
    stdfs::create_symlink("deep/..", root / "a" / "dd");
    stdfs::create_symlink("f", root / "a" / "lf");
    std::vector<std::string> const names = {"a", "deep", "f", "l_in", "l_out", "up", "up2", "l_abs", "back",
        "chain", "dd", "lf", "..", ".", "o", "g", "root", "out", "missing"};
    // The fixed seed gives the same paths on each run, so a mismatch can be repeated.
    std::mt19937 random(7);
    int resolved = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string relative;
        // Joins one to seven names. "missing" and names below a file are included on purpose,
        // although many such paths lead nowhere.
        for (int n = 1 + int(random() % 7); n > 0; --n)
            relative += (relative.empty() ? "" : "/") + names[random() % names.size()];
        char real[PATH_MAX];
        // Where the kernel finds no target there is no answer to compare with, so the path is
        // skipped.
        if (!::realpath((root / relative).c_str(), real))
            continue;
        ++resolved;
        std::string_view const kernel(real);
        // The slash keeps a folder that merely begins with the root's name from counting as
        // inside. The comparison needs a scratch path that has no links in itself, since realpath
        // gives the resolved form.
        bool const inside = kernel == root.native() || kernel.starts_with(root.native() + "/");
        ASSERT_EQ(is_within(root, root / relative), inside) << relative << " is " << kernel;
        // Checked in one direction only: contained_path may refuse a path that ends inside, for
        // example because of a "..", but it must not accept one that ends outside.
        if (!inside) {
            ASSERT_FALSE(contained_path(root, relative)) << relative << " is " << kernel;
        }
    }
    // Guards against a test that passes because nearly all paths were skipped.
    EXPECT_GT(resolved, 1000);
}

TEST(FolderSize, CountsFilesAtAnyDepthAndNoLinks)
{
    TempDir dir;
    auto const root = dir.path() / "tree";
    // The two files that count hold 1000 and 234 bytes, 1234 together. The 5000 bytes behind the
    // links are large enough to stand out if a link were followed.
    qlm::test_support::put(root / "a.bin", std::string(1000, 'a'));
    qlm::test_support::put(root / "deep" / "er" / "b.bin", std::string(234, 'b'));
    qlm::test_support::put(dir.path() / "outside" / "big.bin", std::string(5000, 'c'));
    std::filesystem::create_directories(root / "empty");
    // Neither a link to a file nor one to a folder is followed or counted.
    std::filesystem::create_symlink(dir.path() / "outside" / "big.bin", root / "file-link");
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "folder-link");
    // An unreadable folder counts nothing; the rest is still summed.
    qlm::test_support::put(root / "locked" / "hidden.bin", std::string(77, 'd'));
    // Done after the file was put inside, since nobody but root could write there afterwards.
    std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
    // Root is not held back by the mode, so it also counts the 77 hidden bytes and gets 1311.
    bool const root_reads_all = ::geteuid() == 0;

    EXPECT_EQ(folder_size(root), root_reads_all ? 1311U : 1234U);
    // A file, a missing path and an empty folder all give 0, so the result alone does not tell
    // them apart.
    EXPECT_EQ(folder_size(root / "a.bin"), 0U) << "a file is not a folder";
    EXPECT_EQ(folder_size(root / "missing"), 0U);
    EXPECT_EQ(folder_size(root / "empty"), 0U);
}

} // namespace
} // namespace qlm::fs
