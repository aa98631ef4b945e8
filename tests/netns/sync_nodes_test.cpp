// Real nodes keeping each other in step: each in a network namespace of its own on a hub, peers
// configured by hand with one team key or joined by a pairing code, rounds started through
// POST /api/sync/now and watched through GET /api/sync/status.

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/netns/converge.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/support/wait_until.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::NetnsHub;
using qlm::test_support::put;
using qlm::test_support::RawDb;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;

// One port per node: the HTTP client keeps idle connections by address, whatever the namespace.
std::uint16_t port_of(int host)
{
    return static_cast<std::uint16_t>(7788 + host);
}
constexpr char TEAM_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

using qlm::test_support::change_and_converge;
using qlm::test_support::elements;

struct Peer {
    int host;
    int network; // where the node reaches it
};

class SyncNodesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_nodes.clear();
        m_hub.reset();
    }

    // The hub with `hosts` hosts on `networks` networks, and each host's joins.
    void make_hub(int hosts, int networks, std::vector<std::pair<int, int>> const& joins)
    {
        auto made = NetnsHub::make("hsync", hosts, networks);
        ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
        m_hub = std::move(*made);
        for (auto const& [host, network] : joins)
            ASSERT_EQ(m_hub->join(host, network), "");
        m_nodes.resize(static_cast<std::size_t>(hosts));
    }

    stdfs::path account(int host) const
    {
        return m_dir.path() / ("node" + std::to_string(host)) / "accounts" / "guest";
    }

    static std::string id_of(int host) { return "node-" + std::string(1, static_cast<char>('a' + host)); }

    // config.toml with the peers, and the shared key unless `paired` is false; then the node.
    void start(int host, std::vector<Peer> const& peers, bool paired = true, std::string const& more_peers = {},
        bool own_rounds = true)
    {
        std::string text = "[node]\nid = \"" + id_of(host) + "\"\nname = \"Node " + std::to_string(host)
            + "\"\n[server]\nbind = \"0.0.0.0\"\nport = " + std::to_string(port_of(host)) + "\nrequire_auth = false\n";
        text += std::string("[sync]\nenabled = ") + (own_rounds ? "true" : "false") + "\ninterval_secs = 3600\n";
        for (auto const& peer : peers) {
            text += "[[sync.peers]]\nid = \"" + id_of(peer.host) + "\"\nname = \"Node " + std::to_string(peer.host)
                + "\"\naddresses = [\"" + NetnsHub::address(peer.host, peer.network) + ":" + std::to_string(port_of(peer.host))
                + "\"]\n";
        }
        put(account(host) / "config.toml", text + more_peers);
        if (paired)
            put(account(host) / "secrets.toml", std::string("sync_team_key = \"") + TEAM_KEY_HEX + "\"\n");
        ASSERT_TRUE(m_hub->enter(host));
        m_nodes[static_cast<std::size_t>(host)]
            = std::make_unique<RunningNode>(account(host).parent_path().parent_path());
        auto& node = *m_nodes[static_cast<std::size_t>(host)];
        bool const listening = node.wait_listening();
        m_hub->leave();
        ASSERT_TRUE(listening) << node.log();
    }

    // A node that only answers its peers: with its own rounds off (the first comes 6 s after the
    // start), each file moves once, in the rounds the test asks of the other node, rather than
    // twice at once, by both nodes' rounds.
    void start_source(int host) { start(host, {}, true, {}, false); }

    // A request to the node from inside its own namespace.
    qlm::http::Response ask(int host, std::string method, std::string const& path, std::string body = {})
    {
        EXPECT_TRUE(m_hub->enter(host));
        qlm::http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        auto answer = m_nodes[static_cast<std::size_t>(host)]->request(std::move(method), path, headers, body);
        m_hub->leave();
        return answer;
    }

    qlm::json::Value json_of(int host, std::string method, std::string const& path, std::string body = {})
    {
        auto const answer = ask(host, std::move(method), path, std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        auto parsed = qlm::json::parse(answer.body);
        EXPECT_TRUE(parsed) << answer.body;
        return parsed ? std::move(*parsed) : qlm::json::Value(nullptr);
    }

    // POST /api/sync/now from a thread of its own in the node's namespace: true when it was
    // answered 200, false when the node or the link went meanwhile.
    std::future<bool> round_in_background(int host)
    {
        auto const port = m_nodes[static_cast<std::size_t>(host)]->port();
        return std::async(std::launch::async, [this, host, port] {
            EXPECT_TRUE(m_hub->enter(host));
            qlm::http::Request request {
                .method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/now"};
            request.options.total_timeout = std::chrono::minutes(1);
            auto answer = qlm::http::send(request);
            m_hub->leave();
            return answer && answer->status == 200;
        });
    }

    void round(int host)
    {
        auto const answer = ask(host, "POST", "/api/sync/now");
        EXPECT_EQ(answer.body, R"({"ok":true})");
    }

    // The status record of the node's peer.
    qlm::json::Value status_of(int host, int peer)
    {
        auto const status = json_of(host, "GET", "/api/sync/status");
        for (auto const& entry : elements(status["peers"].as_array())) {
            if (entry["id"].as_string().value_or("") == id_of(peer))
                return entry["status"];
        }
        ADD_FAILURE() << "no peer " << id_of(peer) << " in " << qlm::json::to_string(status);
        return nullptr;
    }

    std::string state_of(int host)
    {
        return qlm::test_support::synced_state(
            [&](std::string const& path) { return json_of(host, "GET", path); }, account(host));
    }

    TempDir m_dir;
    std::unique_ptr<NetnsHub> m_hub;
    std::vector<std::unique_ptr<RunningNode>> m_nodes;
};

TEST_F(SyncNodesTest, TwoNodesConvergeAfterRandomChanges)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    start(0, {{1, 0}});
    start(1, {{0, 0}});
    std::set<std::string> memory;
    change_and_converge(2, {0, 1}, 54, [&](int h) { round(h); },
        [&](int h, std::string m, std::string p, std::string b) { return json_of(h, std::move(m), p, std::move(b)); },
        [&](int h) { return account(h); }, memory);
    auto const first = state_of(0);
    EXPECT_EQ(first, state_of(1));
    EXPECT_NE(first.find("team-memory.md"), std::string::npos);
    EXPECT_NE(first.find("\ntrash/"), std::string::npos) << "the seed deletes no chat";
    for (int host : {0, 1}) {
        auto const lines = qlm::test_support::lines_of(get(account(host) / "team-memory.md"));
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), memory);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a line twice";
    }
    auto const status = status_of(0, 1);
    EXPECT_EQ(status["route"].as_string().value_or(""), "lan 10.201.0.2:7789");
    EXPECT_TRUE(status["last_error"].is_null()) << qlm::json::to_string(status);
}

// Lines added to the team memory and to an agent's memory on both computers while rounds run back
// to back from both sides, each merging the other's lines into the files being appended to: every
// line answered 200 ends on both computers.
TEST_F(SyncNodesTest, MemoryLinesAddedOnBothSidesWhileRoundsRunAreAllKept)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    for (int host : {0, 1}) {
        put(account(host) / "agents" / "ada" / "agent.toml", "name = \"Ada\"\n");
        put(account(host) / "agents" / "ada" / "prompt.md", "You are Ada.\n");
        put(account(host) / "agents" / "ada" / "memory.md", "");
    }
    start(0, {{1, 0}});
    start(1, {{0, 0}});
    constexpr int ROUNDS = 30;
    constexpr int MOST_LINES = 400;
    std::atomic<int> rounding {2};
    std::vector<std::vector<std::string>> team(2);
    std::vector<std::vector<std::string>> own(2);
    std::vector<std::thread> threads;
    for (int host : {0, 1}) {
        threads.emplace_back([&, host] {
            for (int n = 0; n < ROUNDS; ++n)
                round(host);
            --rounding;
        });
        threads.emplace_back([&, host] {
            for (int n = 0; n < MOST_LINES && rounding > 0; ++n) {
                auto const line = fmt::format("said on {} as line {}", host, n);
                if (ask(host, "POST", "/api/team-memory", line).status == 200)
                    team[static_cast<std::size_t>(host)].push_back(line);
                if (ask(host, "POST", "/api/agents/ada/memory", "- " + line).status == 200)
                    own[static_cast<std::size_t>(host)].push_back("- " + line);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int n = 0; n < 2; ++n) {
        round(0);
        round(1);
    }
    for (int host : {0, 1}) {
        SCOPED_TRACE(fmt::format("node {}", host));
        auto const team_text = get(account(host) / "team-memory.md");
        auto const own_text = get(account(host) / "agents" / "ada" / "memory.md");
        for (int from : {0, 1}) {
            for (auto const& line : team[static_cast<std::size_t>(from)])
                EXPECT_NE(team_text.find(" " + line + "\n"), std::string::npos)
                    << "a team line is lost: " << line;
            for (auto const& line : own[static_cast<std::size_t>(from)])
                EXPECT_NE(own_text.find(line + "\n"), std::string::npos)
                    << "an agent's line is lost: " << line;
        }
    }
    EXPECT_FALSE(team[0].empty() || team[1].empty() || own[0].empty() || own[1].empty())
        << "a side wrote nothing";
}

TEST_F(SyncNodesTest, ThreeNodesInALineConvergeThroughTheMiddleOne)
{
    make_hub(3, 2, {{0, 0}, {1, 0}, {1, 1}, {2, 1}});
    start(0, {{1, 0}});
    start(1, {{0, 0}, {2, 1}});
    start(2, {{1, 1}});
    std::set<std::string> memory;
    change_and_converge(3, {2, 1, 0, 1, 2}, 3, [&](int h) { round(h); },
        [&](int h, std::string m, std::string p, std::string b) { return json_of(h, std::move(m), p, std::move(b)); },
        [&](int h) { return account(h); }, memory);
    auto const first = state_of(0);
    EXPECT_EQ(first, state_of(1));
    EXPECT_EQ(first, state_of(2));
    // A never reached C: it knows C only through B's rounds, not as a peer of its own.
    auto const status = json_of(0, "GET", "/api/sync/status");
    EXPECT_EQ(elements(status["peers"].as_array()).size(), 1U) << qlm::json::to_string(status);
}

TEST_F(SyncNodesTest, PeerThatIsGoneLeavesTheOthersUntouched)
{
    make_hub(3, 1, {{0, 0}, {1, 0}, {2, 0}});
    start(0, {{1, 0}, {2, 0}}, true,
        "[[sync.peers]]\nid = \"node-d\"\nname = \"Node 3\"\naddresses = [\"10.99.0.1:7788\"]\n");
    start(1, {{0, 0}});
    json_of(0, "POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya"}})");
    json_of(0, "POST", "/api/sessions", R"({"agent":"maya"})");
    round(0);
    auto const gone = status_of(0, 2);
    auto const error = std::string(gone["last_error"].as_string().value_or(""));
    EXPECT_TRUE(error.starts_with("10.201.0.3:7790: ")) << error;
    EXPECT_TRUE(gone["last_ok"].is_null());
    auto const reached = status_of(0, 1);
    EXPECT_TRUE(reached["last_error"].is_null()) << qlm::json::to_string(reached);
    // The round asked for, or B's own first cycle six seconds after its start, carried the chat.
    EXPECT_FALSE(reached["last_ok"].is_null()) << qlm::json::to_string(reached);
    EXPECT_EQ(elements(json_of(1, "GET", "/api/sessions").as_array()).size(), 1U);
    // No route at all: refused at once, with the address it tried.
    auto const unroutable = status_of(0, 3);
    EXPECT_TRUE(std::string(unroutable["last_error"].as_string().value_or("")).starts_with("10.99.0.1:7788: "))
        << qlm::json::to_string(unroutable);
}

TEST_F(SyncNodesTest, ChangesTravelWithoutBeingAskedFor)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    start(0, {{1, 0}});
    start(1, {{0, 0}});
    json_of(0, "POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya"}})");
    for (int n = 0; n < 10; ++n)
        json_of(0, "POST", "/api/sessions", R"({"agent":"maya"})");
    // The rounds that follow changes made through the API carry them; nobody asks for a round.
    EXPECT_TRUE(qlm::test_support::wait_until(
        [&] { return elements(json_of(1, "GET", "/api/sessions").as_array()).size() == 10; }));
}

TEST_F(SyncNodesTest, TimesArriveAsTheyWereWrittenAndTheDigestsAgree)
{
    // Times as another copy of the program may write them: nanoseconds with "Z", and "+00:00".
    stdfs::create_directories(account(0));
    {
        auto const made = qlm::store::open(account(0) / "koltrane.db", id_of(0));
        ASSERT_TRUE(made) << made.error().full_text();
    }
    {
        RawDb raw(account(0) / "koltrane.db");
        ASSERT_TRUE(raw.exec(
            "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
            "VALUES ('chat-z','maya',NULL,'Times','p','m','2026-03-01T09:00:40.000011920Z',"
            "'2026-03-01T09:00:41+00:00','node-a');"
            "INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) VALUES "
            "('msg-z','chat-z','user','first',NULL,'text',NULL,'2026-03-01T09:00:40.000011920Z','node-a'),"
            "('msg-o','chat-z','assistant','second','m','text',NULL,'2026-03-01T09:00:40.5+00:00','node-a');"
            "INSERT INTO tombstones(id, ts) VALUES ('chat-gone','2026-03-01T09:00:42.000000001Z');"));
    }
    make_hub(2, 1, {{0, 0}, {1, 0}});
    start(0, {{1, 0}});
    start(1, {{0, 0}});
    round(0);
    for (int host : {1, 0, 1})
        round(host);

    auto const rows_of = [&](int host) {
        RawDb raw(account(host) / "koltrane.db");
        return std::tuple {raw.rows("SELECT * FROM sessions ORDER BY id"), raw.rows("SELECT * FROM messages ORDER BY id"),
            raw.rows("SELECT * FROM tombstones ORDER BY id")};
    };
    auto const [sessions, messages, tombstones] = rows_of(1);
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0][6], "2026-03-01T09:00:40.000011920Z");
    EXPECT_EQ(sessions[0][7], "2026-03-01T09:00:41+00:00");
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0][7], "2026-03-01T09:00:40.5+00:00");
    EXPECT_EQ(messages[1][7], "2026-03-01T09:00:40.000011920Z");
    ASSERT_EQ(tombstones.size(), 1U);
    EXPECT_EQ(tombstones[0][1], "2026-03-01T09:00:42.000000001Z");
    EXPECT_EQ(rows_of(1), rows_of(0));

    // The digests agree, so the next exchange would ask for and offer nothing.
    auto const manifest_of = [&](int host) {
        auto const store = qlm::store::open_reader(account(host) / "koltrane.db");
        EXPECT_TRUE(store) << store.error().full_text();
        qlm::records::Manifest manifest;
        if (store) {
            manifest.sessions = QLM_MUST(qlm::store::session_digests(*store));
            manifest.tombstones = QLM_MUST(qlm::store::list_tombstones(*store));
        }
        return manifest;
    };
    auto const asked = qlm::sync::compare_manifests(manifest_of(0), manifest_of(1));
    EXPECT_TRUE(asked.pull.sessions.empty() && asked.pull.messages_for.empty());
    EXPECT_TRUE(asked.push.sessions.empty() && asked.push.messages_for.empty());
}

TEST_F(SyncNodesTest, AStoppedPeerKeepsItsLastSuccessAndTheOthersTheirs)
{
    make_hub(3, 1, {{0, 0}, {1, 0}, {2, 0}});
    start(0, {{1, 0}, {2, 0}});
    start(1, {{0, 0}});
    start(2, {{0, 0}});
    round(0);
    auto const before = status_of(0, 2);
    ASSERT_FALSE(before["last_ok"].is_null()) << qlm::json::to_string(before);
    auto const running_before = status_of(0, 1);
    m_nodes[2].reset();
    json_of(0, "POST", "/api/agents", R"({"slug":"ada","spec":{"name":"Ada"}})");
    round(0);
    auto const stopped = status_of(0, 2);
    auto const error = std::string(stopped["last_error"].as_string().value_or(""));
    EXPECT_TRUE(error.starts_with("10.201.0.3:7790: ")) << error;
    EXPECT_EQ(stopped["last_ok"], before["last_ok"]);
    EXPECT_EQ(stopped["route"], before["route"]);
    EXPECT_NE(stopped["last_attempt"], before["last_attempt"]);
    auto const running = status_of(0, 1);
    EXPECT_TRUE(running["last_error"].is_null()) << qlm::json::to_string(running);
    // Each node's own first cycle, six seconds after its start, may carry the agent before the
    // asked round does: what holds either way is a new success with the running peer and the agent
    // there.
    EXPECT_NE(running["last_ok"], running_before["last_ok"]) << qlm::json::to_string(running);
    EXPECT_TRUE(stdfs::exists(account(1) / "agents" / "ada"));
}

TEST_F(SyncNodesTest, AFirstSyncTooLargeForOneBundleFollowsInLaterRounds)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    // The first computer holds more than a bundle carries: 2,500 files, two of 24 MiB, and 5,000
    // messages in 100 chats.
    for (int n = 0; n < 2'500; ++n)
        put(account(0) / "skills" / "bulk" / ("f" + std::to_string(n) + ".md"), "file " + std::to_string(n));
    for (int n = 0; n < 2; ++n)
        put(account(0) / "agents" / "maya" / ("big" + std::to_string(n) + ".bin"), std::string(24 << 20, static_cast<char>('a' + n)));
    {
        auto store = QLM_MUST(qlm::store::open(account(0) / "koltrane.db", "node-a"));
        std::vector<qlm::records::SessionRow> chats;
        std::vector<qlm::records::MessageRow> messages;
        for (int c = 0; c < 100; ++c) {
            auto const id = "chat-" + std::to_string(c);
            chats.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z", "node-a"});
            for (int m = 0; m < 50; ++m)
                messages.push_back({id + "-" + std::to_string(m), id, "user", "text", std::nullopt, "text", std::nullopt,
                    "2026-01-01T00:00:" + std::to_string(10 + m) + "Z", "node-a"});
        }
        ASSERT_TRUE(qlm::store::apply_sync_batch(store, chats, messages, {}));
    }
    start_source(0);
    start(1, {{0, 0}});
    // Rounds until one brings nothing; each within a bundle's bounds.
    int rounds = 0;
    for (bool quiet = false; !quiet && rounds < 12; ++rounds) {
        round(1);
        auto const status = status_of(1, 0);
        EXPECT_TRUE(status["last_error"].is_null()) << qlm::json::to_string(status);
        auto const& pulled = status["pulled"];
        EXPECT_LE(pulled["files"].as_u64().value_or(0), qlm::sync::FILES_PER_BUNDLE);
        quiet = pulled["files"].as_u64() == 0U && pulled["sessions"].as_u64() == 0U && pulled["messages"].as_u64() == 0U;
    }
    EXPECT_EQ(state_of(0), state_of(1));
    EXPECT_GE(rounds, 4);
}

TEST_F(SyncNodesTest, ANodeKilledWhileApplyingConvergesLater)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    for (int n = 0; n < 2'500; ++n)
        put(account(0) / "skills" / "bulk" / ("f" + std::to_string(n) + ".md"), "file " + std::to_string(n));
    start(0, {{1, 0}});
    start(1, {{0, 0}});
    // The round's request dies with the node.
    auto pending = round_in_background(1);
    auto const bulk = account(1) / "skills" / "bulk";
    ASSERT_TRUE(qlm::test_support::wait_until([&] { return stdfs::exists(bulk) && !stdfs::is_empty(bulk); }));
    m_nodes[1]->signal(SIGKILL);
    EXPECT_TRUE(m_nodes[1]->wait_exit());
    pending.wait();
    m_nodes[1].reset();

    ASSERT_TRUE(m_hub->enter(1));
    m_nodes[1] = std::make_unique<RunningNode>(account(1).parent_path().parent_path());
    bool const listening = m_nodes[1]->wait_listening();
    m_hub->leave();
    ASSERT_TRUE(listening) << m_nodes[1]->log();
    for (int n = 0; n < 5; ++n)
        round(1);
    EXPECT_EQ(state_of(0), state_of(1));
    auto const store = qlm::store::open_reader(account(1) / "koltrane.db");
    ASSERT_TRUE(store) << store.error().full_text();
    EXPECT_TRUE(qlm::store::session_digests(*store));
}

TEST_F(SyncNodesTest, ALinkCutDuringARoundConvergesOnceItIsBack)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    put(account(0) / "agents" / "maya" / "big.bin", std::string(48 << 20, 'b'));
    for (int n = 0; n < 500; ++n)
        put(account(0) / "skills" / "bulk" / ("f" + std::to_string(n) + ".md"), "file " + std::to_string(n));
    start_source(0);
    start(1, {{0, 0}});
    auto pending = round_in_background(1);
    // Wherever the round is when the cable goes, it ends, and says so in its record.
    ASSERT_EQ(m_hub->set_link(1, 0, false), "");
    EXPECT_TRUE(pending.get());
    ASSERT_EQ(m_hub->set_link(1, 0, true), "");
    for (int n = 0; n < 3; ++n)
        round(1);
    EXPECT_EQ(state_of(0), state_of(1));
    EXPECT_TRUE(status_of(1, 0)["last_error"].is_null()) << qlm::json::to_string(status_of(1, 0));
}

// A send whose model holds the request and then refuses it: the rounds both ways during the hold
// carry nothing of the person's message, which the first computer has on disk meanwhile, and after
// the refusal neither computer holds it.
TEST_F(SyncNodesTest, AMessageWhoseSendFailedNeverReachesTheOtherComputer)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    // The model service inside the first computer's namespace.
    ASSERT_TRUE(m_hub->enter(0));
    auto model = std::make_unique<qlm::fakes::FakeHttpServer>();
    m_hub->leave();
    // Shared with the handler, which may still be waking when the test ends.
    auto const refuse_due = std::make_shared<qlm::fakes::Signal>();
    model->on("POST", "/v1/chat/completions").handle([refuse_due](qlm::fakes::RecordedRequest const&) {
        refuse_due->wait();
        return qlm::fakes::FakeReply {
            401, R"({"error":{"message":"bad key"}})", {{"content-type", "application/json"}}};
    });
    start(0, {{1, 0}}, true,
        "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"" + model->url("/v1")
            + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
    start(1, {{0, 0}});
    json_of(0, "POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya","default_model":"fake/m"}})");
    auto const id = std::string(
        json_of(0, "POST", "/api/sessions", R"({"agent":"maya"})")["id"].as_string().value_or(""));
    ASSERT_FALSE(id.empty());
    round(0);
    auto const messages_on = [&](int host) {
        return elements(json_of(host, "GET", "/api/sessions/" + id + "/messages").as_array()).size();
    };

    auto const port = m_nodes[0]->port();
    auto sent = std::async(std::launch::async, [this, port, &id] {
        EXPECT_TRUE(m_hub->enter(0));
        qlm::http::Request request {.method = "POST",
            .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sessions/" + id + "/send",
            .body = R"({"text":"Hi"})"};
        request.headers.add("content-type", "application/json");
        request.options.total_timeout = std::chrono::minutes(1);
        auto answer = qlm::http::send(request);
        m_hub->leave();
        return answer ? answer->status : 0;
    });
    ASSERT_TRUE(qlm::test_support::wait_until([&] {
        RawDb raw(account(0) / "koltrane.db");
        return model->requests().size() == 1 && raw.text("SELECT count(*) FROM held_messages") == "1";
    }));
    round(0);
    round(1);
    EXPECT_EQ(messages_on(0), 0U);
    EXPECT_EQ(messages_on(1), 0U);
    refuse_due->notify();
    EXPECT_EQ(sent.get(), 400);

    round(0);
    round(1);
    EXPECT_EQ(messages_on(0), 0U);
    EXPECT_EQ(messages_on(1), 0U);
    EXPECT_EQ(state_of(0), state_of(1));
    m_nodes.clear();
}

TEST_F(SyncNodesTest, PairingThroughTheRoutes)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    start(0, {}, false);
    start(1, {}, false);
    // A round fills the addresses the code carries.
    round(0);
    auto const code = std::string(json_of(0, "POST", "/api/sync/pair")["code"].as_string().value_or(""));
    auto const again = std::string(json_of(0, "POST", "/api/sync/pair")["code"].as_string().value_or(""));
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_of("=+/"), std::string::npos);
    auto const key_of_code = [](std::string const& text) {
        auto const read = qlm::sync::read_pair_code(text);
        EXPECT_TRUE(read) << read.error().message();
        return read ? read->key : std::string();
    };
    EXPECT_EQ(key_of_code(code), key_of_code(again));
    EXPECT_EQ(key_of_code(code).size(), 64U);

    struct Case {
        char const* name;
        std::string code;
        std::string error;
    };
    Case const refusals[] = {
        {"padding after it", code + "==", "that is not a pairing code"},
        {"a space inside", code.substr(0, 5) + " " + code.substr(5), "that is not a pairing code"},
        {"not JSON", qlm::encoding::base64url_encode("{"), "pairing code did not parse"},
        {"version 2", qlm::sync::pair_code_text({2, key_of_code(code), {"x", "X", {}, ""}, std::nullopt}),
            "pairing code version or key is not valid"},
        {"62 digits", qlm::sync::pair_code_text({1, key_of_code(code).substr(2), {"x", "X", {}, ""}, std::nullopt}),
            "pairing code version or key is not valid"},
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.name);
        auto const answer = ask(1, "POST", "/api/sync/join", qlm::json::to_string(qlm::json::Object {{"code", c.code}}));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, qlm::json::to_string(qlm::json::Object {{"error", c.error}}));
    }
    auto const own = ask(0, "POST", "/api/sync/join", qlm::json::to_string(qlm::json::Object {{"code", code}}));
    EXPECT_EQ(own.body, R"({"error":"that code is from this node"})");

    auto const joined = json_of(1, "POST", "/api/sync/join",
        qlm::json::to_string(qlm::json::Object {{"code", " \n" + code + "\n "}}));
    EXPECT_EQ(joined["ok"].as_bool(), true);
    EXPECT_EQ(joined["peer"]["id"].as_string().value_or(""), "node-a");
    EXPECT_EQ(elements(joined["peer"]["addresses"].as_array()).size(), 1U);
    EXPECT_NE(get(account(1) / "secrets.toml").find(key_of_code(code)), std::string::npos);
    // The round the join started exchanges with the first computer.
    ASSERT_TRUE(qlm::test_support::wait_until([&] { return !status_of(1, 0)["last_ok"].is_null(); }))
        << qlm::json::to_string(status_of(1, 0));
    EXPECT_EQ(status_of(1, 0)["route"].as_string().value_or(""), "lan 10.201.0.1:7788");
    // The first computer took the second in as a peer when it answered.
    auto const first = json_of(0, "GET", "/api/sync/status");
    auto const peers = elements(first["peers"].as_array());
    ASSERT_EQ(peers.size(), 1U) << qlm::json::to_string(first);
    EXPECT_EQ(peers[0]["id"].as_string().value_or(""), "node-b");
    EXPECT_EQ(first["pair"].as_bool(), true);
    EXPECT_EQ(first["relay_secret"].as_string().value_or("").size(), 64U);
}

TEST_F(SyncNodesTest, AFirstSyncOverASlowLinkFinishes)
{
    make_hub(2, 1, {{0, 0}, {1, 0}});
    // 4,000 messages in 40 chats, about 2.4 MB of bundle: more than the link carries in one
    // request's 6 s.
    constexpr int CHATS = 40;
    constexpr int MESSAGES = 100;
    stdfs::create_directories(account(0));
    {
        auto store = QLM_MUST(qlm::store::open(account(0) / "koltrane.db", "node-a"));
        std::vector<qlm::records::SessionRow> chats;
        std::vector<qlm::records::MessageRow> messages;
        for (int c = 0; c < CHATS; ++c) {
            auto const id = "chat-" + std::to_string(c);
            chats.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z",
                "2026-01-01T00:00:01Z", "node-a"});
            for (int m = 0; m < MESSAGES; ++m)
                messages.push_back({id + "-" + std::to_string(m), id, "user", std::string(400, 'a' + m % 26),
                    std::nullopt, "text", std::nullopt,
                    "2026-01-01T00:00:" + std::to_string(10 + m % 50) + "Z", "node-a"});
        }
        ASSERT_TRUE(qlm::store::apply_sync_batch(store, chats, messages, {}));
    }
    start_source(0);
    start(1, {{0, 0}});
    // What the first computer sends leaves at 300,000 bytes a second ("net0" is its end of the link).
    qlm::ProcessOptions shape;
    shape.program = "tc";
    shape.args = {"-n", m_hub->host_name(0), "qdisc", "add", "dev", "net0", "root", "tbf", "rate", "2400kbit",
        "burst", "32kbit", "latency", "400ms"};
    auto const shaped = qlm::Process::run(std::move(shape), {.time_limit = std::chrono::seconds(20)});
    ASSERT_TRUE(shaped && shaped->status.success())
        << (shaped ? shaped->stderr_bytes : shaped.error().full_text());

    // A round that runs out of time leaves its error; the next ones ask for what fits. The node's
    // own first round may be under way when one is asked for: the asked one then follows it, and a
    // turn counts once its record is there.
    std::string const wanted = state_of(0);
    auto const attempt = [&] { return qlm::json::to_string(status_of(1, 0)["last_attempt"]); };
    for (int turns = 0; turns < 4 && state_of(1) != wanted; ++turns) {
        auto const before = attempt();
        round(1);
        ASSERT_TRUE(qlm::test_support::wait_until([&] { return attempt() != before; }));
    }
    EXPECT_EQ(state_of(1), wanted);
    // Every message once, as it was written.
    auto const messages_of = [&](int host) {
        return RawDb(account(host) / "koltrane.db")
            .rows("SELECT id, session_id, content, created_at FROM messages ORDER BY id");
    };
    auto const arrived = messages_of(1);
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(CHATS * MESSAGES));
    EXPECT_TRUE(arrived == messages_of(0));
}

} // namespace
