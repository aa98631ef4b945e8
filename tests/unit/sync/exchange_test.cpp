#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

using test_support::put;

constexpr char PEER_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

TeamKey team()
{
    auto const bytes = QLM_MUST(encoding::hex_decode(PEER_KEY_HEX));
    TeamKey key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string sealed(TeamKey const& key, std::string_view plain)
{
    auto const bytes = seal_with_team_key(key, encoding::bytes_of(plain));
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// A peer scripted on the module's own sealing: it answers as `id`, with nothing to offer; one that
// does not answer pulls fails them with 500.
void script_peer(
    fakes::FakeHttpServer& server, std::string const& id, TeamKey const& key = team(), bool answers_pull = true)
{
    server.on("POST", PEER_MANIFEST_PATH)
        .handle([id, key](fakes::RecordedRequest const&) {
            return fakes::FakeReply {200,
                sealed(key, R"({"node":{"id":")" + id + R"(","name":"Name of )" + id
                        + R"(","addresses":[],"ts":""},"files":[],"sessions":[],"tombstones":[]})"),
                {{"content-type", "application/octet-stream"}}};
        });
    server.on("POST", PEER_PULL_PATH).handle([key, answers_pull](fakes::RecordedRequest const&) {
        return answers_pull ? fakes::FakeReply {200, sealed(key, "{}"), {}} : fakes::FakeReply {500, "", {}};
    });
    server.on("POST", PEER_PUSH_PATH).handle([key](fakes::RecordedRequest const&) {
        return fakes::FakeReply {200, sealed(key, R"({"files":0,"sessions":0,"messages":0})"), {}};
    });
}

class ExchangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        config::DataPaths paths {m_dir.path() / "accounts" / "a", m_dir.path()};
        put(paths.account_dir / "config.toml", "[node]\nid = \"node-me\"\nname = \"Me\"\n");
        auto made = engine::create(paths);
        ASSERT_TRUE(made) << made.error().full_text();
        m_engine = *made;
    }

    static std::string address(fakes::FakeHttpServer const& server)
    {
        return "127.0.0.1:" + std::to_string(server.port());
    }

    test_support::TempDir m_dir;
    engine::SharedEngine m_engine;
};

TEST_F(ExchangeTest, TheRightComputerAtTheSecondAddress)
{
    fakes::FakeHttpServer wrong;
    fakes::FakeHttpServer right;
    script_peer(wrong, "someone-else");
    script_peer(right, "peer");
    auto const outcome = peer_exchange(*m_engine, team(), {"peer", "Peer", {address(wrong), address(right)}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->route, "manual " + address(right));
    EXPECT_EQ(outcome->pushed, (records::ApplyReport {0, 0, 0}));
    // In step already, all three requests go all the same, each signed for its own path.
    auto const requests = right.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (auto const& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.header("x-qlm-node"), "node-me");
        EXPECT_TRUE(verify_peer_request(
            team(), "node-me", *request.header("x-qlm-ts"), request.path, *request.header("x-qlm-sig")));
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
        EXPECT_TRUE(open_with_team_key(team(), encoding::bytes_of(request.body)));
    }
    EXPECT_EQ(wrong.requests().size(), 1U);
    EXPECT_EQ(m_engine->sync_state->reported.count("someone-else"), 0U);
}

TEST_F(ExchangeTest, FailuresNameTheLastAddressOnly)
{
    fakes::FakeHttpServer refusing;
    fakes::FakeHttpServer other_team;
    fakes::FakeHttpServer other_node;
    refusing.on("POST", PEER_MANIFEST_PATH).reply(401, R"({"error":"peer signature rejected"})");
    auto another = team();
    another[0] ^= 1;
    script_peer(other_team, "peer", another);
    script_peer(other_node, "someone-else");
    struct Case {
        char const* name;
        std::vector<std::string> addresses;
        std::string error;
    };
    Case const cases[] = {
        {"refused", {address(other_node), address(refusing)}, address(refusing) + ": peer answered 401 Unauthorized"},
        {"another key", {address(other_team)},
            address(other_team) + ": sealed body did not open: wrong team key or tampered"},
        {"another node", {address(refusing), address(other_node)},
            address(other_node) + " is node Name of someone-else not Peer"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const outcome = peer_exchange(*m_engine, team(), {"peer", "Peer", c.addresses});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.error);
    }
}

TEST_F(ExchangeTest, AFailureAfterTheRightManifestEndsTheExchangeThere)
{
    fakes::FakeHttpServer bound;
    fakes::FakeHttpServer second;
    script_peer(bound, "peer", team(), false);
    script_peer(second, "peer");
    auto const outcome = peer_exchange(*m_engine, team(), {"peer", "Peer", {address(bound), address(second)}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "peer answered 500 Internal Server Error");
    EXPECT_TRUE(second.requests().empty());
}

} // namespace
} // namespace qlm::sync
