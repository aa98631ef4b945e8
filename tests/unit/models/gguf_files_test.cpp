/*
 * Checks the search for model files in real temporary folders: which names count, how links are
 * treated, where the limit stops it and how the home folder is expanded.
 */
#include "core/models/gguf_files.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qlm::models {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// A set, so the tests don't depend on the order in which folders are read.
std::set<std::string> paths_of(std::vector<FoundModelFile> const& found)
{
    std::set<std::string> paths;
    for (auto const& file : found)
        paths.insert(file.path);
    return paths;
}

TEST(FindGgufFiles, ListsModelFilesAtAnyDepthByTheirExtension)
{
    TempDir dir;
    auto const root = dir.path() / "models";
    put(root / "a.gguf", "12345");
    put(root / "A.Gguf", "x");
    put(root / "deep" / "er" / "b.GGUF", "xy");
    // These four names must not match: nothing before the dot, a further extension, another
    // extension, and one that merely begins with the right letters.
    put(root / ".gguf", "no name before the dot");
    put(root / "a.gguf.part", "partial");
    put(root / "notes.txt", "n");
    put(root / "x.ggufs", "n");
    // A folder with a matching name is no model file.
    stdfs::create_directories(root / "folder.gguf");
    // Lies outside the searched root, so it could be found only through the two links below;
    // neither the linked file nor the linked folder is followed.
    put(dir.path() / "elsewhere" / "linked.gguf", "l");
    stdfs::create_symlink(dir.path() / "elsewhere" / "linked.gguf", root / "link.gguf");
    stdfs::create_directory_symlink(dir.path() / "elsewhere", root / "linked-folder");

    auto const found = find_gguf_files(root.string(), 200);
    EXPECT_EQ(paths_of(found),
        (std::set<std::string> {(root / "a.gguf").string(), (root / "A.Gguf").string(),
            (root / "deep" / "er" / "b.GGUF").string()}));
    auto const a = std::ranges::find(found, (root / "a.gguf").string(), &FoundModelFile::path);
    ASSERT_NE(a, found.end());
    EXPECT_EQ(a->size, 5u);

    // A single file is its own result; nothing at all is an empty list.
    EXPECT_EQ(find_gguf_files((root / "A.Gguf").string(), 200),
        (std::vector<FoundModelFile> {{(root / "A.Gguf").string(), 1}}));
    EXPECT_TRUE(find_gguf_files((root / "notes.txt").string(), 200).empty());
    EXPECT_TRUE(find_gguf_files((dir.path() / "missing").string(), 200).empty());
    EXPECT_TRUE(find_gguf_files((root / "link.gguf").string() + "x", 200).empty());
}

TEST(FindGgufFiles, StopsAtTheLimit)
{
    TempDir dir;
    // Spreads 50 files over each of five folders, so the limit of 200 has to count across folders
    // and not within one.
    for (int i = 0; i < 250; ++i)
        put(dir.path() / fmt::format("sub{}", i % 5) / fmt::format("m{}.gguf", i), "m");
    EXPECT_EQ(find_gguf_files(dir.path().string(), 200).size(), 200u);
    EXPECT_EQ(find_gguf_files(dir.path().string(), 1000).size(), 250u);
    EXPECT_EQ(find_gguf_files(dir.path().string(), 0).size(), 0u);
}

TEST(FindGgufFiles, ExpandsTheHomeFolderButDoesNotTrim)
{
    TempDir home;
    // Points the home folder at the temporary one for this test, so "~/models" resolves to the
    // file written below.
    ScopedEnv env("HOME", home.path().c_str());
    put(home.path() / "models" / "q.gguf", "q");
    EXPECT_EQ(paths_of(find_gguf_files("~/models", 200)),
        (std::set<std::string> {(home.path() / "models" / "q.gguf").string()}));
    EXPECT_EQ(find_gguf_files("~", 200).size(), 1u);
    // With a space in front the "~" no longer leads the path, so it is not expanded and nothing is
    // found.
    EXPECT_TRUE(find_gguf_files(" ~/models", 200).empty());
}

} // namespace
} // namespace qlm::models
