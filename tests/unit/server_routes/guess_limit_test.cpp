#include "server/routes/guess_limit.hpp"

#include <gtest/gtest.h>

namespace qlm::api::test {
namespace {

using namespace std::chrono_literals;
using Clock = GuessLimit::Clock;

constexpr GuessLimit::Limits LIMITS {.wrong_in_row = 3, .pause = 30s, .forget = 10min, .addresses = 4};

TEST(GuessLimit, AFewWrongInARowMakeTheAddressWaitAndEachFurtherOneAgain)
{
    GuessLimit limit(LIMITS);
    auto const t0 = Clock::time_point {} + 1h;
    limit.wrong("a", t0);
    limit.wrong("a", t0 + 1s);
    EXPECT_EQ(limit.wait("a", t0 + 1s), 0s) << "two wrong ones are no reason to wait";
    limit.wrong("a", t0 + 2s);
    EXPECT_EQ(limit.wait("a", t0 + 2s), 30s);
    EXPECT_EQ(limit.wait("a", t0 + 12s), 20s);
    EXPECT_EQ(limit.wait("b", t0 + 12s), 0s) << "another address goes on";
    EXPECT_EQ(limit.wait("a", t0 + 32s), 0s) << "the pause ends";

    // After the pause one more wrong one is enough to wait again.
    limit.wrong("a", t0 + 33s);
    EXPECT_EQ(limit.wait("a", t0 + 33s), 30s);
}

TEST(GuessLimit, ARightOneOrAQuietWhileForgetsTheWrongOnes)
{
    GuessLimit limit(LIMITS);
    auto const t0 = Clock::time_point {} + 1h;
    limit.wrong("a", t0);
    limit.wrong("a", t0);
    limit.right("a");
    limit.wrong("a", t0);
    limit.wrong("a", t0);
    EXPECT_EQ(limit.wait("a", t0), 0s) << "the right one started the count again";

    limit.wrong("b", t0);
    limit.wrong("b", t0);
    limit.wrong("b", t0 + 11min);
    EXPECT_EQ(limit.wait("b", t0 + 11min), 0s) << "wrong ones far apart do not add up";
    limit.wrong("b", t0 + 11min);
    limit.wrong("b", t0 + 11min);
    EXPECT_EQ(limit.wait("b", t0 + 11min), 30s);
}

TEST(GuessLimit, ManyAddressesDropTheStaleOnesFirst)
{
    GuessLimit limit(LIMITS);
    auto const t0 = Clock::time_point {} + 1h;
    for (int i = 0; i < 3; ++i)
        limit.wrong("waiting", t0);
    limit.wrong("stale-1", t0 - 20min);
    limit.wrong("stale-2", t0 - 20min);
    limit.wrong("zz-fresh", t0);
    // Full: a new address pushes out the stale ones, never the one that waits.
    limit.wrong("new-1", t0 + 1s);
    limit.wrong("new-2", t0 + 1s);
    limit.wrong("new-3", t0 + 1s);
    EXPECT_EQ(limit.wait("waiting", t0 + 1s), 29s);
}

} // namespace
} // namespace qlm::api::test
