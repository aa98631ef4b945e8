/*
 * Checks how computers join one sync team and remember each other. A pairing code is base64url
 * over JSON with a version, the team key, the sending node and perhaps a relay; one node makes it
 * with `make_pair_code` and another takes it in with `join_with_code`. The tests use real engines
 * on account folders of their own and compare three places: the config, the secrets on disk and
 * the addresses held in `sync_state`. The last tests cover what is kept of a peer that reports
 * itself and the order in which its addresses are tried.
 */
#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qlm::sync {
namespace {

using test_support::get;
using test_support::put;

// 64 lower-case hex digits, 32 bytes: the one length a code accepts for its key. The tests use it
// both as a team key and as an account's wrap key.
constexpr char ACCOUNT_WRAP_HEX[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// An Engine on an account folder of its own, with this node's id and the secrets given.
class SyncNodeTest : public testing::Test {
protected:
    // `sync` is appended after the [node] table, so it has to open with a table header of its own;
    // otherwise TOML would count its keys as part of [node]. Empty `secrets` means that no secrets
    // file is written. A failed creation is reported here and gives a null engine.
    engine::SharedEngine make(std::string const& id, std::string const& secrets = "", std::string const& sync = "")
    {
        config::DataPaths paths {m_dir.path() / id / "accounts" / "a", m_dir.path() / id};
        put(paths.account_dir / "config.toml", "[node]\nid = \"" + id + "\"\nname = \"Name of " + id + "\"\n" + sync);
        if (!secrets.empty())
            put(paths.account_dir / "secrets.toml", secrets);
        auto made = engine::create(paths);
        EXPECT_TRUE(made) << made.error().full_text();
        return made ? *made : nullptr;
    }

    static std::string secret(engine::Engine const& engine, char const* name)
    {
        // Read from disk and not from the engine, so the tests see what was really stored. A file
        // that does not load and a name that is missing both give an empty text.
        auto const secrets = config::load_secrets(engine.paths.account_dir);
        auto const found = secrets ? secrets->find(name) : config::Secrets::const_iterator {};
        return secrets && found != secrets->end() ? found->second : std::string();
    }

    test_support::TempDir m_dir;
};

std::string code_of(std::string const& key, std::uint8_t v = 1, std::string id = "other")
{
    // Encodes whatever it is given, without checking version or key, which is how the tests get
    // well-formed codes with bad contents.
    return pair_code_text({v, key, {std::move(id), "Other", {"10.0.0.9:7788"}, ""}, std::nullopt});
}

TEST(ReadPairCode, RefusesInThreeWords)
{
    std::string const key = std::string(ACCOUNT_WRAP_HEX);
    auto const good = code_of(key);
    std::string upper = key;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        char const* name;
        std::string code;
        char const* error; // nullptr: read
    };
    // The three errors follow the three steps of reading: the base64url alphabet, then the JSON,
    // then version and key. White space is trimmed at the ends but not inside. Version 256 does
    // not fit the 8-bit field and fails as JSON, while version 2 fits and is refused later. The
    // row of 62 digits shows that an even count is not enough: it has to be 64.
    Case const cases[] = {
        {"as made", good, nullptr},
        {"spaces and line feeds around", " \n" + good + "\r\n ", nullptr},
        {"upper-case key", code_of(upper), nullptr},
        {"a line break inside", good.substr(0, 4) + "\n" + good.substr(4), "that is not a pairing code"},
        {"padding", good + "=", "that is not a pairing code"},
        {"standard alphabet", "+" + good.substr(1), "that is not a pairing code"},
        {"a slash", good.substr(0, 8) + "/" + good.substr(9), "that is not a pairing code"},
        {"not JSON", encoding::base64url_encode("{\"v\":1"), "pairing code did not parse"},
        {"version 256", encoding::base64url_encode(R"({"v":256,"key":"ab","node":["n","N",[]]})"),
            "pairing code did not parse"},
        {"version 2", code_of(key, 2), "pairing code version or key is not valid"},
        {"63 digits", code_of(key.substr(1)), "pairing code version or key is not valid"},
        {"62 digits", code_of(key.substr(2)), "pairing code version or key is not valid"},
        {"66 digits", code_of(key + "00"), "pairing code version or key is not valid"},
        {"not a digit", code_of("g" + key.substr(1)), "pairing code version or key is not valid"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = read_pair_code(c.code);
        if (!c.error) {
            EXPECT_TRUE(read) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
    }
}

TEST_F(SyncNodeTest, PairingMakesOneKeyAndHandsItOn)
{
    auto const first = make("node-a", "", "[sync]\nrelay_url = \"https://relay.example\"\n");
    auto const code = make_pair_code(*first);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(code->find_first_of("=+/"), std::string::npos);
    auto const stored = secret(*first, "sync_team_key");
    ASSERT_EQ(stored.size(), 64U);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto const again = QLM_MUST(make_pair_code(*first));
    // A second code reuses the stored key. Making a new one here would cut off computers that had
    // joined with the first code.
    EXPECT_EQ(secret(*first, "sync_team_key"), QLM_MUST(read_pair_code(again)).key);
    auto const json = QLM_MUST(encoding::base64url_decode(*code));
    std::string const text(json.begin(), json.end());
    // The start and the end are compared as text, which fixes the order of the fields. The
    // addresses between them are left open.
    EXPECT_TRUE(text.starts_with(R"({"v":1,"key":")" + stored + R"(","node":{"id":"node-a","name":"Name of node-a",)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(},"relay":"https://relay.example"})")) << text;

    // Joining: the key stored as the code carries it, the peer added with the code's addresses.
    auto const second = make("node-b", "", "[sync]\nrelay_url = \"https://mine.example\"\n");
    {
        // The block lets go of the mutex before the next code is made. std::mutex is not
        // recursive, so a call that locked it again on this thread would hang.
        std::lock_guard lock(first->sync_state->own_addresses_mutex);
        first->sync_state->own_addresses = {"10.1.1.1:7788"};
    }
    auto const with_address = QLM_MUST(make_pair_code(*first));
    auto const joined = join_with_code(*second, with_address);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, (config::PeerConfig {"node-a", "Name of node-a", {"10.1.1.1:7788"}}));
    EXPECT_EQ(secret(*second, "sync_team_key"), stored);
    // A relay of the joining node's own wins over the one in the code.
    EXPECT_EQ(second->config.read()->sync.relay_url, "https://mine.example");
    EXPECT_EQ(second->config.read()->sync.peers, std::vector {*joined});
    EXPECT_NE(get(second->paths.account_dir / "config.toml").find("node-a"), std::string::npos);
    // The addresses of the code go to two places: into the config with the peer, and into the
    // reported ones.
    EXPECT_EQ(second->sync_state->reported["node-a"], std::vector<std::string> {"10.1.1.1:7788"});
    auto const second_secrets = QLM_MUST(config::load_secrets(second->paths.account_dir));
    auto const first_secrets = QLM_MUST(config::load_secrets(first->paths.account_dir));
    EXPECT_EQ(team_key(second_secrets), team_key(first_secrets));

    // The own code: refused, its key kept.
    auto const own = join_with_code(*first, code_of(std::string(ACCOUNT_WRAP_HEX), 1, "node-a"));
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(), "that code is from this node");
    // This is the key from the code and no longer `stored`: the key is taken in before the node id
    // is compared.
    EXPECT_EQ(secret(*first, "sync_team_key"), ACCOUNT_WRAP_HEX);
}

TEST_F(SyncNodeTest, AStoredKeyWithWhiteSpaceAroundItMakesASoundCode)
{
    // The doubled backslash puts an escape into the TOML text, so the stored value has a space
    // before the key and a real line feed after it. Both must be gone from the code, or its key
    // would not be 64 digits long.
    auto const node = make("node-a", std::string("sync_team_key = \" ") + ACCOUNT_WRAP_HEX + "\\n\"\n");
    auto const code = make_pair_code(*node);
    ASSERT_TRUE(code) << code.error().message();
    auto const read = read_pair_code(*code);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->key, ACCOUNT_WRAP_HEX);
}

TEST_F(SyncNodeTest, JoiningAKnownPeerKeepsItsAddressesAndTakesItsName)
{
    auto const node = make("node-b", "",
        "[sync]\n[[sync.peers]]\nid = \"other\"\nname = \"Old\"\naddresses = [\"192.168.1.5:7788\"]\n");
    auto const joined = join_with_code(*node, code_of(std::string(ACCOUNT_WRAP_HEX)));
    ASSERT_TRUE(joined) << joined.error().message();
    auto const peers = node->config.read()->sync.peers;
    // Peers are matched by id, so joining again updates the entry instead of adding a second one.
    // The code's address does not replace the configured one.
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0], (config::PeerConfig {"other", "Other", {"192.168.1.5:7788"}}));
    // No relay of its own: the code's (none here) is taken.
    EXPECT_FALSE(node->config.read()->sync.relay_url);
}

TEST_F(SyncNodeTest, ASignedInComputerHandsOnItsAccountKeyAndJoinsNoOtherTeam)
{
    auto const signed_in = make("node-a", std::string("wrap_key = \"") + ACCOUNT_WRAP_HEX + "\"\n");
    auto const code = make_pair_code(*signed_in);
    ASSERT_TRUE(code) << code.error().message();
    // The code's key comes from the account's wrap key through `team_key`. No team key is stored
    // beside it, so there is no second key that could come to differ.
    EXPECT_EQ(secret(*signed_in, "sync_team_key"), "");
    auto const signed_in_secrets = QLM_MUST(config::load_secrets(signed_in->paths.account_dir));
    auto const account_key = team_key(signed_in_secrets);
    ASSERT_TRUE(account_key);
    EXPECT_EQ(QLM_MUST(read_pair_code(*code)).key, encoding::hex_encode(*account_key));

    auto const other = make("node-b");
    ASSERT_TRUE(join_with_code(*other, *code));
    auto const other_secrets = QLM_MUST(config::load_secrets(other->paths.account_dir));
    EXPECT_EQ(team_key(other_secrets), account_key);

    auto const other_code = QLM_MUST(make_pair_code(*other));
    // This code carries the very key the account already yields, and it is refused all the same:
    // what counts is being signed in, not whether the keys differ.
    auto const refused = join_with_code(*signed_in, other_code);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), SIGNED_IN_CANNOT_JOIN);
    EXPECT_EQ(secret(*signed_in, "sync_team_key"), "");
}

TEST_F(SyncNodeTest, RememberPeerKeepsNamesAndReportedAddresses)
{
    auto const node = make("node-me", "", "[sync]\n[[sync.peers]]\nid = \"known\"\nname = \"Known\"\n");
    auto const config_text = [&] { return get(node->paths.account_dir / "config.toml"); };
    auto const before = config_text();
    // The node's own id and an empty id leave no trace, neither as a peer nor as reported
    // addresses.
    remember_peer(*node, {"node-me", "Me", {"10.0.0.1:1"}, ""});
    remember_peer(*node, {"", "Nobody", {"10.0.0.2:1"}, ""});
    EXPECT_TRUE(node->sync_state->reported.empty());
    // An empty name must not wipe the known one. The config file stays byte for byte the same,
    // while the address is still noted.
    remember_peer(*node, {"known", "", {"10.0.0.3:1"}, ""});
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(node->sync_state->reported["known"], std::vector<std::string> {"10.0.0.3:1"});
    remember_peer(*node, {"known", "Renamed", {}, ""});
    remember_peer(*node, {"new", "New", {"10.0.0.4:1"}, ""});
    auto const peers = node->config.read()->sync.peers;
    // Neither peer has addresses here: reported ones live in `sync_state` alone and are not
    // written to the config.
    EXPECT_EQ(peers, (std::vector<config::PeerConfig> {{"known", "Renamed", {}}, {"new", "New", {}}}));
    EXPECT_NE(config_text().find("Renamed"), std::string::npos);
    EXPECT_EQ(node->sync_state->reported["new"], std::vector<std::string> {"10.0.0.4:1"});
}

TEST_F(SyncNodeTest, CandidatesComeDiscoveredReportedThenConfiguredEachOnce)
{
    auto const node = make("node-me");
    node->sync_state->discovered["p"] = {"10.0.0.1:1", "10.0.0.2:1"};
    node->sync_state->reported["p"] = {"[2001:db8::1]:1", "10.0.0.2:1", ""};
    config::PeerConfig const peer {"p", "P", {"10.0.0.1:1", "10.0.0.9:1"}};
    // An address keeps the place and label of its first appearance: the configured one that was
    // also discovered stays "lan" and is not repeated as "manual". A bracketed address is "ipv6",
    // and an empty text passes through as "lan".
    EXPECT_EQ(candidate_addresses(*node, peer),
        (std::vector<CandidateAddress> {{"10.0.0.1:1", "lan"}, {"10.0.0.2:1", "lan"}, {"[2001:db8::1]:1", "ipv6"},
            {"", "lan"}, {"10.0.0.9:1", "manual"}}));
    // No source knows an address for this peer, so the exchange ends in an error that gives the
    // peer's name, not its id.
    auto const none = peer_exchange(*node, TeamKey {}, {"q", "Quiet", {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no address known for Quiet");
}

} // namespace
} // namespace qlm::sync
