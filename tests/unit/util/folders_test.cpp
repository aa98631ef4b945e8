/*
 * Walks directory listings with next_subdir, which moves the caller's iterator on to the next
 * folder and returns its path, or nothing at the end.
 */
#include "core/util/folders.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

TEST(NextSubdir, YieldsFoldersAndLinksToFoldersThenStaysAtTheEnd)
{
    test_support::TempDir dir;
    test_support::put(dir.path() / "file.txt", "x");
    std::filesystem::create_directories(dir.path() / "top");
    // The target does not exist, so this link must be passed over like the plain file. "top" stays
    // the only match, as the listing order is unspecified.
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "broken");
    std::filesystem::directory_iterator listing(dir.path());
    auto const first = next_subdir(listing);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir.path() / "top");
    EXPECT_FALSE(next_subdir(listing));
    // Incrementing an end iterator is undefined, so a further call must notice the end first.
    EXPECT_FALSE(next_subdir(listing));

    std::filesystem::create_directories(dir.path() / "empty");
    std::filesystem::directory_iterator empty(dir.path() / "empty");
    EXPECT_FALSE(next_subdir(empty));

    std::filesystem::create_directory_symlink(dir.path() / "top", dir.path() / "empty" / "link");
    std::filesystem::directory_iterator linked(dir.path() / "empty");
    // The path of the link comes back, not that of its target.
    EXPECT_EQ(next_subdir(linked), dir.path() / "empty" / "link");
}

} // namespace
} // namespace qlm::util
