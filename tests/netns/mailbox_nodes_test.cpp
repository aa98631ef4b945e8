// Real nodes that cannot all reach each other keeping in step through a mailbox: computers of one
// account through the account service's mailbox, paired computers without an account through a
// team relay. Each node is in a network namespace of its own on the hub; the service and the relay
// listen in the hub's namespace, on an address of every bridge.

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/netns/converge.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mailbox_nodes {
namespace {

namespace stdfs = std::filesystem;
using namespace qlm;
using test_support::elements;
using test_support::NetnsHub;
using test_support::put;
using test_support::RunningNode;

constexpr char PAIR_KEY_HEX[] = "505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f";

// The hub's own address on a bridge: where the service and the relay are reached from it.
std::string hub_address(int network)
{
    return "10.201." + std::to_string(network) + ".250";
}

std::uint16_t node_port(int host)
{
    return static_cast<std::uint16_t>(7788 + host);
}

std::string node_id(int host)
{
    return "node-" + std::string(1, static_cast<char>('a' + host));
}

class MailboxNodesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (service)
            service->release_mail();
        for (std::size_t host = 0; host < nodes.size(); ++host)
            stop(static_cast<int>(host));
        service.reset();
        relay.reset();
        hub.reset();
    }

    // The hub, each host joined to its network, and the service (and the relay, for paired
    // nodes) in the hub's namespace. The service lists no computer until all have registered.
    void make_hub(int networks, std::vector<int> const& network_of, bool with_relay = false)
    {
        auto made = NetnsHub::make("hmbox", static_cast<int>(network_of.size()), networks);
        ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
        hub = std::move(*made);
        for (std::size_t host = 0; host < network_of.size(); ++host)
            ASSERT_EQ(hub->join(static_cast<int>(host), network_of[host]), "");
        for (int network = 0; network < networks; ++network) {
            ASSERT_EQ(test_support::run_ip({"-n", hub->hub_name(), "addr", "add", hub_address(network) + "/24", "dev",
                          "br" + std::to_string(network)}),
                "");
        }
        networks_of = network_of;
        nodes.resize(network_of.size());
        int const hub_fd = ::open(("/run/netns/" + hub->hub_name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(hub_fd, 0);
        ASSERT_EQ(::setns(hub_fd, CLONE_NEWNET), 0);
        service = std::make_unique<fakes::FakeAccountService>(fakes::FakeHttpServer::Reach::EveryAddress);
        if (with_relay)
            relay = std::make_unique<fakes::FakeRelay>(sync::team_id_hex(pair_key()), fakes::FakeHttpServer::Reach::EveryAddress);
        hub->leave();
        ::close(hub_fd);
        service->set_answer("nodes", 503, R"({"error":"not yet"})");
        wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
    }

    static sync::TeamKey pair_key()
    {
        sync::TeamKey key {};
        auto const bytes = encoding::hex_decode(PAIR_KEY_HEX);
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    }

    stdfs::path account_dir(int host) const { return dir.path() / node_id(host) / "accounts" / "guest"; }

    // config.toml and secrets.toml of a computer signed in to the account, or (`paired`) of one
    // paired by hand with the given peers and the relay.
    void write_config(int host, bool paired = false, std::vector<int> const& peers = {})
    {
        auto const network = networks_of.at(static_cast<std::size_t>(host));
        std::string text = fmt::format("[node]\nid = \"{0}\"\nname = \"Node {1}\"\n[server]\nbind = \"0.0.0.0\"\n"
                                       "port = {2}\nrequire_auth = false\n[sync]\nenabled = true\ninterval_secs = 3600\n",
            node_id(host), host, node_port(host));
        if (!paired) {
            text += fmt::format("[account]\nservice_url = \"{}\"\naccount_id = \"acc-1\"\nwrapped_key = \"{}\"\n",
                service->base_url_at(hub_address(network)), *account::seal(wrap, "key-of-" + node_id(host)));
            auto const token = "tok-" + node_id(host);
            service->accept_token(token);
            put(account_dir(host) / "secrets.toml",
                fmt::format("account_token = \"{}\"\nwrap_key = \"{}\"\napi_key_account = \"key-of-{}\"\n", token,
                    encoding::hex_encode(wrap), node_id(host)));
        } else {
            text += fmt::format("relay_url = \"{}/\"\n", relay->base_at(hub_address(network)));
            for (int peer : peers)
                text += fmt::format("[[sync.peers]]\nid = \"{}\"\nname = \"Node {}\"\naddresses = []\n", node_id(peer), peer);
            put(account_dir(host) / "secrets.toml", std::string("sync_team_key = \"") + PAIR_KEY_HEX + "\"\n");
        }
        put(account_dir(host) / "config.toml", text);
    }

    void launch(int host)
    {
        ASSERT_TRUE(hub->enter(host));
        nodes[static_cast<std::size_t>(host)] = std::make_unique<RunningNode>(account_dir(host).parent_path().parent_path());
        auto& node = *nodes[static_cast<std::size_t>(host)];
        bool const listening = node.wait_listening();
        hub->leave();
        ASSERT_TRUE(listening) << node.log();
    }

    void stop(int host)
    {
        auto& node = nodes[static_cast<std::size_t>(host)];
        if (!node)
            return;
        hub->enter(host);
        node.reset();
        hub->leave();
    }

    void kill(int host)
    {
        auto& node = *nodes[static_cast<std::size_t>(host)];
        node.signal(SIGKILL);
        EXPECT_TRUE(node.wait_exit());
        stop(host);
    }

    // Every signed-in computer has registered its namespace address; then the service lists them.
    void wait_registered()
    {
        ASSERT_TRUE(test_support::wait_until([&] {
            std::set<std::string> registered;
            for (auto const& sent : service->requests("node_register")) {
                auto const body = json::parse(sent.body);
                if (body && sent.body.find("10.201.") != std::string::npos)
                    registered.insert(std::string((*body)["node_id"].as_string().value_or("")));
            }
            return registered.size() == nodes.size();
        }));
        service->clear_answer("nodes");
    }

    void start_signed_in()
    {
        for (std::size_t host = 0; host < nodes.size(); ++host) {
            write_config(static_cast<int>(host));
            launch(static_cast<int>(host));
        }
        wait_registered();
    }

    http::Response ask(int host, std::string method, std::string const& path, std::string body = {})
    {
        EXPECT_TRUE(hub->enter(host));
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        auto answer = nodes[static_cast<std::size_t>(host)]->request(std::move(method), path, headers, body);
        hub->leave();
        return answer;
    }

    json::Value json_of(int host, std::string method, std::string const& path, std::string body = {})
    {
        auto const answer = ask(host, std::move(method), path, std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        auto parsed = json::parse(answer.body);
        EXPECT_TRUE(parsed) << answer.body;
        return parsed ? std::move(*parsed) : json::Value(nullptr);
    }

    void round(int host) { EXPECT_EQ(ask(host, "POST", "/api/sync/now").body, R"({"ok":true})"); }

    // Polls `done` every half second for two minutes at most: each poll runs rounds.
    static bool patiently(std::function<bool()> const& done)
    {
        return test_support::wait_until(done, std::chrono::minutes(2), std::chrono::milliseconds(500));
    }

    // Rounds on the side until one is held at the service; that round's answer. A round whose
    // listing came from the cache ends without reaching the held op.
    std::future<bool> round_until_held(int host)
    {
        for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
             std::chrono::steady_clock::now() < deadline;) {
            auto pending = round_on_the_side(host);
            while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (service->wait_mail_held(std::chrono::milliseconds(0)))
                    return pending;
            }
            if (service->wait_mail_held(std::chrono::milliseconds(0)))
                return pending;
            pending.get();
        }
        ADD_FAILURE() << "no round reached the held op";
        return {};
    }

    // POST /api/sync/now on a thread of its own: true when answered 200, false when the node went.
    std::future<bool> round_on_the_side(int host)
    {
        auto const port = nodes[static_cast<std::size_t>(host)]->port();
        return std::async(std::launch::async, [this, host, port] {
            EXPECT_TRUE(hub->enter(host));
            http::Request request {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/now"};
            request.options.total_timeout = std::chrono::minutes(2);
            auto answer = http::send(request);
            hub->leave();
            return answer && answer->status == 200;
        });
    }

    std::string state_of(int host)
    {
        return test_support::synced_state(
            [&](std::string const& path) { return json_of(host, "GET", path); }, account_dir(host));
    }

    // The record this node keeps of another computer ("devices" for the account's, "peers" for
    // paired ones).
    json::Value record_of(int host, int other, char const* list = "devices")
    {
        auto const status = json_of(host, "GET", "/api/sync/status");
        for (auto const& entry : elements(status[list].as_array())) {
            if (entry["id"].as_string().value_or("") == node_id(other))
                return entry["status"];
        }
        return nullptr;
    }

    // What still differs: an item left in a mailbox, or a node's state unlike the first's;
    // empty once all agree.
    std::string differences(std::function<std::vector<std::string>(std::string const&)> const& left_for)
    {
        std::string out;
        for (std::size_t host = 0; host < nodes.size(); ++host) {
            for (auto const& name : left_for(node_id(static_cast<int>(host))))
                out += "left for " + node_id(static_cast<int>(host)) + ": " + name + "\n";
        }
        auto const first = state_of(0);
        for (std::size_t host = 1; host < nodes.size(); ++host) {
            if (auto const other = state_of(static_cast<int>(host)); other != first)
                out += node_id(0) + ":\n" + first + node_id(static_cast<int>(host)) + ":\n" + other;
        }
        return out;
    }

    // Rounds on every node until all agree and every mailbox is empty (a listing may come from
    // the account client's cache for a while, so a new item is seen a few rounds later); what
    // still differs when they never do.
    std::string converge_through(
        std::vector<int> const& order, std::function<std::vector<std::string>(std::string const&)> const& left_for)
    {
        std::string last;
        patiently([&] {
            for (int host : order)
                round(host);
            last = differences(left_for);
            return last.empty();
        });
        return last;
    }

    std::string converge(std::vector<int> const& order)
    {
        return converge_through(order, [this](std::string const& id) { return service->mail_names(id); });
    }

    void agent_everywhere(std::vector<int> const& order)
    {
        EXPECT_TRUE(patiently([&] {
            for (int host : order)
                round(host);
            for (std::size_t host = 0; host < nodes.size(); ++host) {
                if (!stdfs::exists(account_dir(static_cast<int>(host)) / "agents" / "maya"))
                    return false;
            }
            return true;
        }));
    }

    void random_changes_then_converge(std::vector<int> const& order, unsigned seed)
    {
        std::set<std::string> memory;
        test_support::change_and_converge(static_cast<int>(nodes.size()), order, seed, [&](int h) { round(h); },
            [&](int h, std::string m, std::string p, std::string b) { return json_of(h, std::move(m), p, std::move(b)); },
            [&](int h) { return account_dir(h); }, memory, [&] { agent_everywhere(order); });
        ASSERT_EQ(converge(order), "");
        auto const first = state_of(0);
        EXPECT_NE(first.find("team-memory.md"), std::string::npos);
        for (std::size_t host = 0; host < nodes.size(); ++host) {
            auto const lines = test_support::lines_of(test_support::get(account_dir(static_cast<int>(host)) / "team-memory.md"));
            EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), memory);
            EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a line twice";
        }
    }

    // Chats with messages, and three files each a batch of its own, in the folder before start.
    void seed_changes(int host)
    {
        for (int n = 0; n < 3; ++n)
            put(account_dir(host) / "agents" / "maya" / ("part" + std::to_string(n) + ".bin"), std::string(3 << 20, static_cast<char>('a' + n)));
        auto store = QLM_MUST(store::open(account_dir(host) / "koltrane.db", node_id(host)));
        std::vector<records::SessionRow> chats;
        std::vector<records::MessageRow> messages;
        for (int c = 0; c < 20; ++c) {
            auto const id = "chat-" + std::to_string(c);
            chats.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z", node_id(host)});
            for (int m = 0; m < 50; ++m)
                messages.push_back({id + "-" + std::to_string(m), id, "user", "text " + std::to_string(m), std::nullopt,
                    "text", std::nullopt, fmt::format("2026-01-01T00:00:{:02}Z", 10 + m / 5), node_id(host)});
        }
        ASSERT_TRUE(store::apply_sync_batch(store, chats, messages, {}));
    }

    std::size_t messages_in(int host)
    {
        auto const store = store::open_reader(account_dir(host) / "koltrane.db");
        EXPECT_TRUE(store) << store.error().full_text();
        std::size_t count = 0;
        if (store) {
            for (auto const& digest : QLM_MUST(store::session_digests(*store)))
                count += digest.msg_count;
        }
        return count;
    }

    test_support::TempDir dir;
    std::unique_ptr<NetnsHub> hub;
    std::unique_ptr<fakes::FakeAccountService> service;
    std::unique_ptr<fakes::FakeRelay> relay;
    account::Key wrap {};
    std::vector<int> networks_of;
    std::vector<std::unique_ptr<RunningNode>> nodes;
};

TEST_F(MailboxNodesTest, ThreeComputersConvergeWithTheThirdByMailboxOnly)
{
    make_hub(2, {0, 0, 1});
    start_signed_in();
    random_changes_then_converge({2, 0, 1, 2}, 55);
    // A and B meet directly; C is met only through the mailbox, both ways.
    auto const direct = record_of(0, 1);
    EXPECT_TRUE(direct["route"].as_string().value_or("").starts_with("lan 10.201.0.2:")) << json::to_string(direct);
    EXPECT_TRUE(direct["last_error"].is_null()) << json::to_string(direct);
    // After a direct exchange the watermark is the time taken before it: what changed meanwhile
    // still goes by mailbox if the next exchange fails.
    auto const store = QLM_MUST(store::open_reader(account_dir(0) / "koltrane.db"));
    EXPECT_EQ(QLM_MUST(store::kv_get(store, "sync.relay.sent." + node_id(1))), direct["last_attempt"].as_string());
    for (auto [host, other] : {std::pair {0, 2}, {1, 2}, {2, 0}, {2, 1}}) {
        auto const far = record_of(host, other);
        EXPECT_EQ(far["route"].as_string().value_or(""), "mailbox") << host << " " << other << json::to_string(far);
        EXPECT_FALSE(far["last_ok"].is_null()) << json::to_string(far);
    }
    EXPECT_FALSE(service->requests("mail_put").empty());
}

TEST_F(MailboxNodesTest, ThreeComputersConvergeByMailboxOnly)
{
    make_hub(3, {0, 1, 2});
    start_signed_in();
    random_changes_then_converge({0, 1, 2}, 7);
    for (int host = 0; host < 3; ++host) {
        for (int other = 0; other < 3; ++other) {
            if (other != host) {
                EXPECT_EQ(record_of(host, other)["route"].as_string().value_or(""), "mailbox");
            }
        }
    }
}

TEST_F(MailboxNodesTest, TwoComputersByMailboxOnlyConverge)
{
    make_hub(2, {0, 1});
    start_signed_in();
    random_changes_then_converge({0, 1}, 21);
    EXPECT_EQ(record_of(0, 1)["route"].as_string().value_or(""), "mailbox");
}

TEST_F(MailboxNodesTest, AFileTooLargeForABatchIsCountedAndPassedBy)
{
    make_hub(2, {0, 1});
    // Its base64 is above the 6 MiB of a batch.
    put(account_dir(0) / "agents" / "maya" / "large.bin", std::string(5 << 20, 'L'));
    put(account_dir(0) / "agents" / "maya" / "small.md", "small");
    start_signed_in();
    round(0);
    auto const first = record_of(0, 1);
    EXPECT_EQ(first["waiting_large"].as_u64(), 1U) << json::to_string(first);
    EXPECT_TRUE(first["last_error"].as_string().value_or("").ends_with("); left in the mailbox")) << json::to_string(first);
    // The large file stays behind: the nodes never agree, but B takes all that was left.
    ASSERT_TRUE(patiently([&] {
        round(1);
        return service->mail_names(node_id(1)).empty();
    }));
    EXPECT_TRUE(stdfs::exists(account_dir(1) / "agents" / "maya" / "small.md"));
    EXPECT_FALSE(stdfs::exists(account_dir(1) / "agents" / "maya" / "large.bin"));
    // The watermark is past it: the next delivery has nothing to leave and counts nothing.
    round(0);
    auto const later = record_of(0, 1);
    EXPECT_EQ(later["waiting_large"].as_u64(), 0U) << json::to_string(later);
    EXPECT_TRUE(later["last_error"].as_string().value_or("").ends_with("); nothing new to leave")) << json::to_string(later);
}

TEST_F(MailboxNodesTest, ASenderKilledBetweenPutsEndsConvergedOnceBack)
{
    make_hub(2, {0, 1});
    seed_changes(0);
    // The second put to B waits; A dies meanwhile.
    service->hold_mail("mail_put", node_id(1), 2);
    start_signed_in();
    auto pending = round_until_held(0);
    ASSERT_TRUE(pending.valid());
    kill(0);
    service->release_mail();
    pending.wait();
    // Only the first part arrived (unless B has taken it already).
    auto const left = service->mail_names(node_id(1));
    ASSERT_LE(left.size(), 1U);
    if (!left.empty()) {
        EXPECT_TRUE(left[0].ends_with("-000.bundle")) << left[0];
    }

    launch(0);
    // Back, it completes the delivery; what it had left stays and is taken once.
    ASSERT_EQ(converge({1, 0}), "");
    EXPECT_EQ(messages_in(1), 1000U);
    EXPECT_EQ(messages_in(0), 1000U);
}

TEST_F(MailboxNodesTest, AReceiverKilledBetweenApplyAndDeleteTakesItAgainWithoutDoubles)
{
    make_hub(2, {0, 1});
    seed_changes(0);
    service->hold_mail("mail_del", node_id(1), 1);
    start_signed_in();
    round(0);
    auto const delivered = service->mail_names(node_id(1));
    ASSERT_GE(delivered.size(), 3U);
    auto pending = round_until_held(1);
    ASSERT_TRUE(pending.valid());
    kill(1);
    service->release_mail();
    pending.wait();
    // Its first item was applied, and is still there.
    EXPECT_EQ(service->mail_names(node_id(1)), delivered);
    EXPECT_TRUE(stdfs::exists(account_dir(1) / "agents" / "maya" / "part0.bin"));

    launch(1);
    ASSERT_EQ(converge({1, 0}), "");
    EXPECT_EQ(messages_in(1), 1000U);
    EXPECT_TRUE(json_of(1, "GET", "/api/sync/status")["relay_error"].is_null());
}

// Paired computers without an account: A and B on one bridge, C on another, the relay in the hub.
class RelayNodesTest : public MailboxNodesTest {
protected:
    void start_paired(std::vector<std::vector<int>> const& peers)
    {
        for (std::size_t host = 0; host < nodes.size(); ++host) {
            write_config(static_cast<int>(host), true, peers[host]);
            launch(static_cast<int>(host));
        }
    }

    std::string converge_paired(std::vector<int> const& order)
    {
        return converge_through(order, [this](std::string const& id) { return relay->item_names(id); });
    }
};

TEST_F(RelayNodesTest, PairedComputersOnSeparateBridgesConvergeThroughTheRelay)
{
    make_hub(2, {0, 0, 1}, true);
    start_paired({{1, 2}, {0}, {0}});
    // Only A holds C as a peer: B's changes reach C through A. Every node publishes before any
    // looks the others up.
    for (int host : {0, 1, 2})
        round(host);
    std::set<std::string> memory;
    test_support::change_and_converge(3, {2, 0, 1, 2}, 12, [&](int h) { round(h); },
        [&](int h, std::string m, std::string p, std::string b) { return json_of(h, std::move(m), p, std::move(b)); },
        [&](int h) { return account_dir(h); }, memory, [&] { agent_everywhere({2, 0, 1, 2}); });
    ASSERT_EQ(converge_paired({2, 0, 1, 0, 2}), "");
    // B was never configured with an address: A found it in the address book and met it directly.
    auto const near = record_of(0, 1, "peers");
    EXPECT_TRUE(near["route"].as_string().value_or("").starts_with("lan 10.201.0.2:")) << json::to_string(near);
    EXPECT_TRUE(near["last_error"].is_null()) << json::to_string(near);
    auto const far = record_of(0, 2, "peers");
    EXPECT_EQ(far["route"].as_string().value_or(""), "mailbox") << json::to_string(far);
    EXPECT_EQ(record_of(2, 0, "peers")["route"].as_string().value_or(""), "mailbox");
    for (int host : {0, 1, 2}) {
        auto const published = relay->book_entry(node_id(host));
        ASSERT_TRUE(published) << node_id(host);
    }
}

TEST_F(RelayNodesTest, APoisonItemNoLongerStopsTheItemsAfterIt)
{
    make_hub(2, {0, 1}, true);
    start_paired({{1}, {0}});
    // First in C's box: a bundle that opens but cannot be applied.
    records::Bundle poison;
    poison.files = {{"agents/maya/poison.md", 1, "!!"}};
    std::string text;
    records::encode_bundle(text, poison);
    auto const sealed = sync::seal_with_team_key(pair_key(), encoding::bytes_of(text));
    relay->add_item(node_id(1), "poison", std::string(sealed.begin(), sealed.end()));
    json_of(0, "POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya"}})");
    for (int n = 0; n < 3; ++n)
        json_of(0, "POST", "/api/sessions", R"({"agent":"maya"})");
    round(1); // publishes B's addresses (unreachable from A)
    round(0);
    round(1);
    EXPECT_EQ(relay->item_names(node_id(1)), (std::vector<std::string> {"poison"}));
    EXPECT_EQ(elements(json_of(1, "GET", "/api/sessions").as_array()).size(), 3U);
    auto const status = json_of(1, "GET", "/api/sync/status");
    EXPECT_TRUE(status["relay_error"].as_string().value_or("").starts_with("mailbox: ")) << json::to_string(status);
    EXPECT_FALSE(stdfs::exists(account_dir(1) / "agents" / "maya" / "poison.md"));
}

} // namespace
} // namespace mailbox_nodes
