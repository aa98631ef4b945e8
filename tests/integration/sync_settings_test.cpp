// The sync settings routes of a real node: its name and switches, its known peers and the change
// log, with and without an account.
#include "tests/integration/running_node.hpp"

#include "core/json/json.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/support/wait_until.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace sync_settings_test {

namespace {

// Runs a node whose config already holds two peers and has sync switched off, next to a fake
// account service. Tests start without an account; those that need one sign in first, and from
// then on a rename goes through the service.
class SyncSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.set_account("acc-1", "Ann Lee", "ann@example.org");
        // Must come before the node is created, which finds its settings in this file. The order
        // of the peers matters too: the tests expect node-lap first and node-den second.
        write_desk_config(root(), service.base_url(),
            "\n[sync]\nenabled = false\n\n[[sync.peers]]\nid = \"node-lap\"\nname = \"Lap\"\n"
            "addresses = [\"127.0.0.2:7000\"]\n\n[[sync.peers]]\nid = \"node-den\"\nname = \"Den\"\naddresses = []\n");
        node.emplace(root());
        ASSERT_TRUE(node->wait_listening()) << node->log();
    }

    // A directory below the temporary one, and the same path for the config writer and the node.
    std::filesystem::path root() const { return dir.path() / "data"; }

    // The default body is an empty JSON object, so a call without a body still sends valid JSON
    // that changes nothing.
    http::Response send(std::string method, std::string_view path, std::string body = "{}")
    {
        return node->request(std::move(method), path, {{"content-type", "application/json"}}, std::move(body));
    }
    json::Value status()
    {
        auto const answer = node->request("GET", "/api/sync/status");
        EXPECT_EQ(answer.status, 200) << answer.body;
        // An answer that does not parse becomes a null value instead of ending the test here, so
        // the comparison made by the caller fails.
        return json::parse(answer.body).value_or(json::Value());
    }

    // Members are destroyed in reverse order: the node goes first, then its directory, then the
    // service it talks to. Keep the node last. It is optional because it can be created only after
    // SetUp has written the config.
    fakes::FakeAccountService service;
    TempDir dir;
    std::optional<RunningNode> node;
};

TEST_F(SyncSettings, SwitchesAndTheNameWithoutAnAccount)
{
    // Pairs of sent and stored seconds. Ten is the lowest interval kept: 0 and 5 are raised to 10
    // without an error, while 10 and 11 stay as sent.
    for (auto const& [sent, stored] : std::vector<std::pair<int, int>> {{0, 10}, {5, 10}, {10, 10}, {11, 11}}) {
        ASSERT_EQ(send("POST", "/api/sync/config", fmt::format(R"({{"interval_secs":{}}})", sent)).body,
            R"({"ok":true})");
        EXPECT_EQ(status()["interval_secs"].as_u64(), std::uint64_t(stored)) << sent;
    }
    ASSERT_EQ(send("POST", "/api/sync/config",
                  R"({"node_name":"  Study  ","enabled":true,"relay_url":"  https://relay.example/a b  "})")
                  .body,
        R"({"ok":true})");
    auto const set = status();
    // The blanks around the name are cut off. The relay address is trimmed the same way, but the
    // blank inside it stays.
    EXPECT_EQ(set["node"]["name"].string(), "Study");
    EXPECT_EQ(set["enabled"], json::Value(true));
    EXPECT_EQ(set["relay_url"].string(), "https://relay.example/a b");
    EXPECT_TRUE(read_file(root() / "accounts" / "guest" / "config.toml").find("name = \"Study\"") != std::string::npos);

    // A blank name renames nothing; the switches of the same body still apply.
    ASSERT_EQ(send("POST", "/api/sync/config", R"({"node_name":"   ","relay_url":"   ","enabled":false})").body,
        R"({"ok":true})");
    auto const cleared = status();
    EXPECT_EQ(cleared["node"]["name"].string(), "Study");
    // A blank relay address clears the setting, unlike the blank name in the same body, which
    // leaves the old one standing.
    EXPECT_TRUE(cleared["relay_url"].is_null());
    EXPECT_EQ(cleared["enabled"], json::Value(false));
    EXPECT_EQ(send("POST", "/api/sync/config").body, R"({"ok":true})");
    // A negative interval is refused outright and not raised to 10 like the small values above.
    EXPECT_EQ(send("POST", "/api/sync/config", R"({"interval_secs":-1})").status, 422);
    // Without an account the rename stays on this computer; the service was not asked.
    EXPECT_TRUE(service.requests("device_rename").empty());
}

TEST_F(SyncSettings, ARenameThroughTheAccountThatFailsLeavesTheSwitches)
{
    ASSERT_EQ(send("POST", "/api/account/login", R"({"email":"ann@example.org","password":"first long pass"})").status,
        200);
    // Makes the service refuse the rename. Its error text is expected back from the node word for
    // word.
    service.set_answer("device_rename", 500, R"({"error":"names are resting"})");
    EXPECT_EQ(send("POST", "/api/sync/config", R"({"node_name":"Study","enabled":true,"interval_secs":99})").body,
        R"({"error":"names are resting"})");
    // The body carried a name and two switches. Since the rename failed, none of the three may
    // have changed, which rules out storing the switches before the service has agreed.
    auto const kept = status();
    EXPECT_EQ(kept["enabled"], json::Value(false));
    EXPECT_NE(kept["interval_secs"].as_u64(), std::uint64_t(99));
    EXPECT_EQ(kept["node"]["name"].string(), "Desk");

    service.clear_answer("device_rename");
    EXPECT_EQ(send("POST", "/api/sync/config", R"({"node_name":" Study ","interval_secs":99})").body,
        R"({"ok":true})");
    // Takes the last recorded request, as the refused attempt may be in the list too. Both sides
    // are parsed, so the order of the fields plays no part. The name was trimmed before it was
    // sent.
    EXPECT_EQ(*json::parse(service.requests("device_rename").back().body),
        *json::parse(R"({"name":"Study","node_id":"node-desk"})"));
    auto const renamed = status();
    EXPECT_EQ(renamed["node"]["name"].string(), "Study");
    EXPECT_EQ(renamed["interval_secs"].as_u64(), std::uint64_t(99));
}

TEST_F(SyncSettings, PeersAreEditedTrimmedAndDropped)
{
    // Addresses are trimmed and blank ones dropped, so three entries become one. The body has no
    // name, and the old one, "Lap", is kept.
    EXPECT_EQ(send("PUT", "/api/sync/peers/node-lap", R"({"addresses":["  127.0.0.3:7000  ",""," "]})").body,
        R"({"ok":true})");
    auto peers = status()["peers"];
    EXPECT_EQ(json::to_string(peers.array()[0]["addresses"]), R"(["127.0.0.3:7000"])");
    EXPECT_EQ(peers.array()[0]["name"].string(), "Lap");
    EXPECT_EQ(send("PUT", "/api/sync/peers/node-lap", R"({"name":" Lap top "})").body, R"({"ok":true})");
    peers = status()["peers"];
    // A peer's name is stored as sent, blanks included, unlike the node's own name, which is
    // trimmed. The addresses set before stay, since this body did not mention them.
    EXPECT_EQ(peers.array()[0]["name"].string(), " Lap top ");
    EXPECT_EQ(json::to_string(peers.array()[0]["addresses"]), R"(["127.0.0.3:7000"])");

    // Ids are compared with their letter case, so node-LAP is not node-lap. An edit of an unknown
    // peer is an error, while deleting one, as the next call does, is answered with ok.
    EXPECT_EQ(send("PUT", "/api/sync/peers/node-LAP", R"({"name":"x"})").body, R"({"error":"no such peer"})");
    EXPECT_EQ(node->request("DELETE", "/api/sync/peers/node-none").body, R"({"ok":true})");
    EXPECT_EQ(node->request("DELETE", "/api/sync/peers/node-lap").body, R"({"ok":true})");
    peers = status()["peers"];
    ASSERT_EQ(peers.array().size(), 1U);
    EXPECT_EQ(peers.array()[0]["id"].string(), "node-den");
    // The status alone could come from memory; this shows that the entry has left the file as
    // well.
    EXPECT_EQ(read_file(root() / "accounts" / "guest" / "config.toml").find("node-lap"), std::string::npos);
}

TEST_F(SyncSettings, DeletingAPeerDropsItsDeviceEntryAtOnce)
{
    // The account's other computer answers nowhere, so the round leaves its changes in the mailbox
    // and records it by name.
    service.set_answer("nodes", 200,
        R"({"nodes":[{"node_id":"node-lap","name":"Lap","addresses":["127.0.0.1:1"],"wrapped_key":"sealed",)"
        R"("online":false,"kind":"computer"}]})");
    // The list of computers is set before this sign-in because signing in starts a round of its
    // own, which already uses it.
    ASSERT_EQ(send("POST", "/api/account/login", R"({"email":"ann@example.org","password":"first long pass"})").status,
        200);
    // An interval of an hour keeps timed rounds from falling into the test.
    ASSERT_EQ(send("POST", "/api/sync/config", R"({"enabled":true,"interval_secs":3600})").body, R"({"ok":true})");
    // A round already running (the sign-in's own) takes this one as the next to follow it.
    ASSERT_EQ(send("POST", "/api/sync/now").body, R"({"ok":true})");
    ASSERT_TRUE(wait_until([&] { return !status()["devices"].array().empty(); }));
    auto const devices = status()["devices"];
    ASSERT_EQ(devices.array().size(), 1U) << json::to_string(devices);
    EXPECT_EQ(devices.array()[0]["id"].string(), "node-lap");
    EXPECT_EQ(devices.array()[0]["status"]["route"].string(), "mailbox");

    // A round still to come (the node's loop starts one of its own) records the computer again,
    // as the account still lists it: such a round stamps a later second, so the drop is looked at
    // again, while one with the old stamp is the entry the delete left.
    auto const recorded = devices.array()[0]["status"]["last_attempt"].string();
    // Compares the times as text and waits until the clock has passed the recorded stamp. From
    // then on a new round cannot write the same stamp, so an equal one below can mean only the old
    // entry.
    ASSERT_TRUE(wait_until([&] { return sync::now_text() > recorded; }));
    json::Value after;
    // Five tries allow for a round that records the computer again between the delete and the look
    // at the status. Each try deletes anew; if the entry keeps coming back, the check after the
    // loop fails.
    for (int tries = 0; tries < 5; ++tries) {
        EXPECT_EQ(node->request("DELETE", "/api/sync/peers/node-lap").body, R"({"ok":true})");
        after = status();
        auto const& left = after["devices"].array();
        if (left.empty())
            break;
        ASSERT_NE(left[0]["status"]["last_attempt"].string(), recorded) << "the delete left the entry";
    }
    EXPECT_EQ(json::to_string(after["devices"]), "[]");
    // The delete took away the configured peer along with the device entry, and the other peer is
    // untouched.
    ASSERT_EQ(after["peers"].array().size(), 1U);
    EXPECT_EQ(after["peers"].array()[0]["id"].string(), "node-den");
}

TEST_F(SyncSettings, TheLogIsListedInOrderAndBounded)
{
    {
        // The inner block closes this second connection to the database before the node is asked
        // for the log.
        RawDb db(root() / "accounts" / "guest" / "koltrane.db");
        ASSERT_TRUE(db.exec("DELETE FROM sync_log"));
        // Writes 5001 rows, one more than the most that a single answer holds. The first has a
        // payload that is not JSON; row i of the others holds {"i":i}.
        ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
                            "INSERT INTO sync_log (node_id, ts, entity, entity_id, op, payload) "
                            "SELECT 'node-desk', 't', 'session', 's' || i, 'upsert', "
                            "CASE WHEN i = 1 THEN 'not json' ELSE '{\"i\":' || i || '}' END FROM n"));
    }
    auto const rows = [&](std::string_view query) {
        auto const answer = node->request("GET", fmt::format("/api/sync/log{}", query));
        EXPECT_EQ(answer.status, 200) << query << " " << answer.body;
        return json::parse(answer.body).value_or(json::Value());
    };
    // A limit of 100000 is cut to 5000 without an error. With no limit given 500 rows come, and a
    // limit of 0 means none, not the default.
    EXPECT_EQ(rows("?limit=100000").array().size(), 5000U);
    EXPECT_EQ(rows("").array().size(), 500U);
    EXPECT_EQ(json::to_string(rows("?limit=0")), "[]");
    // A negative start is accepted and lists from the beginning, whereas a negative limit is
    // refused with 400 at the end of this test.
    auto const first = rows("?since=-7&limit=2");
    ASSERT_EQ(first.array().size(), 2U);
    // A payload that does not parse is given as null, and its row stays in the list. Sound
    // payloads come back as JSON values, not as quoted text.
    EXPECT_TRUE(first.array()[0]["payload"].is_null());
    EXPECT_EQ(json::to_string(first.array()[1]["payload"]), R"({"i":2})");
    EXPECT_EQ(first.array()[1]["entity_id"].string(), "s2");
    // The start is exclusive: after the number of s2 comes s3. The number is read from the answer,
    // since rows deleted earlier may have used up the low ones.
    auto const later = rows(fmt::format("?since={}&limit=1", first.array()[1]["seq"].as_i64().value_or(0)));
    EXPECT_EQ(later.array()[0]["entity_id"].string(), "s3");
    EXPECT_EQ(node->request("GET", "/api/sync/log?limit=-1").status, 400);
}

} // namespace

} // namespace sync_settings_test
} // namespace qlm::test_support
