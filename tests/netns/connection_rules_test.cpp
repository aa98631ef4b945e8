// The node's rules for connections, checked from another computer: no request a client sent is
// lost, and no stranger shuts the others out. The node runs in a network namespace of its own and
// is called from a second one with many addresses.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "server/http/server.hpp"
#include "tests/netns/namespace_node.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qlm::test_support::NamespaceNodeTest;
using qlm::test_support::NetnsPair;
using qlm::test_support::RawSocket;
using Clock = std::chrono::steady_clock;

constexpr char ROUNDS[] = QLM_SOURCE_DIR "/tests/netns/mcp_rounds.mjs";
constexpr char KEPT_ALIVE[] = QLM_SOURCE_DIR "/tests/netns/mcp_kept_alive.mjs";
// The good callers' address; the strangers' come after it.
constexpr std::size_t GOOD = 0;
constexpr int STRANGER_ADDRESSES = 100;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The 99th percentile of the times, for the record of the run (never asserted).
double p99(std::vector<double> times)
{
    if (times.empty())
        return 0;
    std::ranges::sort(times);
    return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

class ConnectionRules : public NamespaceNodeTest {
protected:
    int peer_address_count() const override { return 1 + STRANGER_ADDRESSES; }

    void SetUp() override
    {
        NamespaceNodeTest::SetUp();
        if (!HasFatalFailure()) {
            m_key = make_key("programs");
            ASSERT_FALSE(m_key.empty());
        }
    }

    std::string host() const
    {
        return std::string(NetnsPair::NODE_ADDRESS) + ":" + std::to_string(m_node->port());
    }

    std::unique_ptr<RawSocket> from(std::size_t address) const
    {
        auto const fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(address), m_node->port());
        EXPECT_GE(fd, 0) << "cannot connect from " << m_pair->peer_addresses().at(address);
        return std::make_unique<RawSocket>(RawSocket::Adopt {}, fd);
    }

    // A keyed MCP request whose answer names `id`.
    std::string mcp_request(int id) const
    {
        auto const body = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"tools/list"})";
        return "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + m_key
            + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
              "Content-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Whether the answer to request `id` came on the connection, with status 200.
    static bool answered(RawSocket& raw, int id)
    {
        auto const marker = R"({"id":)" + std::to_string(id) + ",";
        auto const said = raw.read_until(marker);
        auto const at = said.find(marker);
        if (at == std::string::npos)
            return false;
        auto const status = said.rfind("HTTP/1.1 ", at);
        return status != std::string::npos && said.compare(status, 13, "HTTP/1.1 200 ") == 0;
    }

    qlm::ProcessOptions node_program(char const* script, std::map<std::string, std::string> env) const
    {
        qlm::ProcessOptions options;
        options.program = "ip";
        options.args = {"netns", "exec", m_pair->peer_name(), "node", script};
        env["QLM_MCP_URL"] = "http://" + host() + "/mcp";
        env["QLM_MCP_KEY"] = m_key;
        options.env = std::move(env);
        return options;
    }

    // Connections from one address, each answered once and now resting.
    std::vector<std::unique_ptr<RawSocket>> resting_from(std::size_t address, std::size_t count) const
    {
        std::vector<std::unique_ptr<RawSocket>> resting;
        for (std::size_t i = 0; i < count; ++i) {
            resting.push_back(from(address));
            EXPECT_TRUE(resting.back()->send("OPTIONS /mcp HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
            EXPECT_THAT(resting.back()->read_until("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 "));
        }
        return resting;
    }

    std::string m_key;
};

// Kept-alive connections of one computer rest, another of its connections comes, and they all
// send their next requests at once: every request is answered.
TEST_F(ConnectionRules, ANewConnectionBesideRestingOnesLosesNoRequest)
{
    constexpr int ROUNDS_OF_IT = 20;
    auto const share = qlm::server::http::ServerOptions {}.per_peer_requests;
    int id = 0;
    std::vector<double> loopback;
    for (int round = 0; round < ROUNDS_OF_IT; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawSocket>> kept;
        for (std::size_t i = 0; i < share; ++i)
            kept.push_back(from(GOOD));
        for (auto& raw : kept) {
            ASSERT_TRUE(raw->send(mcp_request(++id)));
            ASSERT_TRUE(answered(*raw, id));
        }
        // The rest between requests is the case itself.
        std::this_thread::sleep_for(200ms);
        auto newcomer = from(GOOD);
        ASSERT_TRUE(newcomer->send(mcp_request(++id)));
        int const newcomers = id;
        int const first_next = id + 1;
        for (auto& raw : kept)
            ASSERT_TRUE(raw->send(mcp_request(++id)));
        EXPECT_TRUE(answered(*newcomer, newcomers));
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_TRUE(answered(*kept[i], first_next + static_cast<int>(i))) << "connection " << i;
        auto const start = Clock::now();
        EXPECT_EQ(m_node->request("GET", "/api/changes").status, 200);
        loopback.push_back(milliseconds_since(start));
    }
    std::cout << "[figures] resting beside a newcomer: loopback p99 " << p99(loopback) << " ms\n";
}

// Crowds of MCP programs of one computer, beside its resting connections, are all served in
// every round: beyond its share a request waits its turn instead of being refused.
TEST_F(ConnectionRules, CrowdsOfOneComputersProgramsAreAllServed)
{
    struct Case {
        int clients;
        int rounds;
    };
    Case const cases[] = {{16, 20}, {64, 20}};
    auto const resting = resting_from(GOOD, 32);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.clients);
        auto const start = Clock::now();
        auto ran = qlm::Process::run(node_program(ROUNDS,
                                         {{"QLM_MCP_CLIENTS", std::to_string(c.clients)},
                                             {"QLM_MCP_ROUNDS", std::to_string(c.rounds)}}),
            {.time_limit = 170s});
        ASSERT_TRUE(ran) << ran.error().full_text();
        ASSERT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
        auto const said = qlm::json::parse(ran->stdout_bytes);
        ASSERT_TRUE(said) << ran->stdout_bytes;
        auto const served = (*said)["served"].as_array();
        ASSERT_TRUE(served);
        ASSERT_EQ(served->size(), static_cast<std::size_t>(c.rounds));
        for (auto const& round : *served)
            EXPECT_EQ(round.as_i64().value_or(-1), c.clients) << ran->stdout_bytes;
        std::cout << "[figures] " << c.clients << " SDK clients x " << c.rounds
                  << " rounds: " << milliseconds_since(start) / c.rounds << " ms a round\n";
    }
    // The resting connections only hold their slots: once they have rested past the keep-alive time
    // every answer announces, closing them is the rule, so whether they are still open says nothing.
}

// Strangers on many addresses hold connections that send nothing, or rest; beside them a keyed
// client resting between its requests and an MCP program on a kept-alive connection have every
// request served on the connection they began with, and this computer is answered.
TEST_F(ConnectionRules, StrangersDoNotShutOutCallersThatBehave)
{
    struct Case {
        char const* name;
        int addresses;
        bool resting;
    };
    Case const cases[] = {
        {"7 addresses of silent connections", 7, false},
        {"100 addresses of silent connections", 100, false},
        {"7 addresses of resting connections", 7, true},
        {"100 addresses of resting connections", 100, true},
    };
    constexpr std::size_t PER_ADDRESS = 32;
    std::vector<int> const rests_ms = {100, 100, 100, 2000, 2000};
    int id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyed = from(GOOD);
        ASSERT_TRUE(keyed->send(mcp_request(++id)));
        ASSERT_TRUE(answered(*keyed, id));
        std::string rests;
        for (auto const ms : rests_ms)
            rests += (rests.empty() ? "" : ",") + std::to_string(ms);
        auto options = node_program(KEPT_ALIVE, {{"QLM_MCP_RESTS", rests}});
        options.stdin_mode = qlm::Stdio::Pipe;
        options.stdout_mode = qlm::Stdio::Pipe;
        auto program = qlm::Process::create(std::move(options));
        ASSERT_TRUE(program) << program.error().full_text();
        auto const connected = program->read_line(qlm::OutputStream::Stdout, 60s);
        ASSERT_TRUE(connected && connected->text == "connected");

        // The strangers go on until the good callers are done, each address up to its number of
        // connections, the oldest let go for the next.
        std::atomic<bool> done = false;
        std::atomic<std::size_t> opened = 0;
        // Ended on every way out of the case, a failed assertion's too.
        struct Joined {
            std::atomic<bool>& done;
            std::thread thread;
            ~Joined()
            {
                done = true;
                if (thread.joinable())
                    thread.join();
            }
        };
        Joined strangers {done, std::thread([&] {
            std::deque<std::unique_ptr<RawSocket>> held;
            for (std::size_t n = 0; !done.load(); ++n) {
                auto const address = 1 + n % static_cast<std::size_t>(c.addresses);
                auto fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(address), m_node->port());
                if (fd < 0)
                    continue;
                auto raw = std::make_unique<RawSocket>(RawSocket::Adopt {}, fd);
                if (c.resting) {
                    raw->send("OPTIONS /mcp HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
                    raw->read_until("\r\n\r\n", 2s);
                }
                held.push_back(std::move(raw));
                ++opened;
                if (held.size() > PER_ADDRESS * static_cast<std::size_t>(c.addresses))
                    held.pop_front();
            }
        })};
        // The keyed client goes on asking while the strangers come, so that it never rests past the
        // keep-alive time, after which its connection may be closed for room as the rule says.
        auto asked_at = Clock::now();
        while (opened.load() < PER_ADDRESS * static_cast<std::size_t>(c.addresses)) {
            if (Clock::now() - asked_at >= 1s) {
                ASSERT_TRUE(keyed->send(mcp_request(++id)));
                EXPECT_TRUE(answered(*keyed, id)) << "while the strangers came";
                asked_at = Clock::now();
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(program->write_stdin("go\n"));

        std::vector<double> keyed_ms;
        std::vector<double> loopback_ms;
        for (auto const ms : rests_ms) {
            // The rests between requests are the case itself; this computer is asked meanwhile.
            auto const rest_end = Clock::now() + std::chrono::milliseconds(ms);
            do {
                auto const start = Clock::now();
                EXPECT_EQ(m_node->request("GET", "/api/changes").status, 200);
                loopback_ms.push_back(milliseconds_since(start));
                std::this_thread::sleep_for(50ms);
            } while (Clock::now() < rest_end);
            auto const start = Clock::now();
            ASSERT_TRUE(keyed->send(mcp_request(++id)));
            EXPECT_TRUE(answered(*keyed, id)) << "after a rest of " << ms << " ms";
            keyed_ms.push_back(milliseconds_since(start));
        }
        auto const said = program->read_line(qlm::OutputStream::Stdout, 60s);
        done = true;
        strangers.thread.join();
        ASSERT_TRUE(said) << said.error().full_text();
        auto const calls = qlm::json::parse(said->text);
        ASSERT_TRUE(calls) << said->text;
        auto const failures = (*calls)["failures"].as_array();
        auto const ms = (*calls)["ms"].as_array();
        ASSERT_TRUE(failures && ms) << said->text;
        EXPECT_TRUE(failures->empty()) << said->text;
        EXPECT_EQ(ms->size(), rests_ms.size()) << said->text;
        EXPECT_FALSE(keyed->peer_closed()) << "the keyed client's connection was closed";
        std::vector<double> mcp_ms;
        for (auto const& one : *ms)
            mcp_ms.push_back(static_cast<double>(one.as_i64().value_or(0)));
        std::cout << "[figures] " << c.name << " (" << opened.load() << " stranger connections): keyed p99 "
                  << p99(keyed_ms) << " ms, MCP p99 " << p99(mcp_ms) << " ms, loopback p99 "
                  << p99(loopback_ms) << " ms\n";
        (void)program->wait_for(30s);
    }
}

} // namespace
