/*
 * Checks the file side of syncing against real folders: which paths may be synced, how a folder is
 * listed, how files are read for a bundle, and how received files are written. Listing and
 * applying follow the same tombstone rule, by which a deletion covers the path and all below it up
 * to and including its time. Memory files are merged line by line, while other files are replaced
 * by time and content. Links are never followed, neither for reading nor for writing.
 */
#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/records/trash.hpp"
#include "core/trash/trash.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlm::sync {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::TempDir;

void set_time(stdfs::path const& path, std::int64_t ms)
{
    // The access time is left alone; only the modification time is set.
    timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    // Nanoseconds must not be negative, so times before the epoch round down to the earlier
    // second. For -1 ms this gives second -1 and 999,000,000 ns, where plain division would give
    // second 0 and a negative rest.
    times[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    times[1].tv_nsec = static_cast<long>((ms - times[1].tv_sec * 1000) * 1'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t time_of(stdfs::path const& path)
{
    // lstat reads the entry itself, so a link would show its own time and not that of its target.
    struct stat facts { };
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts.st_mtim.tv_sec * 1000 + facts.st_mtim.tv_nsec / 1'000'000;
}

records::FileData data(std::string path, std::int64_t mtime_ms, std::string_view content)
{
    // The content is encoded here, so tests pass plain text; a test that needs broken base64 must
    // overwrite the field afterwards.
    return {std::move(path), mtime_ms, encoding::base64_encode(content)};
}

// A tombstone file for the path, deleted at `ts`.
records::FileData tombstone(std::string const& id, std::string path, std::int64_t ts)
{
    // The id is both in the tombstone's content and in its file name, and `ts` is the deletion
    // time as well as the file's own time.
    records::Tomb const tomb {id, std::move(path), "deleted", ts, std::nullopt};
    return data("tombstones/" + id + ".json", ts, records::tomb_to_pretty_json(tomb));
}

constexpr char TOMB_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(SafeRelativePath, RefusesWhatCouldLeaveTheFolder)
{
    struct Case {
        char const* path;
        bool safe;
    };
    // The path is judged part by part. An empty part, "." or ".." is refused, which also rules out
    // leading, trailing and doubled slashes, and so is a backslash. Names that merely begin with
    // dots, such as ".hidden" or "...", pass.
    Case const cases[] = {
        {"", false}, {"/agents/x", false}, {"agents//x", false}, {"agents/x/", false}, {"./agents", false},
        {"agents/../x", false}, {"agents\\x", false}, {"..", false}, {"agents/.", false},
        {"agents/x/memory.md", true}, {".hidden", true}, {"a/.../b", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
    }
}

TEST(SyncedTarget, LiesInsideItsPlaceWithNoLinkBelowIt)
{
    TempDir dir;
    TempDir outside;
    auto const root = dir.path();
    put(root / "agents" / "ada" / "agent.toml", "x");
    put(root / "config.toml", "x");
    stdfs::create_symlink(outside.path(), root / "agents" / "away");
    // This link stays inside the root and is refused all the same: the rule is no link on the way,
    // not merely no way out.
    stdfs::create_symlink(root / "agents" / "ada", root / "agents" / "alias");
    stdfs::create_symlink(root / "config.toml", root / "skills");
    struct Case {
        char const* path;
        bool found;
    };
    // The first part of the path must match a synced place as a whole, so "agents2/x" fails
    // although it begins with "agents". The target need not exist, since new files have to be
    // placed too.
    Case const cases[] = {
        {"agents/ada/agent.toml", true},
        {"agents/new/notes.md", true},
        {"team-memory.md", true},
        {"services.json", true},
        {"config.toml", false},
        {"koltrane.db", false},
        {"agents2/x", false},
        {"../x", false},
        {"agents/away/x", false},
        {"agents/alias/agent.toml", false},
        {"agents/ada/agent.toml/x", true}, // not there: writing it fails later, nothing leaves
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const target = synced_target(root, c.path);
        EXPECT_EQ(target.has_value(), c.found);
        if (target) {
            EXPECT_EQ(*target, root / c.path);
        }
    }
}

TEST(ScanFiles, ListsSyncedRegularFilesByPath)
{
    TempDir dir;
    TempDir outside;
    auto const root = dir.path();
    // Two different lines, one of them repeated, with blank lines and carriage returns between
    // them. This one file serves the hash and the size check below.
    put(root / "agents" / "ada" / "memory.md", "b\r\na\r\n\r\n  \r\nb\r\n");
    put(root / "agents" / "ada" / "notes.final.md", "n");
    put(root / "agents" / "ada" / "notes.md~", "backup");
    put(root / "agents" / "ada" / ".cache" / "x.json", "{}");
    put(root / "agents" / "ada" / ".hidden.tmp", "t");
    put(root / "config.toml", "not synced");
    put(root / "defaults.json", "{}");
    put(root / "skills" / "old.md", "old");
    set_time(root / "skills" / "old.md", -5000);
    put(outside.path() / "secret.txt", "s");
    stdfs::create_symlink(outside.path() / "secret.txt", root / "agents" / "ada" / "link.txt");
    stdfs::create_symlink(outside.path(), root / "agents" / "linked-folder");
    // Truncating an empty file upwards sets its size without writing the data. 67,108,864 bytes is
    // 64 MiB, the largest size still listed; the next file is one byte larger and is left out.
    put(root / "trash" / "exact", "");
    ::truncate((root / "trash" / "exact").c_str(), 67'108'864);
    put(root / "trash" / "over", "");
    ::truncate((root / "trash" / "over").c_str(), 67'108'865);
    // These bytes are not valid UTF-8, and a memory file that is not text is left out of the list.
    put(root / "agents" / "bad" / "memory.md", "\xff\xfe");

    auto const files = scan_files(root);
    std::vector<std::string> paths;
    for (auto const& file : files)
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string> {"agents/ada/memory.md", "agents/ada/notes.final.md", "defaults.json",
                         "skills/old.md", "trash/exact"}));
    // The hash of a memory file ignores line order, repeats, blank lines and carriage returns. Two
    // computers that merged the same lines in a different order thus count as equal and stop
    // sending the file back and forth.
    EXPECT_EQ(files[0].hash, records::sync_file_hash("agents/ada/memory.md", "a\nb"));
    // The size is that of the raw file, 3 + 3 + 2 + 4 + 3 = 15 bytes, not of the text that is
    // hashed.
    EXPECT_EQ(files[0].size, 15U);
    // The file was set to five seconds before the epoch; a time below zero is listed as 0.
    EXPECT_EQ(files[3].mtime_ms, 0);
    EXPECT_EQ(files[4].size, 67'108'864U);
}

TEST(ScanFiles, LeavesOutWhatATombstoneCovers)
{
    TempDir dir;
    auto const root = dir.path();
    for (auto const* name : {"agents/ada/a.md", "agents/ada/b.md", "agents/ada/c.md", "agents/adam/memory.md"})
        put(root / name, "x");
    // The times lie just before, at and just after the deletion at 1000. Only c.md at 1001
    // survives, because an equal time still counts as deleted.
    set_time(root / "agents/ada/a.md", 900);
    set_time(root / "agents/ada/b.md", 1000);
    set_time(root / "agents/ada/c.md", 1001);
    // Far older than the deletion but in a folder that only shares the first letters, so it must
    // stay. The tombstone itself is listed too, as that is how the deletion reaches the peer.
    set_time(root / "agents/adam/memory.md", 10);
    ASSERT_TRUE(trash::write_tombstone(root, {TOMB_ID, "agents/ada", "deleted", 1000, std::nullopt}));
    std::vector<std::string> paths;
    for (auto const& file : scan_files(root))
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string> {"agents/ada/c.md", "agents/adam/memory.md",
                         std::string("tombstones/") + TOMB_ID + ".json"}));
}

TEST(DropTombstonedFiles, KeepsTheOthersInOrder)
{
    std::vector<records::FileEntry> files {{"a", 5, 1, "h"}, {"agents/x/one", 5, 1, "h"}, {"b", 5, 1, "h"},
        {"agents/x", 5, 1, "h"}, {"agents/xy", 5, 1, "h"}};
    // The tombstone takes the path itself and what lies below it, at an equal time too. agents/xy
    // stays because a match must end at a slash or at the end of the path.
    drop_tombstoned_files(files, {{"agents/x", 5}});
    std::vector<std::string> paths;
    for (auto const& file : files)
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string> {"a", "b", "agents/xy"}));
}

TEST(ReadFiles, ServesOnlySyncedRegularFilesWithinTheBudget)
{
    TempDir dir;
    TempDir outside;
    auto const root = dir.path();
    put(root / "agents" / "ada" / "one.md", "one");
    put(root / "agents" / "ada" / "two.md", "two");
    put(root / "config.toml", "secret");
    put(outside.path() / "secret.txt", "s");
    stdfs::create_symlink(outside.path() / "secret.txt", root / "agents" / "ada" / "link.md");
    put(root / "trash" / "over", "");
    ::truncate((root / "trash" / "over").c_str(), 67'108'865);
    set_time(root / "agents" / "ada" / "two.md", 1234);
    // Refused and missing paths are skipped without an error. The two good ones are asked for
    // against the alphabet, so the result shows that the order of the request is kept.
    std::vector<std::string> const asked {"agents/../config.toml", "config.toml", "agents", "trash/over",
        "agents/ada/link.md", "agents/ada/missing.md", "agents/ada/two.md", "agents/ada/one.md"};
    BundleBudget unlimited {.limit = UNLIMITED_BUNDLE};
    auto const files = read_files(asked, root, unlimited);
    ASSERT_EQ(files.size(), 2U);
    EXPECT_EQ(files[0], data("agents/ada/two.md", 1234, "two"));
    EXPECT_EQ(files[1].path, "agents/ada/one.md");

    // Each file counts its path, its base64 and 64; the first always goes.
    BundleBudget small {.limit = 17 + 4 + 64 + 10};
    // The path has 17 characters and "two" takes 4 in base64, so with 64 on top the first file
    // costs 85 of the 95 allowed. The 10 left are too few for the second, which costs 85 as well.
    EXPECT_EQ(read_files(asked, root, small).size(), 1U);
    BundleBudget tiny {.limit = 1};
    // Even a limit below the cost of one file lets the first through; otherwise a large file could
    // never be sent.
    EXPECT_EQ(read_files(asked, root, tiny).size(), 1U);

    std::vector<std::string> many;
    // The loop makes one file more than a bundle may hold, so with an unlimited size it is the
    // file count that stops the reading.
    for (std::size_t n = 0; n <= FILES_PER_BUNDLE; ++n) {
        many.push_back("skills/f" + std::to_string(n));
        put(root / many.back(), "f");
    }
    BundleBudget roomy {.limit = UNLIMITED_BUNDLE};
    EXPECT_EQ(read_files(many, root, roomy).size(), FILES_PER_BUNDLE);
}

TEST(MergeLines, AddsTheMissingLinesOnce)
{
    struct Case {
        char const* name;
        std::string local;
        std::string incoming;
        std::string merged;
    };
    // In the first case the incoming "b" loses its carriage return and is found already there, the
    // blank lines are skipped, "c" is added once and "d" follows. Local lines are compared and
    // kept with their spaces and carriage returns. A merged text that is not empty ends in one
    // newline, so "a\n\n\n" comes back as "a\n".
    Case const cases[] = {
        {"new lines after the local ones", "a\nb\n", "b\r\nc\n\n  \nc\nd", "a\nb\nc\nd\n"},
        {"into an empty text", "", "x", "x\n"},
        {"local blank lines kept", "a\n\n\n", "a", "a\n"},
        {"only blanks", "", " \n\t", ""},
        {"carriage returns of the local text stay", "a\r\n", "b", "a\r\nb\n"},
        {"lines compared untrimmed", "a\n", " a", "a\n a\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_lines(c.local, c.incoming), c.merged);
    }
}

TEST(ApplyFiles, PlainFilesOnlyOverOlderOrDifferentCopies)
{
    // The folder above the root is the test's own, so "../x" is looked for where nothing else writes.
    TempDir dir;
    auto const root = dir.path() / "root";
    stdfs::create_directories(root);
    // Called with an empty name it gives the folder itself, which the count at the end uses.
    auto const at = [&](char const* name) { return root / "agents" / "ada" / name; };
    put(at("newer.md"), "local");
    set_time(at("newer.md"), 5000);
    put(at("older.md"), "same");
    set_time(at("older.md"), 1000);
    put(at("equal-same.md"), "same");
    set_time(at("equal-same.md"), 3000);
    put(at("equal-other.md"), "local");
    set_time(at("equal-other.md"), 3000);
    // A newer copy is written even with the same content, so that its time is taken over. At equal
    // times the content decides: the same text is left alone, another text is written, although
    // comparing manifests would not have asked for it. Paths that are refused and files that would
    // replace a folder are skipped, and the call still succeeds.
    auto const written = apply_files({data("agents/ada/newer.md", 4000, "remote"),
                                         data("agents/ada/older.md", 2000, "same"),
                                         data("agents/ada/equal-same.md", 3000, "same"),
                                         data("agents/ada/equal-other.md", 3000, "remote"),
                                         data("agents/ada/new.md", 7000, "new"), data("../x", 1, "x"),
                                         data("/x", 1, "x"), data("agents\\x", 1, "x"), data("config.toml", 1, "x"),
                                         data("agents", 9000, "a file over the folder"),
                                         data("agents/ada", 9000, "a file over the folder")},
        root);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->count, 3U);
    // The notes name the written files in the order they came in.
    EXPECT_EQ(written->notes,
        (std::vector<std::string> {"agents/ada/older.md", "agents/ada/equal-other.md", "agents/ada/new.md"}));
    EXPECT_EQ(get(at("newer.md")), "local");
    EXPECT_EQ(get(at("equal-other.md")), "remote");
    EXPECT_EQ(get(at("new.md")), "new");
    EXPECT_EQ(time_of(at("new.md")), 7000);
    EXPECT_EQ(time_of(at("older.md")), 2000);
    EXPECT_FALSE(stdfs::exists(root / "config.toml"));
    EXPECT_FALSE(stdfs::exists(root.parent_path() / "x"));
    // No temporary file is left beside the targets.
    std::size_t entries = 0;
    // Only counted.
    for ([[maybe_unused]] auto const& entry : stdfs::directory_iterator(at("")))
        ++entries;
    // The five are the four files put there at the start and new.md.
    EXPECT_EQ(entries, 5U);
}

TEST(ApplyFiles, NeverWritesThroughALink)
{
    TempDir dir;
    TempDir outside;
    auto const root = dir.path();
    // This file is only there to create the agents folder, which must exist before links can be
    // made in it.
    put(root / "agents" / "keep", "");
    stdfs::create_symlink(outside.path(), root / "agents" / "away");
    put(outside.path() / "target.md", "outside");
    stdfs::create_symlink(outside.path() / "target.md", root / "agents" / "link.md");
    // The first two go through a linked folder, one as a memory file to merge and one as a plain
    // file, since the two are handled differently. The third treats a link to a file as a folder.
    // All are skipped without failing the call.
    auto const written = apply_files({data("agents/away/memory.md", 1, "planted"),
                                         data("agents/away/new.md", 1, "planted"),
                                         data("agents/link.md/x", 1, "planted")},
        root);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->count, 0U);
    EXPECT_EQ(get(outside.path() / "target.md"), "outside");
    EXPECT_FALSE(stdfs::exists(outside.path() / "memory.md"));
    EXPECT_FALSE(stdfs::exists(outside.path() / "new.md"));
}

TEST(ApplyFiles, MergesMemoryFilesWhateverTheirTimes)
{
    TempDir dir;
    auto const root = dir.path();
    put(root / "team-memory.md", "a\nb\n");
    // The local file is far newer than the incoming one at time 1. For a plain file that would
    // keep the local copy, but a merge ignores times.
    set_time(root / "team-memory.md", 9000);
    // A local memory file that is not valid UTF-8 cannot be merged; it is left as it is and gets
    // no note.
    put(root / "agents" / "bad" / "memory.md", "\xff kept\n");
    auto const written = apply_files({data("team-memory.md", 1, "b\nc\n"), data("agents/ada/memory.md", 1, "x"),
                                         data("agents/bad/memory.md", 1, "new\n"),
                                         data("agents/ada/memory.md", 1, "x\n"), data("agents/eve/memory.md", 1, ""),
                                         data("agents/eve/memory.md", 1, "")},
        root);
    ASSERT_TRUE(written) << written.error().message();
    // Each file is noted once. The second copy for ada adds no line, so nothing is written. For
    // eve an empty text still creates the file the first time and changes nothing the second time.
    EXPECT_EQ(written->notes,
        (std::vector<std::string> {"team-memory.md (memory lines added)", "agents/ada/memory.md (memory lines added)",
            "agents/eve/memory.md (memory lines added)"}));
    EXPECT_EQ(get(root / "agents" / "eve" / "memory.md"), "");
    EXPECT_EQ(get(root / "team-memory.md"), "a\nb\nc\n");
    EXPECT_EQ(get(root / "agents" / "ada" / "memory.md"), "x\n");
    EXPECT_EQ(get(root / "agents" / "bad" / "memory.md"), "\xff kept\n");
}

TEST(ApplyFiles, TombstonesHoldBackOlderCopiesInEitherOrder)
{
    for (bool tombstone_first : {true, false}) {
        for (std::int64_t mtime : {900, 1001}) {
            SCOPED_TRACE(testing::Message() << "tombstone first " << tombstone_first << ", time " << mtime);
            TempDir dir;
            auto const root = dir.path();
            auto const memory = data("agents/ada/memory.md", mtime, "line\n");
            auto const tomb = tombstone(TOMB_ID, "agents/ada", 1000);
            // The same pair is applied in both orders and must end the same way, so a tombstone
            // has to take effect even on a file that stands before it in the list.
            auto files = tombstone_first ? std::vector {tomb, memory} : std::vector {memory, tomb};
            auto const written = apply_files(files, root);
            ASSERT_TRUE(written) << written.error().message();
            // The tombstone is a written file and counts as 1. The memory file adds to that only
            // with time 1001, after the deletion at 1000; at 900 it is neither counted nor left on
            // disk.
            EXPECT_EQ(written->count, mtime > 1000 ? 2U : 1U);
            EXPECT_EQ(stdfs::exists(root / "agents" / "ada" / "memory.md"), mtime > 1000);
        }
    }
}

TEST(ApplyFiles, BadBase64StopsAtItsFile)
{
    TempDir dir;
    auto const root = dir.path();
    auto broken = data("agents/ada/3.md", 1, "three");
    // Seven characters do not fill groups of four, so the decoder refuses the text for lack of
    // padding.
    broken.content_b64 = "dGhyZWU";
    auto const written = apply_files({data("agents/ada/1.md", 1, "one"), data("agents/ada/2.md", 1, "two"), broken,
                                         data("agents/ada/4.md", 1, "four"), data("agents/ada/5.md", 1, "five")},
        root);
    // The call as a whole fails, but nothing is rolled back: files 1 and 2 stay written, and the
    // work stops at the broken one. A caller must therefore expect part of the files on disk after
    // an error.
    ASSERT_FALSE(written);
    EXPECT_TRUE(stdfs::exists(root / "agents" / "ada" / "1.md"));
    EXPECT_TRUE(stdfs::exists(root / "agents" / "ada" / "2.md"));
    EXPECT_FALSE(stdfs::exists(root / "agents" / "ada" / "3.md"));
    EXPECT_FALSE(stdfs::exists(root / "agents" / "ada" / "4.md"));
}

} // namespace
} // namespace qlm::sync
