#include "core/base/ids.hpp"

#include <gtest/gtest.h>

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
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << "variant";
    }
}

TEST(Ids, UuidsDoNotRepeat)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(ids::new_uuid_v4()).second);
}

} // namespace
} // namespace qlm
