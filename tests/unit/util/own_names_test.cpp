/*
 * Tests how an address or host name is recognised as this computer. Three loopback checks run over
 * one shared table, so their differences show in each row. is_this_computer then combines the
 * loopback names with a list of the computer's own names.
 */
#include "core/util/own_names.hpp"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

TEST(OwnNames, LoopbackAddressesPeersAndNames)
{
    struct Case {
        char const* address;
        bool loopback_address;
        bool loopback_peer;
        bool loopback_name;
    };
    // The whole 127.x.x.x range counts, but only written with four parts, so "127.1" fails. An
    // IPv4 loopback address mapped into IPv6 passes as a peer only, and "localhost" in any case
    // passes as a name only.
    Case const cases[] = {
        {"127.0.0.1", true, true, true},
        {"127.255.0.9", true, true, true},
        {"::1", true, true, true},
        {"::ffff:127.0.0.1", false, true, false},
        {"::ffff:127.3.2.1", false, true, false},
        {"::ffff:192.168.1.20", false, false, false},
        {"192.168.1.20", false, false, false},
        {"::2", false, false, false},
        {"128.0.0.1", false, false, false},
        {"localhost", false, false, true},
        {"LocalHost", false, false, true},
        {"a.localhost", false, false, false},
        {"localhost.", false, false, false},
        {"127.1", false, false, false},
        {"", false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_loopback_address(c.address), c.loopback_address);
        EXPECT_EQ(is_loopback_peer(c.address), c.loopback_peer);
        EXPECT_EQ(is_loopback_name(c.address), c.loopback_name);
    }
}

TEST(OwnNames, TheComputersOwnNamesCountWithoutRegardToCase)
{
    OwnNames const names {.names = {"desk-7", "192.168.1.20"}};
    int asked = 0;
    // The names come through a callable so that they are fetched only when needed; asked counts
    // the fetches. The explicit return type hands out a reference instead of a copy.
    auto const own = [&]() -> OwnNames const& {
        ++asked;
        return names;
    };
    EXPECT_TRUE(is_this_computer("localhost", own));
    EXPECT_TRUE(is_this_computer("127.0.0.2", own));
    EXPECT_EQ(asked, 0) << "a loopback name needs no list of the computer's names";
    EXPECT_TRUE(is_this_computer("DESK-7", own));
    EXPECT_TRUE(is_this_computer("192.168.1.20", own));
    EXPECT_FALSE(is_this_computer("desk-8", own));
    EXPECT_FALSE(is_this_computer("example.com", own));

    // The real list differs between computers, so only what must hold on each of them is checked.
    auto const here = OwnNames::of_this_computer();
    ASSERT_FALSE(here.names.empty());
    EXPECT_TRUE(here.holds("127.0.0.1"));
}

} // namespace
} // namespace qlm::util
