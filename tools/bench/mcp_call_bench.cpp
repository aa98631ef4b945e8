// The node's MCP endpoint against baselines on this machine:
//   mcp-call          the median latency of tools/call list_agents through POST /mcp (the key
//                     checked, the agents listed, the answer written) on a node with 8 agents,
//                     against a minimal C server answering the same bytes; both on the same
//                     processors, asked in turn by the same keep-alive client;
//   mcp-call-16       the same call from 16 keep-alive connections at once, written and read by
//                     the benchmark itself: the median latency of every call, the node and the
//                     minimal server (a thread per connection) asked in turn, a round at a time;
//   mcp-call-16-cpu   the processor time each server spent on those calls, per call: on a busy
//                     machine the latency above also weighs how the scheduler shares the servers'
//                     processors out between 16 threads of the one and the node's serving threads,
//                     this the work alone;
//   mcp-call-16-system-calls
//                     the system calls each server's threads make per call of one more such round,
//                     counted by strace attached to the server (not timed); both counts printed,
//                     and a count strace could not make fails the measurement;
//   mcp-agent-growth  the same call at 10,000 agents over the call at 1,000: the medians of two
//                     nodes asked in turn.

#include "core/http/http_client.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 500;
constexpr int GROWTH_RUNS = 101;
constexpr int CONNECTIONS = 16;
constexpr int ROUNDS = 10;
constexpr int CALLS_PER_ROUND = 50;
// The servers' processors, and the clients'.
std::string const SERVER_CORES = "6,7";
constexpr int CLIENT_CORE = 5;
constexpr int CLIENT_CORES_AT_ONCE[] = {2, 3, 4, 5};

std::string const CALL = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_agents"}})";

qlm::http::Request call_request(int port, bool with_key)
{
    qlm::http::Request request {
        .method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp", .body = CALL};
    request.headers.add("content-type", "application/json");
    if (with_key)
        request.headers.add("authorization", "Bearer bench-key");
    return request;
}

qlm::http::Response answered(qlm::http::Request const& request)
{
    auto answer = QLM_MUST(qlm::http::send(request));
    if (answer.status != 200) {
        std::fprintf(stderr, "%s answered %d: %s\n", request.url.c_str(), answer.status, answer.body.c_str());
        std::exit(1);
    }
    return answer;
}

double seconds_for(qlm::http::Request const& request)
{
    auto const start = Clock::now();
    answered(request);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A keep-alive connection of the calls at once. It writes the request's bytes itself and reads
// the answer's head and Content-Length body: an HTTP client library on 16 threads would be busier
// than either server and hide the difference between them.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        int const on = 1;
        // Without it the calls are only slower, which the figures would show.
        (void)::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
    }
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;
    ~RawConnection() { ::close(m_fd); }

    void call(std::string const& request)
    {
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL)
            != static_cast<ssize_t>(request.size()))
            fail("send");
        std::size_t whole = std::string::npos;
        while (whole == std::string::npos || m_buffer.size() < whole) {
            if (whole == std::string::npos) {
                auto const end = m_buffer.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::string head = m_buffer.substr(0, end);
                    if (!head.starts_with("HTTP/1.1 200"))
                        fail("an answer other than 200");
                    std::ranges::transform(
                        head, head.begin(), [](unsigned char c) { return std::tolower(c); });
                    auto const at = head.find("content-length:");
                    if (at == std::string::npos)
                        fail("an answer without Content-Length");
                    whole = end + 4 + std::strtoul(head.c_str() + at + 15, nullptr, 10);
                    continue;
                }
            }
            char piece[16 * 1024];
            auto const got = ::recv(m_fd, piece, sizeof piece, 0);
            if (got <= 0)
                fail("recv");
            m_buffer.append(piece, static_cast<std::size_t>(got));
        }
        m_buffer.erase(0, whole);
    }

private:
    [[noreturn]] static void fail(char const* what)
    {
        std::fprintf(stderr, "mcp-call-16: %s\n", what);
        std::exit(1);
    }

    int m_fd = -1;
    std::string m_buffer;
};

std::string raw_call(bool with_key)
{
    return std::string("POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n")
        + (with_key ? "authorization: Bearer bench-key\r\n" : "")
        + "content-length: " + std::to_string(CALL.size()) + "\r\n\r\n" + CALL;
}

// One round of CALLS_PER_ROUND calls on each of CONNECTIONS open connections at once; every call's
// latency goes to `took`.
void round_at_once(std::vector<std::unique_ptr<RawConnection>>& connections, std::string const& request,
    std::vector<double>& took)
{
    std::mutex lock;
    std::vector<std::thread> callers;
    for (auto& connection : connections) {
        callers.emplace_back([&, &connection = *connection] {
            std::vector<double> mine;
            for (int i = 0; i < CALLS_PER_ROUND; ++i) {
                auto const start = Clock::now();
                connection.call(request);
                mine.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            }
            std::lock_guard hold(lock);
            took.insert(took.end(), mine.begin(), mine.end());
        });
    }
    for (auto& caller : callers)
        caller.join();
}

// The system calls the threads of process `pid` make while `work` runs, by `strace -f -c`; none
// when strace cannot be run or says nothing.
std::optional<double> system_calls_during(
    int pid, stdfs::path const& summary, std::function<void()> const& work)
{
    std::mutex lock;
    std::condition_variable changed;
    bool attached = false;
    qlm::ProcessOptions options;
    options.program = "strace";
    options.args = {"-f", "-c", "-o", summary.string(), "-p", std::to_string(pid)};
    options.stdout_mode = qlm::Stdio::Null;
    options.stderr_mode = qlm::Stdio::Pipe;
    options.on_stderr_line = [&](qlm::OutputLine line) {
        if (line.text.find("attached") == std::string::npos)
            return;
        std::lock_guard hold(lock);
        attached = true;
        changed.notify_all();
    };
    auto tracer = qlm::Process::create(std::move(options));
    if (!tracer)
        return std::nullopt;
    {
        std::unique_lock hold(lock);
        if (!changed.wait_for(hold, std::chrono::seconds(30), [&] { return attached; })) {
            // The tracer did not attach; it is stopped, and the figure is left out.
            (void)tracer->terminate(std::chrono::seconds(5));
            return std::nullopt;
        }
    }
    work();
    // Interrupted, strace lets the process go and writes its count.
    (void)tracer->terminate(std::chrono::seconds(30));
    std::ifstream in(summary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() >= 5 && words.back() == "total")
            return std::stod(words[3]);
    }
    return std::nullopt;
}

void make_agents(stdfs::path const& account, int from, int to)
{
    for (int i = from; i < to; ++i) {
        auto const slug = "agent-" + std::to_string(100000 + i);
        qlm::bench::put(account / "agents" / slug / "agent.toml",
            "name = \"Agent " + std::to_string(i) + "\"\nrole = \"Keeps the notes of project "
                + std::to_string(i) + "\"\n");
    }
}

// A data root whose one account has `agents` agents and the bench's key.
void make_root(stdfs::path const& root, int agents)
{
    auto const account = root / "accounts" / "guest";
    qlm::bench::put(account / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n");
    qlm::bench::put(account / "secrets.toml", "api_key_Bench = \"bench-key\"\n");
    // A file where the log folder would go sends the log lines to standard output.
    qlm::bench::put(root / "logs", "");
    make_agents(account, 0, agents);
}

} // namespace

int main(int argc, char** argv)
{
    // "mcp-call" begins the names of the calls at once, which it does not measure.
    bool const call = qlm::bench::measures("mcp-call", argc, argv);
    bool const at_once = qlm::bench::selected("mcp-call-16", argc, argv);
    bool const growth = qlm::bench::selected("mcp-agent-growth", argc, argv);
    if (!call && !at_once && !growth)
        return 0;
    cpu_set_t client {};
    CPU_SET(CLIENT_CORE, &client);
    // Without the pinning the figures only vary more from run to run.
    (void)::sched_setaffinity(0, sizeof client, &client);
    qlm::bench::Scratch const scratch("qlm-bench-mcp");
    auto const& root = scratch.path();
    if (call || at_once) {
        make_root(root / "eight", 8);
        qlm::bench::Child node(qlm::bench::pinned(qlm::bench::node_options(root / "eight"), SERVER_CORES),
            qlm::bench::node_ready());
        node.wait_ready();
        auto const ours = call_request(node.port(), true);
        auto const body = answered(ours).body;
        auto const body_file = root / "answer.json";
        qlm::bench::put(body_file, body);
        qlm::ProcessOptions minimal;
        minimal.program = QLM_MCP_MINIMAL;
        minimal.args = {body_file.string()};
        qlm::bench::Child baseline(
            qlm::bench::pinned(std::move(minimal), SERVER_CORES), std::regex(R"(listening (\d+))"));
        baseline.wait_ready();
        auto const theirs = call_request(baseline.port(), false);
        if (answered(theirs).body != body) {
            for (auto const* name :
                {"mcp-call", "mcp-call-16", "mcp-call-16-cpu", "mcp-call-16-system-calls"})
                qlm::bench::report_failure(name, "the baseline answers other bytes than the node");
            return 1;
        }
        if (call) {
            std::vector<double> ours_took;
            std::vector<double> theirs_took;
            for (int i = 0; i < RUNS; ++i) {
                ours_took.push_back(seconds_for(ours));
                theirs_took.push_back(seconds_for(theirs));
            }
            qlm::bench::report("mcp-call", qlm::bench::median(ours_took) * 1000,
                qlm::bench::median(theirs_took) * 1000, "ms");
        }
        if (at_once) {
            cpu_set_t clients {};
            for (int core : CLIENT_CORES_AT_ONCE)
                CPU_SET(core, &clients);
            // Without the pinning the figures only vary more from run to run.
            (void)::sched_setaffinity(0, sizeof clients, &clients);
            std::vector<std::unique_ptr<RawConnection>> to_ours;
            std::vector<std::unique_ptr<RawConnection>> to_theirs;
            for (int c = 0; c < CONNECTIONS; ++c) {
                to_ours.push_back(std::make_unique<RawConnection>(node.port()));
                to_theirs.push_back(std::make_unique<RawConnection>(baseline.port()));
            }
            std::string const ours_call = raw_call(true);
            std::string const theirs_call = raw_call(false);
            std::vector<double> ours_took;
            std::vector<double> theirs_took;
            double ours_cpu = 0;
            double theirs_cpu = 0;
            for (int r = 0; r < ROUNDS; ++r) {
                double const ours_before = qlm::bench::cpu_seconds_of(node.pid());
                round_at_once(to_ours, ours_call, ours_took);
                ours_cpu += qlm::bench::cpu_seconds_of(node.pid()) - ours_before;
                double const theirs_before = qlm::bench::cpu_seconds_of(baseline.pid());
                round_at_once(to_theirs, theirs_call, theirs_took);
                theirs_cpu += qlm::bench::cpu_seconds_of(baseline.pid()) - theirs_before;
            }
            // One more round each, under strace, for the count alone.
            std::vector<double> untimed;
            auto const ours_system_calls = system_calls_during(
                node.pid(), root / "ours.strace", [&] { round_at_once(to_ours, ours_call, untimed); });
            auto const theirs_system_calls = system_calls_during(baseline.pid(), root / "theirs.strace",
                [&] { round_at_once(to_theirs, theirs_call, untimed); });
            // Without the pinning the figures only vary more from run to run.
            (void)::sched_setaffinity(0, sizeof client, &client);
            qlm::bench::report("mcp-call-16", qlm::bench::median(ours_took) * 1000,
                qlm::bench::median(theirs_took) * 1000, "ms");
            double const calls = double(ours_took.size());
            qlm::bench::report(
                "mcp-call-16-cpu", ours_cpu / calls * 1e6, theirs_cpu / calls * 1e6, "us per call");
            double const round_calls = double(CONNECTIONS * CALLS_PER_ROUND);
            if (!ours_system_calls || !theirs_system_calls)
                qlm::bench::report_failure("mcp-call-16-system-calls",
                    "strace counted no system calls of the node or of the minimal server");
            else
                qlm::bench::report("mcp-call-16-system-calls", *ours_system_calls / round_calls,
                    *theirs_system_calls / round_calls, "per call");
        }
    }
    if (growth) {
        // Two nodes on the same processors, asked in turn, so that a busy spell of the machine
        // falls on both sizes alike rather than on whichever was measured then.
        make_root(root / "thousand", 1000);
        make_root(root / "ten-thousand", 10000);
        qlm::bench::Child small(qlm::bench::pinned(qlm::bench::node_options(root / "thousand"), SERVER_CORES),
            qlm::bench::node_ready());
        qlm::bench::Child large(
            qlm::bench::pinned(qlm::bench::node_options(root / "ten-thousand"), SERVER_CORES),
            qlm::bench::node_ready());
        small.wait_ready();
        large.wait_ready();
        auto const at_thousand = call_request(small.port(), true);
        auto const at_ten_thousand = call_request(large.port(), true);
        // The first list of each reads every agent; the lists measured find them kept.
        answered(at_thousand);
        answered(at_ten_thousand);
        std::vector<double> thousand_took;
        std::vector<double> ten_thousand_took;
        for (int i = 0; i < GROWTH_RUNS; ++i) {
            thousand_took.push_back(seconds_for(at_thousand));
            ten_thousand_took.push_back(seconds_for(at_ten_thousand));
        }
        qlm::bench::report("mcp-agent-growth", qlm::bench::median(ten_thousand_took) * 1000,
            qlm::bench::median(thousand_took) * 1000, "ms");
    }
    return 0;
}
