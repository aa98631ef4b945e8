// server-flood: a loopback client polling GET /api/changes while another computer without a key
// holds 400 idle connections and 250 stalled 8 MiB avatar bodies against the node, re-opening each
// one the node closes. The node runs in a network namespace of its own; the other computer is a
// second namespace joined to it by a veth pair. It prints the loopback client's p99 under the
// flood over its p99 without it (the target is 3 at most), the node's peak resident memory over
// its memory before the flood, and whether every poll was answered within a second.
//
// Bounded: 6 s without the flood, 2 s for the flood to build, 12 s under it; a poll waits 5 s at
// most; each flood connection is re-opened at most once a second. The other computer has its own
// processors; here it shares this one's, so its threads run at a lower priority than the node and
// the loopback client.

#include "tests/support/netns.hpp"

#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int IDLE_CONNECTIONS = 400;
constexpr int STALLED_BODIES = 250;
// The other computer's addresses: every flood connection comes from one of them in turn.
constexpr int PEER_ADDRESSES = 20;
constexpr std::size_t AVATAR_BODY = 8 * 1024 * 1024;
// What a stalled body sends before it stops.
constexpr std::size_t SENT_OF_BODY = 1024 * 1024;
constexpr auto POLL_EVERY = 50ms;
constexpr auto POLL_PATIENCE = 5s;
constexpr auto REOPEN_PAUSE = 1s;
constexpr int FLOOD_THREADS = 4;

// One GET /api/changes on a new connection to the node's 127.0.0.1: milliseconds to the whole
// answer, or the patience when none came.
double poll_changes(int port)
{
    auto const started = Clock::now();
    auto const elapsed
        = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval limit {.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto const request = "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        auto const deadline = started + POLL_PATIENCE;
        while (Clock::now() < deadline) {
            pollfd entry {fd, POLLIN, 0};
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
                continue;
            auto const n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    bool const answered
        = answer.starts_with("HTTP/1.1 200 ") && answer.find("\"stamp\"") != std::string::npos;
    return answered ? elapsed() : std::chrono::duration<double, std::milli>(POLL_PATIENCE).count();
}

struct Polls {
    std::vector<double> ms;

    double p99() const
    {
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        auto const at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size()))) - 1;
        return sorted.at(std::min(at, sorted.size() - 1));
    }
    double slowest() const { return *std::max_element(ms.begin(), ms.end()); }
};

Polls poll_for(int port, std::chrono::seconds duration)
{
    Polls polls;
    auto const end = Clock::now() + duration;
    for (auto next = Clock::now(); next < end; next += POLL_EVERY) {
        std::this_thread::sleep_until(next);
        polls.ms.push_back(poll_changes(port));
    }
    return polls;
}

// The other computer's connections, each re-opened when the node closes it, until stopped.
class Flood {
public:
    Flood(qlm::test_support::NetnsPair const& pair, int port)
        : m_pair(pair)
        , m_port(port)
    {
        std::string head = "POST /api/agents/ann/avatar HTTP/1.1\r\nHost: " + std::string(pair.NODE_ADDRESS)
            + ":" + std::to_string(port)
            + "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(AVATAR_BODY) + "\r\n\r\n";
        m_stalled = head + std::string(SENT_OF_BODY, 'x');
        for (int i = 0; i < IDLE_CONNECTIONS + STALLED_BODIES; ++i)
            m_slots.push_back(Slot {.stalled = i >= IDLE_CONNECTIONS, .from = i % PEER_ADDRESSES});
        for (int t = 0; t < FLOOD_THREADS; ++t)
            m_threads.emplace_back([this, t] { run(t); });
    }
    Flood(Flood const&) = delete;
    Flood& operator=(Flood const&) = delete;
    ~Flood()
    {
        m_stop = true;
        m_threads.clear();
        for (auto& slot : m_slots) {
            if (slot.fd >= 0)
                ::close(slot.fd);
        }
    }

    int opened() const { return m_opened; }
    int busy_answers() const { return m_busy; }
    int refused_answers() const { return m_refused; }
    // Connections open at this moment.
    int open_now() const { return m_open; }

private:
    struct Slot {
        bool stalled = false;
        int from = 0;
        int fd = -1;
        std::size_t sent = 0;
        Clock::time_point reopen_at {};
        std::string seen {};
    };

    void open(Slot& slot)
    {
        slot.fd = m_pair.connect_from_peer(m_pair.peer_addresses().at(static_cast<std::size_t>(slot.from)),
            static_cast<std::uint16_t>(m_port));
        slot.reopen_at = Clock::now() + REOPEN_PAUSE;
        slot.sent = 0;
        slot.seen.clear();
        if (slot.fd < 0)
            return;
        ++m_opened;
        ++m_open;
        push(slot);
    }

    // As much of the stalled body as the socket takes without waiting.
    void push(Slot& slot)
    {
        while (slot.stalled && slot.sent < m_stalled.size()) {
            auto const n = ::send(slot.fd, m_stalled.data() + slot.sent, m_stalled.size() - slot.sent,
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return;
            slot.sent += static_cast<std::size_t>(n);
        }
    }

    void close(Slot& slot)
    {
        if (slot.seen.starts_with("HTTP/1.1 503"))
            ++m_busy;
        else if (slot.seen.starts_with("HTTP/1.1 401"))
            ++m_refused;
        ::close(slot.fd);
        slot.fd = -1;
        --m_open;
    }

    void run(int part)
    {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        std::vector<Slot*> mine;
        for (std::size_t i = static_cast<std::size_t>(part); i < m_slots.size(); i += FLOOD_THREADS)
            mine.push_back(&m_slots[i]);
        std::vector<pollfd> entries;
        std::vector<Slot*> polled;
        char buffer[16384];
        while (!m_stop) {
            auto const now = Clock::now();
            entries.clear();
            polled.clear();
            for (auto* slot : mine) {
                if (slot->fd < 0 && now >= slot->reopen_at)
                    open(*slot);
                if (slot->fd < 0)
                    continue;
                short events = POLLIN;
                if (slot->stalled && slot->sent < m_stalled.size())
                    events |= POLLOUT;
                entries.push_back({slot->fd, events, 0});
                polled.push_back(slot);
            }
            if (::poll(entries.data(), entries.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                auto& slot = *polled[i];
                if (entries[i].revents & POLLOUT)
                    push(slot);
                if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                auto const n = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    if (slot.seen.size() < 64)
                        slot.seen.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                close(slot);
            }
        }
    }

    qlm::test_support::NetnsPair const& m_pair;
    int m_port;
    std::string m_stalled;
    std::vector<Slot> m_slots;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_opened {0};
    std::atomic<int> m_open {0};
    std::atomic<int> m_busy {0};
    std::atomic<int> m_refused {0};
    std::vector<std::jthread> m_threads;
};

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("server-flood", argc, argv))
        return 0;
    auto const cannot_compare = [](std::string const& why) {
        for (auto const* name : {"server-flood", "server-flood-memory"})
            qlm::bench::report_failure(name, why);
        return 1;
    };
    auto pair = qlm::test_support::NetnsPair::make(PEER_ADDRESSES);
    if (!pair)
        return cannot_compare("network namespaces cannot be made here (" + pair.error() + ")");
    if (!(*pair)->enter_node())
        return cannot_compare("this program cannot enter the node's network namespace");

    qlm::bench::Scratch const scratch_folder("qlm-bench-flood");
    auto const& scratch = scratch_folder.path();
    auto const root = scratch / "data";
    qlm::bench::put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"0.0.0.0\"\nport = 0\n");
    qlm::bench::put(root / "logs", "a file where the log folder would go\n");
    {
        qlm::bench::Child node(
            qlm::bench::node_options(root), std::regex(R"(listening on http://0\.0\.0\.0:(\d+))"));
        node.wait_ready();
        int const port = node.port();

        auto const quiet = poll_for(port, 6s);
        double const before_kib = qlm::bench::status_kib(node.pid(), "VmRSS");
        Polls flooded;
        int opened = 0, open = 0, busy = 0, refused = 0;
        {
            Flood flood(**pair, port);
            std::this_thread::sleep_for(2s);
            flooded = poll_for(port, 12s);
            opened = flood.opened();
            open = flood.open_now();
            busy = flood.busy_answers();
            refused = flood.refused_answers();
        }
        double const peak_kib = qlm::bench::status_kib(node.pid(), "VmHWM");

        qlm::bench::report("server-flood", flooded.p99(), quiet.p99(), "ms loopback p99");
        qlm::bench::report("server-flood-memory", peak_kib / 1024, before_kib / 1024, "MiB peak resident");
        std::printf(
            "server-flood: slowest loopback answer %.1f ms under the flood (%zu polls, %s within a "
            "second); peak resident %.1f MiB (limit 200); flood connections opened %d, open at the end "
            "%d, answered 503 %d, answered 401 %d\n",
            flooded.slowest(), flooded.ms.size(), flooded.slowest() < 1000 ? "all" : "NOT all",
            peak_kib / 1024, opened, open, busy, refused);
    }
    (*pair)->leave();
}
