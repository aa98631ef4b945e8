/*
 * Checks how an exchange between peers is sized. `next_bundle_budget` turns the outcome of one
 * request into the byte budget of the next, and `share_of_pull` cuts a pull request down to what
 * fits such a budget. Each test runs a table of named cases and then one check outside it. The
 * budget moves between LEAST_BUNDLE_BUDGET and PEER_BUNDLE_LIMIT, and a cut request comes back as
 * a part to ask now and a part for later that together make the whole.
 */
#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qlm::sync {
namespace {

using std::chrono::milliseconds;

TEST(BundleBudgetTest, ARequestThatRanOutOfTimeHalvesAndOneThatWentFastGrowsBack)
{
    constexpr std::uint64_t MIB = 1 << 20;
    struct Case {
        char const* name;
        std::uint64_t budget;
        // On a timeout the smaller of this and the budget is halved: a budget of 8 MiB with 3 MiB
        // carried gives 1.5 MiB, and 1 MiB with 5 MiB carried gives 512 KiB.
        std::uint64_t carried;
        bool timed_out;
        // Growth needs a filled budget and a time of at most 3,000 ms; one millisecond more leaves
        // the budget as it was.
        milliseconds took;
        std::uint64_t next;
    };
    Case const cases[] = {
        {"timed out: half of the budget", 8 * MIB, 8 * MIB, true, milliseconds(6'000), 4 * MIB},
        {"timed out with less asked: half of what it carried", 8 * MIB, 3 * MIB, true, milliseconds(6'000),
            3 * MIB / 2},
        {"timed out with one entry over the budget: half of the budget", 1 * MIB, 5 * MIB, true,
            milliseconds(6'000), MIB / 2},
        {"timed out at the floor: the floor", LEAST_BUNDLE_BUDGET, LEAST_BUNDLE_BUDGET, true,
            milliseconds(6'000), LEAST_BUNDLE_BUDGET},
        {"carried its budget within half the time: twice", 1 * MIB, 1 * MIB, false, milliseconds(3'000),
            2 * MIB},
        {"carried its budget but slowly: the same", 1 * MIB, 1 * MIB, false, milliseconds(3'001), 1 * MIB},
        {"carried little, fast: the same", 4 * MIB, 1 * MIB, false, milliseconds(100), 4 * MIB},
        {"fast at the ceiling: the ceiling", PEER_BUNDLE_LIMIT, PEER_BUNDLE_LIMIT, false, milliseconds(100),
            PEER_BUNDLE_LIMIT},
        {"fast below the ceiling: up to the ceiling", 6 * MIB, 6 * MIB, false, milliseconds(100),
            PEER_BUNDLE_LIMIT},
        {"fast from the floor: twice the floor", LEAST_BUNDLE_BUDGET, LEAST_BUNDLE_BUDGET, false,
            milliseconds(100), 2 * LEAST_BUNDLE_BUDGET},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_bundle_budget(c.budget, c.carried, c.timed_out, c.took), c.next);
    }
    // Halving from the ceiling reaches the floor and stays there; growing from it comes back.
    std::uint64_t budget = PEER_BUNDLE_LIMIT;
    // Carrying exactly the budget makes each step a plain halving until the floor stops it; any
    // steps left over then check that the floor holds.
    for (int n = 0; n < 20; ++n)
        budget = next_bundle_budget(budget, budget, true, milliseconds(6'000));
    EXPECT_EQ(budget, LEAST_BUNDLE_BUDGET);
    for (int n = 0; n < 20; ++n)
        budget = next_bundle_budget(budget, budget, false, milliseconds(10));
    EXPECT_EQ(budget, PEER_BUNDLE_LIMIT);
}

records::Manifest peer_with(std::vector<records::FileEntry> files, std::vector<records::SessionDigest> chats)
{
    return {{"peer", "Peer", {}, ""}, std::move(files), std::move(chats), {}};
}

TEST(PullShareTest, FilesThenWholeChatsWithinTheBudgetTheFirstAlways)
{
    // Files by their base64 text (and 64), chats by a row and each message (512 each).
    auto const peer = peer_with({{"agents/a.md", 0, 3'000, "h"}, {"agents/b.md", 0, 30'000, "h"}},
        {{"chat-1", "t", 10, "t"}, {"chat-2", "t", 100, "t"}, {"chat-3", "t", 1, "t"}});
    // chat-2 is asked for its messages but not for its row, so the two chat lists differ in length
    // and still have to be cut at the same chat.
    records::PullRequest const request {{"me", "Me", {}, ""}, {"agents/a.md", "agents/b.md"},
        {"chat-1", "chat-3"}, {"chat-1", "chat-2", "chat-3"}, {}, std::nullopt};
    struct Case {
        char const* name;
        std::uint64_t budget;
        std::vector<std::string> files;
        std::vector<std::string> sessions;
        std::vector<std::string> messages_for;
    };
    // The sums behind the budgets: 3,000 bytes are 4,000 in base64, and 64 plus the 11 characters
    // of the path make 4,075; the second file comes to 40,075 the same way. chat-1 has 10
    // messages, so its row and messages add 11 * 512 = 5,632, and 49,782 is just enough for both
    // files and that chat.
    Case const cases[] = {
        {"a tiny budget: the first file alone", 1, {"agents/a.md"}, {}, {}},
        {"both files", 4'075 + 40'075, {"agents/a.md", "agents/b.md"}, {}, {}},
        {"and the first chat, row and messages", 44'150 + 11 * 512, {"agents/a.md", "agents/b.md"},
            {"chat-1"}, {"chat-1"}},
        {"everything", 1 << 30, {"agents/a.md", "agents/b.md"}, {"chat-1", "chat-3"},
            {"chat-1", "chat-2", "chat-3"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const share = share_of_pull(request, peer, c.budget);
        EXPECT_EQ(share.asked.files, c.files);
        EXPECT_EQ(share.asked.sessions, c.sessions);
        EXPECT_EQ(share.asked.messages_for, c.messages_for);
        EXPECT_EQ(share.asked.from.id, "me");
        EXPECT_EQ(share.later.from.id, "me");
        // Nothing lost or doubled: the share and the rest make the request, each list in order.
        auto const joined = [](std::vector<std::string> a, std::vector<std::string> const& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        EXPECT_EQ(joined(share.asked.files, share.later.files), request.files);
        EXPECT_EQ(joined(share.asked.sessions, share.later.sessions), request.sessions);
        EXPECT_EQ(joined(share.asked.messages_for, share.later.messages_for), request.messages_for);
    }
    // The first chat goes even when it alone is over the budget, and nothing after it.
    records::PullRequest const chats_only {{"me", "Me", {}, ""}, {}, {"chat-2"}, {"chat-2", "chat-3"}, {}, std::nullopt};
    auto const share = share_of_pull(chats_only, peer, 1);
    EXPECT_EQ(share.asked.sessions, std::vector<std::string> {"chat-2"});
    EXPECT_EQ(share.asked.messages_for, std::vector<std::string> {"chat-2"});
    EXPECT_EQ(share.later.messages_for, std::vector<std::string> {"chat-3"});
    // One row and 100 messages make 51,712 against a budget of 1. The estimate covers the part
    // asked now, so chat-3, which waits in `later`, is not in it.
    EXPECT_EQ(share.estimate, 101U * 512);
}

} // namespace
} // namespace qlm::sync
