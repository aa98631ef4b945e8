// The node's HTTP side against baselines on this machine:
//   server-changes  GET /api/changes under wrk (2 threads, 64 keep-alive connections) against nginx
//                   (2 workers) serving a file of the same size: microseconds per request, so the
//                   ratio is nginx's requests per second over ours;
//   server-page     the same for GET /, the page, against nginx serving the same bytes;
//   server-p99      the 99th percentile latency of the server-changes runs;
//   server-start    spawn to the first answer 200 of GET /api/changes on an existing data folder,
//                   against a plain C server that binds a port and answers every request, both
//                   on the servers' processors, started in turn first: the best of fifteen rounds;
//   server-memory   the resident memory of the idle node against that plain server (a bound
//                   socket answering every request 200 with "{}"), once both have settled
//                   after their first answers (two readings five seconds apart agree): the
//                   medians of the first five rounds;
//   server-memory-1000  the node's resident memory once it has answered 1,000 messages in one chat
//                   from a fake model service that answers at once (2,000 messages stored),
//                   against a plain C program that has streamed the same 1,000 replies through
//                   libcurl on one handle: both read once settled.
// Under load, the node and nginx run in turn on the same two processors and wrk on two others;
// each figure under load is the median of several runs.

#include "core/http/http_client.hpp"
#include "core/process/process.hpp"
#include "server/http/listener.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using qlm::bench::Child;
using qlm::bench::median;
using qlm::bench::node_options;
using qlm::bench::node_ready;
using qlm::bench::pinned;
using qlm::bench::put;

std::regex const MINIMAL_READY(R"(listening (\d+))");

// The servers' processors, and the load's.
std::string const SERVER_CORES = "6,7";
std::string const LOAD_CORES = "4,5";
constexpr int SERVER_WORKERS = 2;
constexpr int LOAD_RUNS = 3;
constexpr int START_RUNS = 15;
// Memory is read in the first rounds: where the loader places each library decides how its pages
// fall into the kernel's read-around blocks, so one reading swings by a tenth either way.
constexpr int MEMORY_RUNS = 5;
constexpr int MESSAGES = 1'000;

qlm::ProcessOptions minimal_options(stdfs::path const& root, int port)
{
    qlm::ProcessOptions options;
    options.program = QLM_MINIMAL;
    options.args = {(root / "accounts" / "guest").string(), std::to_string(port)};
    return options;
}

struct Load {
    double requests_per_second = 0;
    double p99_ms = 0;
};

Load wrk(int port, std::string_view path)
{
    qlm::ProcessOptions load;
    load.program = "wrk";
    load.args = {
        "-t2", "-c64", "-d5s", "--latency", "http://127.0.0.1:" + std::to_string(port) + std::string(path)};
    auto options = pinned(std::move(load), LOAD_CORES);
    auto ran = QLM_MUST(qlm::Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)}));
    Load result;
    std::smatch found;
    if (std::regex_search(ran.stdout_bytes, found, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        result.requests_per_second = std::stod(found[1]);
    if (std::regex_search(ran.stdout_bytes, found, std::regex(R"(99%\s+([\d.]+)(us|ms|s))"))) {
        double const value = std::stod(found[1]);
        result.p99_ms = found[2] == "us" ? value / 1000 : found[2] == "ms" ? value : value * 1000;
    }
    if (result.requests_per_second == 0) {
        std::fprintf(stderr, "wrk gave nothing: %s\n", ran.stdout_bytes.c_str());
        std::exit(1);
    }
    return result;
}

// Several runs of wrk on each side in turn: the medians of microseconds per request and of p99.
struct Figures {
    double ours_us = 0, theirs_us = 0, ours_p99 = 0, theirs_p99 = 0;
};
Figures compare(int node_port, std::string_view node_path, int nginx_port, std::string_view nginx_path)
{
    std::vector<double> ours_us, theirs_us, ours_p99, theirs_p99;
    for (int run = 0; run < LOAD_RUNS; ++run) {
        auto ours = wrk(node_port, node_path);
        auto theirs = wrk(nginx_port, nginx_path);
        ours_us.push_back(1e6 / ours.requests_per_second);
        theirs_us.push_back(1e6 / theirs.requests_per_second);
        ours_p99.push_back(ours.p99_ms);
        theirs_p99.push_back(theirs.p99_ms);
    }
    return {median(ours_us), median(theirs_us), median(ours_p99), median(theirs_p99)};
}

int free_port()
{
    auto listener = QLM_MUST(qlm::server::http::Listener::bind("127.0.0.1", 0));
    return listener.port();
}

// Whether GET `path` on 127.0.0.1:port is answered 200 now.
bool answers(int port, std::string_view path)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
        auto const request
            = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL)
            == static_cast<ssize_t>(request.size())) {
            char head[16] = {};
            std::size_t got = 0;
            while (got < 12) {
                auto const n = ::recv(fd, head + got, 12 - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            ok = got == 12 && std::string_view(head, 12) == "HTTP/1.1 200";
        }
    }
    ::close(fd);
    return ok;
}

// Seconds from the child's start to the first answer 200, asking again every 100 microseconds.
double seconds_to_answer(Child const& child, int port, std::string_view path)
{
    auto const limit = child.started() + std::chrono::seconds(60);
    while (!answers(port, path)) {
        if (Child::Clock::now() > limit) {
            std::fprintf(stderr, "no answer on port %d\n", port);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::chrono::duration<double>(Child::Clock::now() - child.started()).count();
}

std::string read_all(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The node's config.toml with its [server] port set.
void set_port(stdfs::path const& config, int port)
{
    static std::regex const server_port(R"((\[server\][^\[]*?port = )\d+)");
    // "$01" names the first group in two digits, so that the port's own digits do not extend it.
    put(config, std::regex_replace(read_all(config), server_port, "$01" + std::to_string(port)));
}

} // namespace

int main(int argc, char** argv)
{
    qlm::bench::Scratch const scratch_folder("qlm-bench-server");
    auto const& scratch = scratch_folder.path();
    auto const root = scratch / "data";
    auto const config = root / "accounts" / "guest" / "config.toml";
    put(config, "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n");
    put(root / "logs", "a file where the log folder would go\n");
    {
        // The first start makes koltrane.db, the settings files and the scripts it writes once it
        // answers; the runs below find them all, as every start but a node's first does.
        Child first(node_options(root), node_ready());
        first.wait_ready();
        auto const limit = Child::Clock::now() + std::chrono::seconds(60);
        while (!stdfs::exists(root / "scripts" / "qlm-train.py")
            || !stdfs::exists(root / "scripts" / "qlm-media.py")) {
            if (Child::Clock::now() > limit) {
                std::fprintf(stderr, "the first start wrote no scripts\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // "server-memory" begins the name of "server-memory-1000", which it does not measure.
    if (qlm::bench::selected("server-start", argc, argv)
        || qlm::bench::measures("server-memory", argc, argv)) {
        std::vector<double> node_start, minimal_start, node_memory, minimal_memory;
        for (int run = 0; run < START_RUNS; ++run) {
            int const port = free_port();
            set_port(config, port);
            int const other_port = free_port();
            std::optional<Child> node, minimal;
            auto const start_node = [&] {
                node.emplace(pinned(node_options(root), SERVER_CORES), node_ready());
                node_start.push_back(seconds_to_answer(*node, port, "/api/changes"));
            };
            auto const start_minimal = [&] {
                minimal.emplace(pinned(minimal_options(root, other_port), SERVER_CORES), MINIMAL_READY);
                minimal_start.push_back(seconds_to_answer(*minimal, other_port, "/api/changes"));
            };
            // In turn first, so that neither side always finds the caches the other has just warmed.
            if (run % 2 == 0) {
                start_node();
                start_minimal();
            } else {
                start_minimal();
                start_node();
            }
            if (run < MEMORY_RUNS && qlm::bench::measures("server-memory", argc, argv)) {
                // Both idle after their first answer, read the same way at the same moments.
                auto const settled = qlm::bench::settled_kib({node->pid(), minimal->pid()});
                node_memory.push_back(settled[0]);
                minimal_memory.push_back(settled[1]);
            }
        }
        set_port(config, 0);
        if (qlm::bench::selected("server-start", argc, argv))
            qlm::bench::report("server-start", *std::ranges::min_element(node_start) * 1000,
                *std::ranges::min_element(minimal_start) * 1000, "ms");
        if (qlm::bench::measures("server-memory", argc, argv))
            qlm::bench::report("server-memory", median(node_memory), median(minimal_memory), "KiB");
    }

    if (qlm::bench::selected("server-memory-1000", argc, argv)) {
        qlm::fakes::FakeHttpServer service;
        service.on("POST", "/v1/chat/completions")
            .stream(200,
                {qlm::bench::reply_piece("Hello"), qlm::bench::reply_piece(" there") + "data: [DONE]\n\n"},
                std::chrono::milliseconds(0));
        auto const settings = read_all(config);
        put(config,
            settings + "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"" + service.url("/v1")
                + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
        Child node(pinned(node_options(root), SERVER_CORES), node_ready());
        node.wait_ready();
        auto const base = "http://127.0.0.1:" + std::to_string(node.port());
        using qlm::bench::json_post;
        QLM_MUST(qlm::http::send(json_post(base + "/api/agents", R"({"slug":"b","spec":{"name":"Bench"}})")));
        auto const created = QLM_MUST(
            qlm::http::send(json_post(base + "/api/sessions", R"({"agent":"b","model":"fake/m"})")));
        auto const chat
            = std::string(QLM_MUST(qlm::json::parse(created.body))["id"].as_string().value_or(""));
        auto const send = json_post(base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
        for (int message = 0; message < MESSAGES; ++message)
            qlm::bench::seconds_to(send, R"("type":"text")");
        qlm::ProcessOptions streamer;
        streamer.program = QLM_CURL_STREAM;
        streamer.args = {service.url("/v1/chat/completions"), std::to_string(MESSAGES)};
        Child baseline(pinned(std::move(streamer), SERVER_CORES), std::regex(R"(streamed (\d+))"));
        baseline.wait_ready();
        auto const settled = qlm::bench::settled_kib({node.pid(), baseline.pid()});
        qlm::bench::report("server-memory-1000", settled[0], settled[1], "KiB");
        put(config, settings);
    }

    bool const changes = qlm::bench::selected("server-changes", argc, argv)
        || qlm::bench::selected("server-p99", argc, argv);
    bool const page = qlm::bench::selected("server-page", argc, argv);
    if (changes || page) {
        Child node(pinned(node_options(root), SERVER_CORES), node_ready());
        node.wait_ready();
        auto const base = "http://127.0.0.1:" + std::to_string(node.port());
        // nginx serves the very bytes the node answers.
        for (auto const& [path, file] :
            {std::pair {"/api/changes", "changes.json"}, std::pair {"/", "index.html"}}) {
            auto answer = QLM_MUST(qlm::http::send({.method = "GET", .url = base + path}));
            put(scratch / "www" / file, answer.body);
        }
        int const nginx_port = free_port();
        put(scratch / "nginx.conf",
            "worker_processes " + std::to_string(SERVER_WORKERS) + ";\ndaemon off;\npid "
                + (scratch / "nginx.pid").string() + ";\nerror_log " + (scratch / "nginx-error.log").string()
                + ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  default_type "
                  "application/json;\n  types { text/html html; }\n  server {\n    listen 127.0.0.1:"
                + std::to_string(nginx_port) + ";\n    root " + (scratch / "www").string() + ";\n  }\n}\n");
        qlm::ProcessOptions nginx;
        nginx.program = "nginx";
        nginx.args = {"-p", scratch.string(), "-c", (scratch / "nginx.conf").string(), "-e",
            (scratch / "nginx-error.log").string()};
        nginx.stdout_mode = qlm::Stdio::Null;
        nginx.stderr_mode = qlm::Stdio::Null;
        auto baseline = QLM_MUST(qlm::Process::create(pinned(std::move(nginx), SERVER_CORES)));
        auto const nginx_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answers(nginx_port, "/changes.json") && std::chrono::steady_clock::now() < nginx_limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        if (changes) {
            auto const figures = compare(node.port(), "/api/changes", nginx_port, "/changes.json");
            if (qlm::bench::selected("server-changes", argc, argv))
                qlm::bench::report("server-changes", figures.ours_us, figures.theirs_us, "us per request");
            if (qlm::bench::selected("server-p99", argc, argv))
                qlm::bench::report("server-p99", figures.ours_p99, figures.theirs_p99, "ms");
        }
        if (page) {
            auto const figures = compare(node.port(), "/", nginx_port, "/index.html");
            qlm::bench::report("server-page", figures.ours_us, figures.theirs_us, "us per request");
        }
        // The figures are in; a server that does not end in time is killed with its group.
        [[maybe_unused]] auto ended = baseline.terminate(std::chrono::seconds(5));
    }
}
