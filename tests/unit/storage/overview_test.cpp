/*
 * Checks two helpers of the storage overview: is_listed_path, which compares places rather than
 * spellings, and line_bytes, which adds one line's size to a running sum.
 */
#include "core/storage/storage.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qlm::storage {
namespace {

namespace stdfs = std::filesystem;

TEST(StorageOverview, ListedPathsAndLineBytes)
{
    test_support::TempDir dir;
    stdfs::create_directories(dir.path() / "a");
    stdfs::create_directories(dir.path() / "b");
    // "b/../a" is the same place as "a", and the missing "x" before it does not stop the search.
    // Paths that do not exist can still match, as the third check shows.
    EXPECT_TRUE(is_listed_path(dir.path() / "a", {dir.path() / "x", dir.path() / "b" / ".." / "a"}));
    EXPECT_FALSE(is_listed_path(dir.path() / "a", {}));
    EXPECT_TRUE(is_listed_path("/no/such/place", {"/no/such/place"}));
    EXPECT_FALSE(is_listed_path("/no/such/place", {"/no/such/other"}));
    struct Case {
        char const* entry;
        std::uint64_t sum;
    };
    // Each sum starts at 10. A whole number that is not negative adds its 5, unless "own" is true;
    // anything else adds nothing.
    Case const cases[] = {
        {R"({"bytes":5})", 15},
        {R"({"bytes":5,"own":true})", 10},
        {R"({"bytes":5,"own":false})", 15},
        {R"({"bytes":-5})", 10},
        {R"({"bytes":5.5})", 10},
        {R"({"bytes":"5"})", 10},
        {R"({})", 10},
        {R"([5])", 10},
    };
    for (auto const& c : cases)
        EXPECT_EQ(line_bytes(10, QLM_MUST(json::parse(c.entry))), c.sum) << c.entry;
}

} // namespace
} // namespace qlm::storage
