/*
 * Builds small archives in a temporary folder, unpacks them and checks what lands on disk and what
 * the errors say. The kind of an archive is decided by its first bytes, so several tests give a
 * file a misleading name. Tar forms go through the tar program found on PATH, while zips have
 * their own rules for modes, paths and links. The last test covers the step after unpacking, where
 * a fresh folder takes the place of an installed one.
 */
#include "core/runtime/runtime.hpp"

#include "tests/support/archives.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qlm::runtime {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_tar;
using test_support::write_zip;
using test_support::ZipEntry;
using Kind = ZipEntry::Kind;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a special bit that
// survived unpacking shows up as a difference. If stat fails, the test is marked failed and the
// zeroed struct gives mode 0.
mode_t mode_of(stdfs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class Unpacking : public ::testing::Test {
protected:
    void SetUp() override { stdfs::create_directories(out); }

    // A folder with a program and a data file, as the parts' archives hold them.
    stdfs::path tree() const
    {
        // Lies beside the output folder, not in it, so what a test finds in the output can only
        // have come from unpacking.
        auto folder = dir.path() / "tree";
        put(folder / "llama-b1" / "llama-server", "#!/bin/sh\necho server\n");
        stdfs::permissions(folder / "llama-b1" / "llama-server", stdfs::perms(0755));
        put(folder / "llama-b1" / "README", "read me");
        return folder;
    }

    TempDir dir;
    // Must stay declared after the temporary folder, because members are initialised in order and
    // this path is made from it.
    stdfs::path out = dir.path() / "out";
};

TEST_F(Unpacking, TellsTheKindFromTheFirstBytes)
{
    // The tar mark sits at offset 257 and is five bytes long, so 257 + 5 = 262 bytes are the least
    // that can be recognised. The 261-byte row lacks the last letter and stays Unknown.
    std::string tar_head(262, '\0');
    tar_head.replace(257, 5, "ustar");
    // Rows whose bytes hold a NUL need an explicit length: the sixth byte of the xz mark is zero,
    // and a plain literal would end after five, which is the row that must be Unknown.
    struct Case {
        char const* name;
        std::string bytes;
        ArchiveKind kind;
    } const cases[] = {
        {"empty", "", ArchiveKind::Unknown},
        {"one byte", "P", ArchiveKind::Unknown},
        {"an error page", "<!DOCTYPE html><html>Not Found</html>", ArchiveKind::Unknown},
        {"zip", std::string("PK\x03\x04", 4) + "rest", ArchiveKind::Zip},
        {"empty zip", std::string("PK\x05\x06", 4), ArchiveKind::Zip},
        {"zip cut short", "PK\x03", ArchiveKind::Unknown},
        {"gzip", "\x1f\x8b", ArchiveKind::Gzip},
        {"xz cut after five bytes", "\xfd\x37\x7a\x58\x5a", ArchiveKind::Unknown},
        {"xz", std::string("\xfd\x37\x7a\x58\x5a\x00", 6), ArchiveKind::Xz},
        {"bzip2", "BZh9", ArchiveKind::Bzip2},
        {"zstd", "\x28\xb5\x2f\xfd", ArchiveKind::Zstd},
        {"tar", tar_head + "more", ArchiveKind::Tar},
        {"tar of 261 bytes", tar_head.substr(0, 261), ArchiveKind::Unknown},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        put(dir.path() / "file", test.bytes);
        EXPECT_EQ(archive_kind(dir.path() / "file"), test.kind);
    }
    // A file that cannot be read has no kind either; the caller gets Unknown, not an error.
    EXPECT_EQ(archive_kind(dir.path() / "missing"), ArchiveKind::Unknown);
}

TEST_F(Unpacking, EveryTarFormGoesThroughTarWhateverItsName)
{
    auto const folder = tree();
    // The first row is a gzipped tar called a.zip: going by the name would send it to the zip
    // reader.
    struct Case {
        char const* name;
        std::vector<std::string> flags;
    } const cases[] = {
        {"a.zip", {"-czf"}},
        {"a.tar.xz", {"-cJf"}},
        {"a.tar.bz2", {"-cjf"}},
        {"a.tar.zst", {"--zstd", "-cf"}},
        {"a.tar", {"-cf"}},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Each form starts from an empty folder; otherwise files left by the previous form would
        // satisfy the checks below.
        stdfs::remove_all(out);
        stdfs::create_directories(out);
        write_tar(dir.path() / test.name, folder, test.flags);
        auto unpacked = unpack_archive(dir.path() / test.name, out);
        ASSERT_TRUE(unpacked) << unpacked.error().full_text();
        EXPECT_EQ(get(out / "llama-b1" / "README"), "read me");
        EXPECT_EQ(mode_of(out / "llama-b1" / "llama-server") & 0111, 0111);
    }
}

TEST_F(Unpacking, ZipEntriesKeepTheirModesWithoutSpecialBits)
{
    // The reverse of the misnamed tar: a zip called .tar.gz. The last entry has no entries for its
    // parent folders, so unpacking has to create them.
    write_zip(dir.path() / "uv.tar.gz",
        {
            {.path = "uv-1/", .mode = 0755, .kind = Kind::Folder},
            {.path = "uv-1/uv", .data = "#!/bin/sh\n", .mode = 04755},
            {.path = "uv-1/notes.txt", .data = "notes", .mode = 0640},
            {.path = "deep/er/file", .data = "x", .mode = 01777},
        });
    auto unpacked = unpack_archive(dir.path() / "uv.tar.gz", out);
    ASSERT_TRUE(unpacked) << unpacked.error().full_text();
    EXPECT_EQ(get(out / "uv-1" / "uv"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(out / "uv-1" / "uv"), 0755u);
    EXPECT_EQ(mode_of(out / "uv-1" / "notes.txt"), 0640u);
    // A usual umask of 022 would turn 0777 into 0755 on creation, so the exact value shows that
    // the mode is set apart from creating the file. The sticky bit of 01777 is gone.
    EXPECT_EQ(mode_of(out / "deep" / "er" / "file"), 0777u);
}

TEST_F(Unpacking, ZipEntriesThatLeaveTheFolderOrAreLinksAreRefused)
{
    // For a link entry the data is its target. Zips may hold no links at all: "a/b" pointing to
    // its neighbour "c" is refused just like "lib" pointing to /etc.
    struct Case {
        char const* name;
        ZipEntry entry;
        char const* message;
    } const cases[] = {
        {"climbing", {.path = "../evil", .data = "x"},
            "could not unpack bad.zip: ../evil leads out of the folder"},
        {"climbing inside", {.path = "a/../../evil", .data = "x"},
            "could not unpack bad.zip: a/../../evil leads out of the folder"},
        {"absolute", {.path = "/tmp/evil", .data = "x"},
            "could not unpack bad.zip: /tmp/evil is an absolute path"},
        {"link", {.path = "lib", .data = "/etc", .mode = 0777, .kind = Kind::Link},
            "could not unpack bad.zip: lib is a link"},
        {"link inside", {.path = "a/b", .data = "c", .mode = 0777, .kind = Kind::Link},
            "could not unpack bad.zip: a/b is a link"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        stdfs::remove(dir.path() / "bad.zip");
        // A harmless entry comes first, so the refusal has to be found past the start of the
        // archive.
        write_zip(dir.path() / "bad.zip", {{.path = "fine", .data = "ok"}, test.entry});
        auto unpacked = unpack_archive(dir.path() / "bad.zip", out);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().message(), test.message);
        // Both climbing paths resolve to this place: from the output folder, "../evil" goes up one
        // level, and "a/../../evil" goes down one and up two.
        EXPECT_FALSE(stdfs::exists(dir.path() / "evil"));
        EXPECT_FALSE(stdfs::is_symlink(out / "lib"));
    }
}

TEST_F(Unpacking, ATarLinkLeadingOutFailsTheUnpack)
{
    TempDir elsewhere;
    auto const folder = tree();
    // A relative link to a neighbour stays within the folder, so tar archives may keep it, unlike
    // zips. Reading through it proves that it still resolves after unpacking.
    stdfs::create_symlink("README", folder / "llama-b1" / "readme-link");
    write_tar(dir.path() / "inside.tar.gz", folder);
    ASSERT_TRUE(unpack_archive(dir.path() / "inside.tar.gz", out));
    EXPECT_EQ(get(out / "llama-b1" / "readme-link"), "read me");

    // The target exists, so the link is refused for where it leads and not for being broken.
    stdfs::create_symlink(elsewhere.path(), folder / "llama-b1" / "escape");
    write_tar(dir.path() / "escape.tar.gz", folder);
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    auto unpacked = unpack_archive(dir.path() / "escape.tar.gz", out);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(),
        "could not unpack escape.tar.gz: llama-b1/escape leads out of the folder");
}

TEST_F(Unpacking, WhatIsNotAnArchiveSaysItsSize)
{
    // The size in the message is that of the file on disk; "<html>gone</html>" is 6 + 4 + 7 = 17
    // bytes.
    struct Case {
        char const* bytes;
        char const* message;
    } const cases[] = {
        {"",
            "page.tar.gz is not an archive (0 bytes). The download may have been replaced by an error page "
            "or "
            "cut short; try again."},
        {"x",
            "page.tar.gz is not an archive (1 bytes). The download may have been replaced by an error page "
            "or "
            "cut short; try again."},
        {"<html>gone</html>",
            "page.tar.gz is not an archive (17 bytes). The download may have been replaced by an "
            "error page or cut short; try again."},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.bytes);
        put(dir.path() / "page.tar.gz", test.bytes);
        auto unpacked = unpack_archive(dir.path() / "page.tar.gz", out);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().message(), test.message);
    }
}

TEST_F(Unpacking, TarsComplaintEndsTheMessage)
{
    // The two gzip bytes are enough to be taken for a Gzip archive, so the failure comes from tar
    // itself. Its wording differs between systems, hence only the beginning of the message and the
    // presence of more text are checked.
    put(dir.path() / "bad.tar.gz", std::string("\x1f\x8b", 2) + "not really gzip at all");
    auto damaged = unpack_archive(dir.path() / "bad.tar.gz", out);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with("could not unpack bad.tar.gz (Gzip archive): "))
        << damaged.error().message();
    EXPECT_GT(
        damaged.error().message().size(), std::string("could not unpack bad.tar.gz (Gzip archive): ").size());

    // A tar that fails saying nothing, then none at all.
    TempDir bin;
    put(bin.path() / "tar", "#!/bin/sh\nexit 2\n");
    stdfs::permissions(bin.path() / "tar", stdfs::perms(0755));
    {
        ScopedEnv path("PATH", bin.path().c_str());
        auto silent = unpack_archive(dir.path() / "bad.tar.gz", out);
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().message(), "could not unpack bad.tar.gz (Gzip archive)");
    }
    // This folder has no tar in it, so the program cannot be started at all, which is reported
    // differently from a tar that ran and failed.
    ScopedEnv path("PATH", dir.path().c_str());
    auto missing = unpack_archive(dir.path() / "bad.tar.gz", out);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("could not start tar to unpack bad.tar.gz: "))
        << missing.error().message();
}

TEST_F(Unpacking, ADamagedZipSaysSo)
{
    // The mark alone selects the zip reader, which then finds no usable contents.
    put(dir.path() / "cut.zip", std::string("PK\x03\x04", 4) + "cut short");
    auto unpacked = unpack_archive(dir.path() / "cut.zip", out);
    ASSERT_FALSE(unpacked);
    EXPECT_FALSE(unpacked.error().message().empty());
}

TEST(PartFolder, ReplacesTheOldFolderOrKeepsItWhenTheNewOneCannotMoveIn)
{
    // Both folders share one parent, so the new one can take its place by a rename within a file
    // system.
    TempDir dir;
    auto const part = dir.path() / "llama";
    put(part / "VERSION", "b1 vulkan");
    put(dir.path() / "fresh" / "VERSION", "b2 vulkan");
    ASSERT_TRUE(replace_part_folder(dir.path() / "fresh", part));
    EXPECT_EQ(get(part / "VERSION"), "b2 vulkan");
    EXPECT_FALSE(stdfs::exists(dir.path() / "fresh"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "llama.old"));

    // The new folder does not exist, so the swap fails. The caller must be left with the working
    // "b2" folder under its usual name, and with no llama.old beside it.
    auto failed = replace_part_folder(dir.path() / "missing", part);
    ASSERT_FALSE(failed);
    EXPECT_EQ(get(part / "VERSION"), "b2 vulkan");
    EXPECT_FALSE(stdfs::exists(dir.path() / "llama.old"));

    // A first installation has no old folder to replace, which must not count as a failure.
    stdfs::remove_all(part);
    put(dir.path() / "first" / "VERSION", "b3 vulkan");
    ASSERT_TRUE(replace_part_folder(dir.path() / "first", part));
    EXPECT_EQ(get(part / "VERSION"), "b3 vulkan");
}

} // namespace
} // namespace qlm::runtime
