#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

TEST(BundleSplit, ClosesOnlyAChunkThatHoldsSomething)
{
    BundleSplit split;
    split.size = 99;
    push_bundle_chunk(split);
    EXPECT_TRUE(split.chunks.empty());
    EXPECT_EQ(split.size, 0U);
    split.current.tombstones.push_back({});
    split.size = 5;
    push_bundle_chunk(split);
    ASSERT_EQ(split.chunks.size(), 1U);
    EXPECT_EQ(split.chunks[0].tombstones.size(), 1U);
    EXPECT_TRUE(split.current.tombstones.empty());
    EXPECT_EQ(split.size, 0U);
}

} // namespace
} // namespace qlm::sync
