// Discovery on the local network: real nodes, each with its own mDNS responder and no daemon, in
// network namespaces of a hub whose bridge passes multicast to every port; Debian's pure-Python
// zeroconf in a further namespace as the other side. Nothing is announced outside the namespaces.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mdns_test {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::NetnsHub;
using qlm::test_support::put;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::wait_until;

// Written by start() into the secrets.toml of each node it starts, so all nodes on one hub hold
// the same key.
constexpr char TEAM_KEY_HEX[] = "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";
// Must stay equal to TYPE in the Python script below: wait_index() appends it to an instance to
// get the full name the script prints, such as "mdnsnode-a-7f3c9e._qlm-node._tcp.local.". The dot
// at the end is part of that name.
constexpr char SERVICE_TYPE[] = "_qlm-node._tcp.local.";

// Host 0 listens on 7788 and host 2 on 7790. A port of its own for each host lets the address
// checks tell nodes apart by port as well as by address.
std::uint16_t mdns_port_of(int host)
{
    return static_cast<std::uint16_t>(7788 + host);
}

// Longer than the twelve characters a host name takes.
std::string mdns_id_of(int host)
{
    // Host 0 gives "mdnsnode-a-7f3c9e", seventeen characters. The letter that differs is the
    // tenth, so ids cut to twelve characters ("mdnsnode-a-7", "mdnsnode-b-7") still differ between
    // hosts.
    return "mdnsnode-" + std::string(1, static_cast<char>('a' + host)) + "-7f3c9e";
}

// The nodes' responders on, their own log lines and Avahi's startup line kept.
std::map<std::string, std::string> responder_on()
{
    return {{"QLM_MDNS", "on"}, {"QLM_LOG", "info,zk_core::sync=debug"}};
}

// The other side: browses the service type and prints one JSON line per event ("added" with the
// resolved service, "removed"); reads one JSON command per line to register or withdraw a service
// of its own. Values of TXT properties come in hexadecimal, so that any bytes can be given.
constexpr char ZEROCONF_PEER[] = R"PY(
import json, sys, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_qlm-node._tcp.local."
zc = Zeroconf(ip_version=IPVersion.All)
lock = threading.Lock()

def say(value):
    with lock:
        print(json.dumps(value), flush=True)

def text(raw):
    return None if raw is None else raw.decode("utf-8", "replace")

def resolve(name):
    info = zc.get_service_info(TYPE, name, timeout=10000)
    if info is None:
        say({"event": "unresolved", "name": name})
        return
    say({"event": "added", "name": name, "port": info.port, "server": info.server,
         "addresses": info.parsed_addresses(),
         "txt": {text(k): text(v) for k, v in info.properties.items()}})

def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        say({"event": "removed", "name": name})
    else:
        threading.Thread(target=resolve, args=(name,), daemon=True).start()

browser = ServiceBrowser(zc, TYPE, handlers=[changed])
mine = {}
say({"event": "ready"})
for line in sys.stdin:
    command = json.loads(line)
    name = command["instance"] + "." + TYPE
    if command["op"] == "register":
        props = {k.encode(): (None if v is None else bytes.fromhex(v)) for k, v in command["props"].items()}
        info = ServiceInfo(TYPE, name, port=command["port"], properties=props, server=command["server"],
                           parsed_addresses=command["addresses"])
        zc.register_service(info, cooperating_responders=True)
        mine[name] = info
        say({"event": "registered", "name": name})
    elif command["op"] == "unregister":
        zc.unregister_service(mine.pop(name))
        say({"event": "unregistered", "name": name})
)PY";

// Two digits for each byte, high half first: "\xff\xfe" gives "fffe". The script turns it back
// with bytes.fromhex(), so bytes that are not UTF-8 pass through JSON unchanged.
std::string hex_of(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a plain char may be signed: a byte from 0x80 up would then be negative and
    // index before the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// zeroconf under Debian's python3, in the namespace the calling thread is in.
class ZeroconfPeer {
public:
    // The child process inherits the network namespace of the thread that creates it, so the
    // caller must have entered the wanted one before. Later talk goes over pipes and needs no
    // namespace.
    ZeroconfPeer()
    {
        qlm::ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"-u", "-c", ZEROCONF_PEER};
        options.stdin_mode = qlm::Stdio::Pipe;
        options.stdout_mode = qlm::Stdio::Pipe;
        options.stderr_mode = qlm::Stdio::Pipe;
        // The callback holds its own reference to the events, not a pointer to the peer, so it
        // stays valid whatever becomes of the peer object. Parsing is done before the lock is
        // taken, and a line that is not JSON is dropped.
        options.on_stdout_line = [events = m_events](qlm::OutputLine line) {
            auto parsed = qlm::json::parse(line.text);
            std::lock_guard lock(events->mutex);
            if (parsed)
                events->list.push_back(std::move(*parsed));
        };
        // Python's tracebacks end up here; the tests print them when an expected event does not
        // come.
        options.on_stderr_line = [events = m_events](qlm::OutputLine line) {
            std::lock_guard lock(events->mutex);
            events->errors += line.text + "\n";
        };
        auto made = qlm::Process::create(std::move(options));
        // EXPECT, since ASSERT returns a value-less return and cannot stand in a constructor. If
        // the process could not be made, m_process stays empty and send() fails the test at its
        // first use.
        EXPECT_TRUE(made) << made.error().full_text();
        if (made)
            m_process.emplace(std::move(*made));
    }
    ZeroconfPeer(ZeroconfPeer const&) = delete;
    ZeroconfPeer& operator=(ZeroconfPeer const&) = delete;
    ~ZeroconfPeer()
    {
        // A destructor has nobody to report to; the peer is killed at the end of the time if it has not
        // ended.
        if (m_process) [[maybe_unused]]
            auto ended = m_process->terminate(std::chrono::seconds(5));
    }

    void send(qlm::json::Object command)
    {
        // A failed ASSERT returns from send() alone; its callers go on to wait for an answer and
        // report the script's errors too.
        ASSERT_TRUE(m_process);
        // The script reads one command per line, so the newline is what ends a command.
        ASSERT_TRUE(m_process->write_stdin(qlm::json::to_string(qlm::json::Value(std::move(command))) + "\n"));
    }

    // Registers `instance` on host `server` with these addresses and TXT properties.
    void announce(std::string const& instance, std::string const& server, std::vector<std::string> const& addresses,
        std::map<std::string, std::optional<std::string>> const& props, int port = 7790)
    {
        qlm::json::Array list;
        for (auto const& address : addresses)
            list.push_back(qlm::json::Value(address));
        qlm::json::Object txt;
        // No value becomes JSON null and then Python's None, a TXT key without "=". An empty
        // string would become "" and then empty bytes, which is another property, "name=" with
        // nothing after it.
        for (auto const& [key, value] : props)
            txt.insert_or_assign(key, value ? qlm::json::Value(hex_of(*value)) : qlm::json::Value(nullptr));
        send({{"op", "register"}, {"instance", instance}, {"server", server}, {"addresses", std::move(list)},
            {"port", port}, {"props", std::move(txt)}});
        // The script answers after register_service() has returned. The search starts at the first
        // event, so a second announcement of the same instance would be satisfied by the answer to
        // the first; the tests announce each instance once.
        EXPECT_TRUE(wait_for("registered", instance)) << errors();
    }
    // The instance must have been announced through this peer: the script takes it out of `mine`,
    // and an unknown name raises KeyError there and ends its command loop.
    void withdraw(std::string const& instance)
    {
        send({{"op", "unregister"}, {"instance", instance}});
        EXPECT_TRUE(wait_for("unregistered", instance)) << errors();
    }

    // The events seen so far.
    std::vector<qlm::json::Value> events() const
    {
        // Returns a copy made under the lock, so callers can walk it while further events arrive.
        // Events are only ever appended, which keeps an index into one copy valid for later ones.
        std::lock_guard lock(m_events->mutex);
        return m_events->list;
    }
    std::string errors() const
    {
        std::lock_guard lock(m_events->mutex);
        return m_events->errors;
    }

    // Where the first event of this kind for the instance comes after the first `skip` events;
    // none within a minute.
    std::optional<std::size_t> wait_index(std::string const& kind, std::string const& instance, std::size_t skip = 0)
    {
        std::optional<std::size_t> found;
        // An empty instance matches by kind alone; "ready" needs this, as it carries no name.
        auto const name = instance.empty() ? std::string() : instance + "." + SERVICE_TYPE;
        wait_until([&] {
            auto const list = events();
            for (std::size_t n = skip; n < list.size(); ++n) {
                if (list[n]["event"].as_string().value_or("") == kind
                    && (name.empty() || list[n]["name"].as_string().value_or("") == name)) {
                    // The position counts from the start of the whole list, not from `skip`, so a
                    // caller can pass it plus one as the next `skip` to demand a later event.
                    found = n;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<qlm::json::Value> wait_for(std::string const& kind, std::string const& instance, std::size_t skip = 0)
    {
        auto const at = wait_index(kind, instance, skip);
        if (!at)
            return std::nullopt;
        // The list is fetched anew here; the index still fits, since nothing is removed from it.
        return events()[*at];
    }

private:
    // The mutex guards both the list and the error text. The output callbacks write them while the
    // test's thread reads.
    struct Events {
        std::mutex mutex;
        std::vector<qlm::json::Value> list;
        std::string errors;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::optional<qlm::Process> m_process;
};

// A host's number is the key to everything it has: its namespace, its slot in m_nodes, its id,
// port and folder. Tests call make_hub() first, then start() and start_observer(), which need the
// namespaces and the slots.
class MdnsNodes : public ::testing::Test {
protected:
    // The processes end before the namespaces they run in are taken down. The nodes' folders in
    // m_dir go last, with the fixture itself.
    void TearDown() override
    {
        m_observer.reset();
        m_nodes.clear();
        m_hub.reset();
    }

    // `hosts` namespaces on one bridge that floods multicast to every port.
    void make_hub(int hosts)
    {
        auto made = NetnsHub::make("hmdns", hosts, 1);
        ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
        m_hub = std::move(*made);
        // A bridge with snooping may hold multicast back from ports where it saw nobody join the
        // group. It is switched off before any host joins, so discovery does not depend on what
        // the bridge has learned.
        ASSERT_EQ(qlm::test_support::run_ip({"-n", m_hub->hub_name(), "link", "set", "br0", "type", "bridge",
                      "mcast_snooping", "0"}),
            "");
        for (int host = 0; host < hosts; ++host)
            ASSERT_EQ(m_hub->join(host, 0), "");
        // One empty slot for each host; start() fills it. node() dereferences the slot without a
        // check, so it may be called only for a started host.
        m_nodes.resize(static_cast<std::size_t>(hosts));
    }

    // The guest account's folder inside the host's data folder, such as node0/accounts/guest.
    // start() goes two levels up from here to get the data folder the node runs on.
    stdfs::path account(int host) const
    {
        return m_dir.path() / ("node" + std::to_string(host)) / "accounts" / "guest";
    }

    // A node whose peers are known by id alone: their addresses can come only from discovery.
    void start(int host, std::vector<std::string> const& peers, std::string const& more = {})
    {
        // `more` goes in between the [server] keys and [sync], so it has to end with a newline,
        // and settings of another section need their own header, as the "[account]" text does. The
        // interval of an hour keeps the periodic exchange out of a test's run; the tests ask for
        // one through the API.
        std::string text = "[node]\nid = \"" + mdns_id_of(host) + "\"\nname = \"Node " + std::to_string(host)
            + "\"\n[server]\nbind = \"0.0.0.0\"\nport = " + std::to_string(mdns_port_of(host))
            + "\nrequire_auth = false\n" + more + "[sync]\nenabled = true\ninterval_secs = 3600\n";
        for (auto const& peer : peers)
            text += "[[sync.peers]]\nid = \"" + peer + "\"\nname = \"" + peer + "\"\naddresses = []\n";
        put(account(host) / "config.toml", text);
        put(account(host) / "secrets.toml", std::string("sync_team_key = \"") + TEAM_KEY_HEX + "\"\n");
        // Entered before the node is made, so that its process is born in the host's namespace.
        // Both files are already written by then, since the node reads them as it starts.
        ASSERT_TRUE(m_hub->enter(host));
        m_nodes[static_cast<std::size_t>(host)]
            = std::make_unique<RunningNode>(account(host).parent_path().parent_path(), responder_on());
        auto& node = *m_nodes[static_cast<std::size_t>(host)];
        // The result is kept and checked after leave(): a failing ASSERT_TRUE returns from start()
        // and would otherwise leave the test's thread in the host's namespace.
        bool const listening = node.wait_listening();
        m_hub->leave();
        ASSERT_TRUE(listening) << node.log();
    }

    void start_observer(int host)
    {
        ASSERT_TRUE(m_hub->enter(host));
        m_observer = std::make_unique<ZeroconfPeer>();
        m_hub->leave();
        // The script says "ready" once its browser exists, so from here on services that appear or
        // go are reported.
        ASSERT_TRUE(m_observer->wait_for("ready", "")) << m_observer->errors();
    }

    RunningNode& node(int host) { return *m_nodes[static_cast<std::size_t>(host)]; }

    // The request is made from inside the host's namespace and the thread leaves again before
    // anything is checked. The checks are EXPECTs because the method returns a value. Polling
    // through wait_until() calls this many times, and a single answer other than 200 fails the
    // test even if a later one is good.
    qlm::json::Value json_of(int host, std::string method, std::string const& path, std::string body = {})
    {
        EXPECT_TRUE(m_hub->enter(host));
        qlm::http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        auto const answer = node(host).request(std::move(method), path, headers, body);
        m_hub->leave();
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        auto parsed = qlm::json::parse(answer.body);
        return parsed ? std::move(*parsed) : qlm::json::Value(nullptr);
    }

    // The status entry of the node's configured peer.
    qlm::json::Value peer_entry(int host, std::string const& peer)
    {
        auto const status = json_of(host, "GET", "/api/sync/status");
        if (auto const* peers = status["peers"].as_array()) {
            for (auto const& entry : *peers) {
                if (entry["id"].as_string().value_or("") == peer)
                    return entry;
            }
        }
        // Null when the peer is not in the node's status at all.
        return nullptr;
    }

    // The result is empty both when nothing was found and when the peer has no status entry. A
    // test that expects emptiness therefore first waits for something else that shows the node has
    // dealt with the announcement.
    std::vector<std::string> discovered(int host, std::string const& peer)
    {
        std::vector<std::string> list;
        auto const entry = peer_entry(host, peer);
        if (auto const* texts = entry["discovered"].as_array()) {
            for (auto const& text : *texts)
                list.emplace_back(text.as_string().value_or(""));
        }
        return list;
    }

    bool logged(int host, std::string const& text) { return node(host).log().find(text) != std::string::npos; }

    // Every node finds every other at its bridge address, then each exchanges with its peers over
    // the addresses found, and what one made reaches all.
    void find_and_exchange(int hosts)
    {
        make_hub(hosts);
        for (int host = 0; host < hosts; ++host) {
            // Each node is told of all others: with three hosts, node 1 gets the ids of nodes 0
            // and 2. The nodes start one after another, so the early ones must also notice those
            // that come later.
            std::vector<std::string> peers;
            for (int other = 0; other < hosts; ++other) {
                if (other != host)
                    peers.push_back(mdns_id_of(other));
            }
            start(host, peers);
        }
        for (int host = 0; host < hosts; ++host) {
            for (int other = 0; other < hosts; ++other) {
                if (other == host)
                    continue;
                // The whole list is compared, so an additional address, such as a loopback one,
                // fails as much as a missing one. Each direction is checked on its own: two pairs
                // for two hosts, six for three.
                auto const expected = std::vector<std::string> {
                    NetnsHub::address(other, 0) + ":" + std::to_string(mdns_port_of(other))};
                EXPECT_TRUE(wait_until([&] { return discovered(host, mdns_id_of(other)) == expected; }))
                    << host << " finds " << other << ": " << qlm::json::to_string(peer_entry(host, mdns_id_of(other)))
                    << "\n" << node(host).log();
            }
        }
        // Nobody's own announcement is taken as a peer's.
        for (int host = 0; host < hosts; ++host) {
            EXPECT_FALSE(logged(host, "mDNS: node Node " + std::to_string(host) + " at")) << node(host).log();
            // Shows that lines of this form are in the log; without it the check above would also
            // pass if the wording of the message changed.
            EXPECT_TRUE(logged(host, "INFO zk_core::sync: mDNS: node Node ")) << node(host).log();
        }

        // Put straight into node 0's folder, while the other nodes have no such text; the exchange
        // asked for next has to carry it.
        put(account(0) / "team-memory.md", "found on the lan\n");
        EXPECT_EQ(qlm::json::to_string(json_of(0, "POST", "/api/sync/now")), R"({"ok":true})");
        for (int other = 1; other < hosts; ++other) {
            auto const entry = peer_entry(0, mdns_id_of(other));
            // The route names the way the exchange took: for node 1 it is "lan ", its bridge
            // address and ":7789". As the configured address lists are empty, this ties the
            // exchange to the address discovered above.
            std::string const route(entry["status"]["route"].as_string().value_or(""));
            EXPECT_EQ(route, "lan " + NetnsHub::address(other, 0) + ":" + std::to_string(mdns_port_of(other)))
                << qlm::json::to_string(peer_entry(0, mdns_id_of(other)));
            // Read without waiting: the answer to /api/sync/now is expected only when the exchange
            // is done.
            EXPECT_EQ(qlm::test_support::get(account(other) / "team-memory.md"), "found on the lan\n");
        }
    }

    TempDir m_dir;
    std::unique_ptr<NetnsHub> m_hub;
    std::vector<std::unique_ptr<RunningNode>> m_nodes;
    std::unique_ptr<ZeroconfPeer> m_observer;
};

TEST_F(MdnsNodes, TwoPairedNodesFindEachOtherAndExchangeOverTheLan)
{
    find_and_exchange(2);
}

TEST_F(MdnsNodes, ThreePairedNodesFindEachOtherAndExchangeOverTheLan)
{
    find_and_exchange(3);
}

TEST_F(MdnsNodes, ZeroconfSeesTheNodeAndTheNodeTakesWhatZeroconfAnnounces)
{
    make_hub(2);
    // The ids the observer will announce below. They are configured as peers because discovered()
    // reads the addresses from a configured peer's status entry.
    start(0, {"zc-mixed", "zc-v6", "zc-noname", "zc-novalue", "zc-bad", "zc-sentinel"});
    start_observer(1);

    auto const seen = m_observer->wait_for("added", mdns_id_of(0));
    ASSERT_TRUE(seen) << m_observer->errors() << node(0).log();
    EXPECT_EQ((*seen)["port"].as_u64().value_or(0), mdns_port_of(0));
    // "qlm-" and the first twelve characters of the id "mdnsnode-a-7f3c9e".
    EXPECT_EQ((*seen)["server"].as_string().value_or(""), "qlm-mdnsnode-a-7.local.");
    EXPECT_EQ(qlm::json::to_string((*seen)["txt"]), R"({"name":"Node 0"})");
    std::vector<std::string> addresses;
    if (auto const* list = (*seen)["addresses"].as_array()) {
        for (auto const& address : *list)
            addresses.emplace_back(address.as_string().value_or(""));
    }
    // Looked for among the addresses rather than compared with the whole list, because the node
    // may announce others besides its IPv4 address on the bridge.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), NetnsHub::address(0, 0)), addresses.end())
        << qlm::json::to_string(*seen);

    auto const observer = NetnsHub::address(1, 0);
    m_observer->announce("zc-mixed", "zc-mixed.local.", {"127.0.0.1", observer}, {{"name", "Mixed"}});
    EXPECT_TRUE(wait_until([&] {
        return discovered(0, "zc-mixed") == std::vector<std::string> {observer + ":7790"};
    })) << node(0).log();
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node Mixed at [\"" + observer + ":7790\"]"); }))
        << node(0).log();

    m_observer->announce("zc-v6", "zc-v6.local.", {"2001:db8::7"}, {{"name", "Only six"}});
    // The log line comes first, because the list is empty before the announcement too; only after
    // it does the empty list below show that the IPv6 address was not taken.
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node Only six at []"); })) << node(0).log();
    EXPECT_TRUE(discovered(0, "zc-v6").empty());

    m_observer->announce("zc-noname", "zc-noname.local.", {observer}, {{"other", "x"}});
    // Without a "name" property the instance's id stands in for the name.
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node zc-noname at [\"" + observer + ":7790\"]"); }))
        << node(0).log();
    m_observer->announce("zc-novalue", "zc-novalue.local.", {observer}, {{"name", std::nullopt}}, 7791);
    // A "name" key without a value counts as an empty name, hence the two spaces in "node  at".
    // This case and the next print the same name, so ports 7791 and 7792 tell their lines apart.
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node  at [\"" + observer + ":7791\"]"); }))
        << node(0).log();
    // Two bytes that are not valid UTF-8. The name comes out empty, but the address is still
    // taken.
    m_observer->announce("zc-bad", "zc-bad.local.", {observer}, {{"name", std::string("\xff\xfe", 2)}}, 7792);
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node  at [\"" + observer + ":7792\"]"); }))
        << node(0).log();
    EXPECT_EQ(discovered(0, "zc-bad"), std::vector<std::string> {observer + ":7792"});

    // The node's own id from another host is never a peer of its own.
    m_observer->announce(mdns_id_of(0), "zc-impostor.local.", {observer}, {{"name", "Impostor"}}, 7793);
    // Announced after the impostor, which makes it a marker: once the node has logged it, the
    // earlier announcement has had its turn, and the absence of "Impostor" means more than that it
    // has not arrived yet.
    m_observer->announce("zc-sentinel", "zc-sentinel.local.", {observer}, {{"name", "Sentinel"}}, 7794);
    EXPECT_TRUE(wait_until([&] { return logged(0, "mDNS: node Sentinel at"); })) << node(0).log();
    EXPECT_FALSE(logged(0, "Impostor")) << node(0).log();

    // A withdrawal takes the entry away.
    m_observer->withdraw("zc-mixed");
    EXPECT_TRUE(wait_until([&] { return discovered(0, "zc-mixed").empty(); })) << node(0).log();
    // The withdrawal took only its own entry; another service from the same host is still there.
    EXPECT_EQ(discovered(0, "zc-bad"), std::vector<std::string> {observer + ":7792"});
}

TEST_F(MdnsNodes, AnAccountSwitchEndsTheResponderAndTheNewAccountAnnounces)
{
    make_hub(2);
    ASSERT_TRUE(m_hub->enter(0));
    // A socket belongs to the namespace it was made in. Made here, the service listens in node 0's
    // namespace, where the node can reach it, and goes on doing so after the thread has left.
    auto service = std::make_unique<qlm::fakes::FakeAccountService>();
    m_hub->leave();
    service->set_account("acc-1", "Ann Lee", "ann@example.org");
    start(0, {}, "[account]\nservice_url = \"" + service->base_url() + "\"\n");
    start_observer(1);
    ASSERT_TRUE(m_observer->wait_for("added", mdns_id_of(0))) << m_observer->errors() << node(0).log();

    // Signed in, the guest folder becomes the account's; signed out, the node moves to a new guest
    // folder and so to a new Engine.
    auto const signed_in = json_of(0, "POST", "/api/account/login",
        qlm::json::to_string(qlm::json::Object {{"email", "ann@example.org"}, {"password", "first long pass"}}));
    ASSERT_EQ(signed_in["ok"], qlm::json::Value(true)) << qlm::json::to_string(signed_in);
    // Taken after the login and right before the logout, so that events already seen do not count
    // as the goodbye.
    auto const before = m_observer->events().size();
    EXPECT_EQ(qlm::json::to_string(json_of(0, "POST", "/api/account/logout", "{}")), R"({"ok":true,"switched":true})");
    // The old Engine's responder says goodbye, and the new Engine's announces the node again.
    auto const gone = m_observer->wait_index("removed", mdns_id_of(0), before);
    ASSERT_TRUE(gone) << m_observer->errors() << node(0).log();
    // The search starts behind the goodbye. From the beginning of the list it would find the
    // node's first announcement and pass without a second one.
    EXPECT_TRUE(m_observer->wait_for("added", mdns_id_of(0), *gone + 1)) << m_observer->errors() << node(0).log();
}

TEST_F(MdnsNodes, AStoppedNodeSaysGoodbyeAndLeavesAtOnce)
{
    make_hub(2);
    start(0, {});
    start_observer(1);
    // The observer must know the node before it is stopped, as only a service it has seen can be
    // reported as removed.
    ASSERT_TRUE(m_observer->wait_for("added", mdns_id_of(0))) << m_observer->errors() << node(0).log();
    auto const before = m_observer->events().size();
    // As a service manager stops it. The records it announced live for minutes in the others'
    // caches: only its goodbye takes it off their lists before the wait below gives up.
    node(0).signal(SIGTERM);
    EXPECT_TRUE(m_observer->wait_index("removed", mdns_id_of(0), before)) << m_observer->errors() << node(0).log();
}

TEST(MdnsLoopbackOnly, FindsAndAnnouncesNothingAndTheNodeRunsOn)
{
    auto made = qlm::test_support::LoopbackNetns::make();
    ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
    auto& netns = **made;
    TempDir dir;
    put(dir.path() / "data" / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"mdns-alone\"\nname = \"Alone\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n[sync]\n"
        "enabled = true\ninterval_secs = 3600\n[[sync.peers]]\nid = \"mdns-other\"\nname = \"Other\"\naddresses = []\n");
    ASSERT_TRUE(netns.enter());
    // Declared after the namespace and the folder, so it is destroyed before both.
    RunningNode node(dir.path() / "data", responder_on());
    bool const listening = node.wait_listening();
    ASSERT_TRUE(listening) << node.log();
    // The responder runs, on the loopback interface alone, and its own announcement seen there is
    // no peer.
    EXPECT_TRUE(wait_until([&] {
        return node.log().find("mDNS responder running as qlm-mdns-alone.local") != std::string::npos;
    })) << node.log();
    // One copy of the log for all checks below, so they look at the same text while the node goes
    // on writing.
    auto const log = node.log();
    EXPECT_EQ(log.find("mDNS unavailable"), std::string::npos) << log;
    // The searched text is 42 characters long, so at + 42 is where the interface's name begins.
    // Taking the dot along in "lo." keeps a longer name that merely starts with "lo" from passing.
    for (auto at = log.find("Joining mDNS multicast group on interface "); at != std::string::npos;
        at = log.find("Joining mDNS multicast group on interface ", at + 1))
        EXPECT_EQ(log.substr(at + 42, 3), "lo.") << log;
    EXPECT_EQ(log.find("mDNS: node"), std::string::npos) << log;
    auto const status = node.request("GET", "/api/sync/status");
    netns.leave();
    EXPECT_EQ(status.status, 200);
    auto const parsed = qlm::json::parse(status.body);
    ASSERT_TRUE(parsed) << status.body;
    auto const* peers = (*parsed)["peers"].as_array();
    // The configured peer is still listed, just with no address discovered.
    ASSERT_TRUE(peers && peers->size() == 1) << status.body;
    EXPECT_EQ(qlm::json::to_string((*peers)[0]["discovered"]), "[]") << status.body;
}

TEST(MdnsSwitchedOff, QlmMdnsOffEndsTheThreadWithItsLine)
{
    auto made = qlm::test_support::LoopbackNetns::make();
    ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
    auto& netns = **made;
    TempDir dir;
    put(dir.path() / "data" / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"mdns-off\"\nname = \"Off\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n");
    ASSERT_TRUE(netns.enter());
    // What every other test's nodes get from the test program's environment.
    RunningNode node(dir.path() / "data", {{"QLM_LOG", "info,zk_core::sync=debug"}});
    bool const listening = node.wait_listening();
    // The wait comes before the check that no responder runs: early in the start that line would
    // be missing in any case. Whether the node listens is asserted only after leave(), as a
    // failing ASSERT_TRUE returns at once.
    EXPECT_TRUE(wait_until([&] {
        return node.log().find("WARN zk_core::sync: mDNS unavailable: switched off by QLM_MDNS") != std::string::npos;
    })) << node.log();
    EXPECT_EQ(node.log().find("mDNS responder running"), std::string::npos) << node.log();
    // With discovery off the node still has to answer, as its status does here.
    auto const status = node.request("GET", "/api/sync/status");
    netns.leave();
    ASSERT_TRUE(listening) << node.log();
    EXPECT_EQ(status.status, 200);
}

} // namespace
} // namespace mdns_test
