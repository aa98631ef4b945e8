/*
 * Runs whole exchanges with a peer against fake HTTP servers on this computer. A scripted server
 * answers the manifest, pull and push requests with bodies sealed by a team key, and a real engine
 * in a scratch folder plays the local side. Addresses are tried in turn until a manifest opens and
 * names the wanted node; from then on the exchange stays with that address. The tests read the
 * requests each server recorded to see how far the exchange got.
 */
#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/store/store.hpp"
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
    // The copy runs to the end of the decoded bytes, so the hex must not give more bytes than a
    // TeamKey holds.
    auto const bytes = QLM_MUST(encoding::hex_decode(PEER_KEY_HEX));
    TeamKey key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string sealed(TeamKey const& key, std::string_view plain)
{
    // Sealed bytes may contain zeros, so the string is built with an explicit length.
    auto const bytes = seal_with_team_key(key, encoding::bytes_of(plain));
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// A peer scripted on the module's own sealing: it answers as `id`, with nothing to offer; one that
// does not answer pulls fails them with 500.
void script_peer(
    fakes::FakeHttpServer& server, std::string const& id, TeamKey const& key = team(), bool answers_pull = true)
{
    // The handlers run after this function has returned, so they hold copies of the id and the key
    // instead of the references passed in.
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
        // The config must be in place before the engine is created, since the node id in it is
        // what the requests later carry in x-qlm-node.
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

    // Members are destroyed in reverse order, so the fixture lets go of the engine before the
    // folder it works in is removed.
    test_support::TempDir m_dir;
    engine::SharedEngine m_engine;
};

TEST_F(ExchangeTest, TheRightComputerAtTheSecondAddress)
{
    fakes::FakeHttpServer wrong;
    fakes::FakeHttpServer right;
    script_peer(wrong, "someone-else");
    script_peer(right, "peer");
    // The wrong node comes first, so the exchange has to read its manifest, reject it and move on
    // to the second address.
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
        // The signature is checked against the request's own path, so one signature reused for all
        // three requests would fail here.
        EXPECT_TRUE(verify_peer_request(
            team(), "node-me", *request.header("x-qlm-ts"), request.path, *request.header("x-qlm-sig")));
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
        EXPECT_TRUE(open_with_team_key(team(), encoding::bytes_of(request.body)));
    }
    // The wrong node sees the manifest request and nothing more, and its answer leaves no entry
    // under its id in the shared sync state.
    EXPECT_EQ(wrong.requests().size(), 1U);
    EXPECT_EQ(m_engine->sync_state->reported.count("someone-else"), 0U);
}

TEST_F(ExchangeTest, FailuresNameTheLastAddressOnly)
{
    fakes::FakeHttpServer refusing;
    fakes::FakeHttpServer other_team;
    fakes::FakeHttpServer other_node;
    refusing.on("POST", PEER_MANIFEST_PATH).reply(401, R"({"error":"peer signature rejected"})");
    // One flipped bit is enough for a different key. This peer gives the right id, but its
    // manifest never opens, so the id is not seen.
    auto another = team();
    another[0] ^= 1;
    script_peer(other_team, "peer", another);
    script_peer(other_node, "someone-else");
    struct Case {
        char const* name;
        std::vector<std::string> addresses;
        std::string error;
    };
    // The first and last case use the same two servers in opposite order. Each time the error is
    // that of the address tried last, which shows that an earlier failure is replaced, not added
    // to. The last message uses the name the peer gave for itself and the name that was looked
    // for.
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
    // This peer gives a correct manifest and then fails the pull, so the failure comes after the
    // address has been settled.
    script_peer(bound, "peer", team(), false);
    script_peer(second, "peer");
    auto const outcome = peer_exchange(*m_engine, team(), {"peer", "Peer", {address(bound), address(second)}});
    ASSERT_FALSE(outcome);
    // The message has no address in front, unlike failures while addresses are still being tried.
    // The second server could have answered, yet it gets no request, because the exchange does not
    // start over elsewhere.
    EXPECT_EQ(outcome.error().message(), "peer answered 500 Internal Server Error");
    EXPECT_TRUE(second.requests().empty());
}

// A peer that holds c1 and c2 and lists c3 too, and answers each pull with the first chat asked
// for alone: what a peer whose bundles hold one chat sends.
TEST_F(ExchangeTest, APullTooLargeForOneBundleIsPulledBundleByBundle)
{
    fakes::FakeHttpServer peer;
    peer.on("POST", PEER_PUSH_PATH).handle([](fakes::RecordedRequest const&) {
        return fakes::FakeReply {200, sealed(team(), R"({"files":0,"sessions":0,"messages":0})"), {}};
    });
    // The manifest lists all three chats with one message each, so all three are missing here and
    // are asked for.
    std::string digests;
    for (auto const* id : {"c1", "c2", "c3"}) {
        digests += std::string(digests.empty() ? "" : ",") + R"({"id":")" + id
            + R"(","updated_at":"2026-01-01T00:00:01Z","msg_count":1,"last_msg":"2026-01-01T00:00:02Z"})";
    }
    peer.on("POST", PEER_MANIFEST_PATH).handle([digests](fakes::RecordedRequest const&) {
        return fakes::FakeReply {200,
            sealed(team(), R"({"node":{"id":"peer","name":"Peer","addresses":[],"ts":""},"files":[],"sessions":[)"
                    + digests + R"(],"tombstones":[]})"),
            {}};
    });
    peer.on("POST", PEER_PULL_PATH).handle([](fakes::RecordedRequest const& request) {
        auto const opened = QLM_MUST(open_with_team_key(team(), encoding::bytes_of(request.body)));
        auto const asked = QLM_MUST(records::pull_request_from_json(
            std::string_view(reinterpret_cast<char const*>(opened.data()), opened.size())));
        records::Bundle bundle;
        // The peer never serves c3 although it lists it. A loop that ran until nothing was missing
        // would ask for it forever.
        if (!asked.sessions.empty() && asked.sessions.front() != "c3") {
            auto const& id = asked.sessions.front();
            // The update time here and the single message's time below agree with the digest in
            // the manifest, so a chat counts as complete once it is stored.
            bundle.sessions.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z",
                "2026-01-01T00:00:01Z", "peer"});
            bundle.messages.push_back({id + "-m", id, "user", "hello", std::nullopt, "text", std::nullopt,
                "2026-01-01T00:00:02Z", "peer"});
        }
        std::string text;
        records::encode_bundle(text, bundle);
        return fakes::FakeReply {200, sealed(team(), text), {}};
    });
    auto const outcome = peer_exchange(*m_engine, team(), {"peer", "Peer", {address(peer)}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The counts are the sum over all pulls: one chat and one message from each of the first two
    // answers, nothing from the third.
    EXPECT_EQ(outcome->pulled, (records::ApplyReport {0, 2, 2}));
    // Each pull asks for what is still missing; the answer that brings nothing new is the last.
    std::vector<std::vector<std::string>> asked;
    for (auto const& request : peer.requests()) {
        if (request.path != PEER_PULL_PATH)
            continue;
        auto const opened = QLM_MUST(open_with_team_key(team(), encoding::bytes_of(request.body)));
        asked.push_back(QLM_MUST(records::pull_request_from_json(
            std::string_view(reinterpret_cast<char const*>(opened.data()), opened.size())))
                .messages_for);
    }
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>> {{"c1", "c2", "c3"}, {"c2", "c3"}, {"c3"}}));
    // Exactly one message per chat shows that the repeated pulls neither lost nor doubled any.
    for (auto const* id : {"c1", "c2"})
        EXPECT_EQ(QLM_MUST(store::export_messages(m_engine->store, std::vector<std::string> {id})).size(), 1U) << id;
}

} // namespace
} // namespace qlm::sync
