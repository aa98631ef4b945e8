/*
 * Checks which of the asked paths collect_pictures lets through for a list of allowed folders. One
 * test lays out files, a symbolic link and a missing name in a scratch directory; the other uses
 * the real home folder, which it only names and never changes.
 */
#include "core/media/media.hpp"

#include "core/config/data_dir.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

TEST(CollectPictures, OnlyPathsAtOrUnderAnAllowedFolderWithLinksResolved)
{
    test_support::TempDir dir;
    auto const pics = dir.path() / "pics";
    auto const outside = dir.path() / "private";
    test_support::put(pics / "a.png", "x");
    test_support::put(outside / "key.png", "x");
    std::filesystem::create_directories(dir.path() / "picsmore");
    std::filesystem::create_symlink(outside, pics / "door");
    std::vector<std::filesystem::path> const allowed {pics};
    // The third only shares the beginning of its name with pics, the fourth climbs out through ..
    // and the fifth leaves through the link. The last does not exist and still passes, so a path
    // is judged by its place.
    std::vector<std::string> const asked {
        (pics / "a.png").string(),
        pics.string(),
        (dir.path() / "picsmore" / "b.png").string(),
        (pics / ".." / "private" / "key.png").string(),
        (pics / "door" / "key.png").string(),
        (pics / "new.png").string(),
    };
    EXPECT_EQ(collect_pictures(asked, allowed),
        (std::vector<std::filesystem::path> {pics / "a.png", pics, pics / "new.png"}));
}

TEST(CollectPictures, HomeAlonePassesOnlyUnderAnAllowedFolderAboveIt)
{
    auto const home = config::expand_home("~");
    std::vector<std::string> const asked {"~"};
    EXPECT_EQ(collect_pictures(asked, std::vector<std::filesystem::path> {home}),
        std::vector<std::filesystem::path> {home});
    EXPECT_EQ(collect_pictures(asked, std::vector<std::filesystem::path> {home.parent_path()}),
        std::vector<std::filesystem::path> {home});
    // Permission runs downwards only: a folder below home does not admit home itself.
    EXPECT_TRUE(collect_pictures(asked, std::vector<std::filesystem::path> {home / "Pictures"}).empty());
}

} // namespace
} // namespace qlm::media
