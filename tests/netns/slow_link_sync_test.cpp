// Two real nodes over a link slowed with tc's token bucket, and with a delay in each direction: a
// chat larger than what the link moves within one request's time, sorting before thirty small ones,
// still arrives whole and once, and so do the small ones; nodes in step then move only what is new.

#include "core/process/process.hpp"
#include "core/store/store.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/netns/converge.hpp"
#include "tests/netns/delayed_link.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace slow_link {

namespace stdfs = std::filesystem;
using qlm::test_support::DelayedLink;
using qlm::test_support::NetnsHub;
using qlm::test_support::put;
using qlm::test_support::RunningNode;

constexpr char TEAM_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr char LARGE[] = "chat-000-large";

std::string id_of(int host)
{
    return "node-" + std::string(1, static_cast<char>('a' + host));
}

std::uint16_t port_of(int host)
{
    return static_cast<std::uint16_t>(7810 + host);
}

// The chats of the first node: the large one, sorting first, and `small` of `per_small` messages;
// `extra` more messages, one in the large chat and one in the last small chat.
void seed(stdfs::path const& db, int large, int small, int per_small, bool extra)
{
    stdfs::create_directories(db.parent_path());
    auto store = QLM_MUST(qlm::store::open(db, "node-a"));
    std::vector<qlm::records::SessionRow> chats;
    std::vector<qlm::records::MessageRow> messages;
    std::string const text(400, 'x');
    auto const add = [&](std::string const& chat, int count, int from) {
        for (int n = from; n < from + count; ++n) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02dZ", n / 3600, n / 60 % 60, n % 60);
            messages.push_back({chat + "-m" + std::to_string(n), chat, "user", text, std::nullopt, "text",
                std::nullopt, stamp, "node-a"});
        }
    };
    auto const chat = [&](std::string id) {
        chats.push_back({std::move(id), "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z",
            "2026-01-01T00:00:01Z", "node-a"});
    };
    chat(LARGE);
    add(LARGE, large, 0);
    for (int c = 1; c <= small; ++c) {
        char id[16];
        std::snprintf(id, sizeof id, "chat-%03d", c);
        chat(id);
        add(id, per_small, 0);
    }
    if (extra) {
        add(LARGE, 1, large);
        add(chats.back().id, 1, per_small);
    }
    ASSERT_TRUE(qlm::store::apply_sync_batch(store, chats, messages, {}));
}

// Messages per chat, and ids held twice.
std::map<std::string, int> counts_of(stdfs::path const& db)
{
    auto const store = QLM_MUST(qlm::store::open_reader(db));
    std::map<std::string, int> counts;
    for (auto const& digest : QLM_MUST(qlm::store::session_digests(store)))
        counts[digest.id] = static_cast<int>(digest.msg_count);
    return counts;
}

class SlowLinkSync : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_nodes.clear();
        m_delay.reset();
        m_hub.reset();
    }

    stdfs::path account(int host) const
    {
        return m_dir.path() / ("node" + std::to_string(host)) / "accounts" / "guest";
    }
    stdfs::path db(int host) const { return account(host) / "koltrane.db"; }

    // Both hosts on one bridge, each sending at `kbit` through a token bucket on its own end; the
    // second host's link holds every frame `each_way` in each direction.
    void make_link(int kbit, std::chrono::milliseconds each_way = {})
    {
        auto made = NetnsHub::make("slow", 2, 1);
        ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
        m_hub = std::move(*made);
        for (int host : {0, 1}) {
            ASSERT_EQ(m_hub->join(host, 0), "");
            qlm::ProcessOptions options;
            options.program = "tc";
            options.args = {"-n", m_hub->host_name(host), "qdisc", "add", "dev", "net0", "root", "tbf",
                "rate", std::to_string(kbit) + "kbit", "burst", "16kb", "latency", "400ms"};
            auto ran = qlm::Process::run(std::move(options), {.time_limit = std::chrono::seconds(20)});
            ASSERT_TRUE(ran) << ran.error().full_text();
            ASSERT_TRUE(ran->status.success()) << "tc: " << ran->stderr_bytes;
        }
        if (each_way.count() > 0) {
            auto delayed = DelayedLink::make(*m_hub, 1, 0, each_way);
            ASSERT_TRUE(delayed) << delayed.error();
            m_delay = std::move(*delayed);
        }
    }

    // The first node only answers; the second has it as its peer.
    void start(int host)
    {
        std::string text = "[node]\nid = \"" + id_of(host) + "\"\nname = \"Node " + std::to_string(host)
            + "\"\n[server]\nbind = \"0.0.0.0\"\nport = " + std::to_string(port_of(host))
            + "\nrequire_auth = false\n[sync]\nenabled = " + (host == 0 ? "false" : "true")
            + "\ninterval_secs = 3600\n";
        if (host == 1) {
            text += "[[sync.peers]]\nid = \"node-a\"\nname = \"Node 0\"\naddresses = [\""
                + NetnsHub::address(0, 0) + ":" + std::to_string(port_of(0)) + "\"]\n";
        }
        put(account(host) / "config.toml", text);
        put(account(host) / "secrets.toml", std::string("sync_team_key = \"") + TEAM_KEY_HEX + "\"\n");
        ASSERT_TRUE(m_hub->enter(host));
        m_nodes[host] = std::make_unique<RunningNode>(account(host).parent_path().parent_path());
        bool const listening = m_nodes[host]->wait_listening();
        m_hub->leave();
        ASSERT_TRUE(listening) << m_nodes[host]->log();
    }

    // One round of the second node, and its peer's error text afterwards (empty for none).
    std::string round()
    {
        EXPECT_TRUE(m_hub->enter(1));
        auto const answer = m_nodes[1]->request("POST", "/api/sync/now", {}, "");
        auto const status = m_nodes[1]->request("GET", "/api/sync/status", {}, "");
        m_hub->leave();
        EXPECT_EQ(answer.body, R"({"ok":true})");
        auto const value = qlm::json::parse(status.body);
        EXPECT_TRUE(value) << status.body;
        if (!value)
            return {};
        for (auto const& entry : qlm::test_support::elements((*value)["peers"].as_array())) {
            if (entry["id"].as_string().value_or("") == "node-a")
                return std::string(entry["status"]["last_error"].as_string().value_or(""));
        }
        return {};
    }

    // Rounds until the second node holds what the first does, at most `limit`; the errors seen.
    std::vector<std::string> rounds_until_in_step(int limit)
    {
        std::vector<std::string> errors;
        auto const wanted = counts_of(db(0));
        for (int n = 0; n < limit && counts_of(db(1)) != wanted; ++n) {
            if (auto error = round(); !error.empty())
                errors.push_back(std::move(error));
        }
        return errors;
    }

    // The first node's chats, then both nodes, over a link of `kbit` delayed `each_way`; the second
    // node's rounds until it holds every message, each once.
    void first_sync(int kbit, int large, std::chrono::milliseconds each_way = {})
    {
        make_link(kbit, each_way);
        seed(db(0), large, 30, 10, false);
        start(0);
        if (each_way.count() > 0) {
            // The delay is there: a connect's round trip takes it twice. The filter lets a frame go
            // up to a millisecond early (199 ms were seen for 200).
            auto const round_trip
                = qlm::test_support::connect_round_trip(*m_hub, 1, NetnsHub::address(0, 0), port_of(0));
            ASSERT_TRUE(round_trip) << "no connection from the second host to the first node";
            EXPECT_GE(*round_trip, 2 * each_way * 9 / 10);
        }
        start(1);
        auto const errors = rounds_until_in_step(12);
        EXPECT_EQ(counts_of(db(1)), counts_of(db(0)));
        // Each round that ran out of time named the chat it was carrying.
        for (auto const& error : errors)
            EXPECT_NE(error.find(LARGE), std::string::npos) << error;
    }

    qlm::test_support::TempDir m_dir;
    std::unique_ptr<NetnsHub> m_hub;
    std::unique_ptr<DelayedLink> m_delay;
    std::map<int, std::unique_ptr<RunningNode>> m_nodes;
};

// 300 KB/s moves 1.8 MB within a request's 6 s; the large chat is 2.7 MB.
TEST_F(SlowLinkSync, AChatTooLargeForOneRequestAt300KBsArrivesAndSoDoTheChatsAfterIt)
{
    first_sync(2'400, 6'000);
}

// 100 KB/s moves 600 KB within a request's time; the large chat is 900 KB.
TEST_F(SlowLinkSync, AChatTooLargeForOneRequestAt100KBsArrivesAndSoDoTheChatsAfterIt)
{
    first_sync(800, 2'000);
}

// The same over a link whose round trip is 200 ms longer: each request also waits out the delay.
TEST_F(SlowLinkSync, AChatTooLargeForOneRequestAt100KBsWith200msDelayArrivesAndSoDoTheChatsAfterIt)
{
    first_sync(800, 2'000, std::chrono::milliseconds(100));
}

TEST_F(SlowLinkSync, NodesInStepMoveOnlyWhatIsNewInTheLargeChat)
{
    make_link(2'400);
    seed(db(0), 6'000, 30, 10, true);
    seed(db(1), 6'000, 30, 10, false);
    start(0);
    start(1);
    rounds_until_in_step(2);
    auto const counts = counts_of(db(1));
    EXPECT_EQ(counts, counts_of(db(0)));
    EXPECT_EQ(counts.at(LARGE), 6'001);
    EXPECT_EQ(counts.at("chat-030"), 11);
}

} // namespace slow_link
