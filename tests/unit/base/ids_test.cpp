/*
 * Checks the form of generated identifiers and that they differ from one another. The values are
 * random, so the tests look at length, alphabet and the fixed digits of a version 4 UUID rather
 * than at whole strings.
 */
#include "core/base/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qlm {
namespace {

TEST(Ids, UuidV4HasTheCanonicalShape)
{
    for (int round = 0; round < 64; ++round) {
        std::string id = ids::new_uuid_v4();
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-');
            else
                EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'));
        }
        EXPECT_EQ(id[14], '4') << "version";
        // The variant is the bit pattern 10 at the top of this digit, leaving 8, 9, a and b.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << "variant";
    }
}

TEST(Ids, UuidsDoNotRepeat)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(ids::new_uuid_v4()).second);
}

TEST(Ids, AccessKeysHaveTheFormOfTheNodesKeys)
{
    std::regex const form("qlm_[0-9a-f]{32}[0-9a-f]{32}");
    auto const one = ids::new_access_key();
    EXPECT_TRUE(std::regex_match(one, form)) << one;
    // Two UUIDs of version 4: "4" and the variant digit in each half.
    for (std::size_t half : {4U, 36U}) {
        // Without hyphens the version digit moves from 14 to 12 and the variant digit from 19 to
        // 16.
        EXPECT_EQ(one[half + 12], '4');
        EXPECT_NE(std::string("89ab").find(one[half + 16]), std::string::npos);
    }
    EXPECT_NE(ids::new_access_key(), one);
}

} // namespace
} // namespace qlm
