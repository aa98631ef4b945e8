/*
 * Checks that folders and files are ordered by name without regard to case, with equal names left
 * in the order they came.
 */
#include "server/api/listing_order.hpp"

#include <gtest/gtest.h>

namespace qlm::api {
namespace {

TEST(ListingOrder, FoldersByLowerCasedNameKeepingTies)
{
    // The accented name goes last because its first UTF-8 byte, C3, is greater than the z of zeta.
    std::vector<std::string> folders {"beta", "Alpha", "alpha", "été", "zeta", "ALPHA"};
    sort_folders(folders);
    EXPECT_EQ(folders, (std::vector<std::string> {"Alpha", "alpha", "ALPHA", "beta", "zeta", "été"}));
}

TEST(ListingOrder, FilesByNameOnly)
{
    std::vector<DirFile> files {{"b.txt", 1}, {"A.txt", 99}, {"a.txt", 5}, {"B.TXT", 0}};
    sort_files(files);
    std::vector<std::string> names;
    for (auto const& file : files)
        names.push_back(file.name + ":" + std::to_string(file.size));
    EXPECT_EQ(names, (std::vector<std::string> {"A.txt:99", "a.txt:5", "b.txt:1", "B.TXT:0"}));
}

} // namespace
} // namespace qlm::api
