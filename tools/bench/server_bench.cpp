// The node's HTTP side against baselines on this machine:
//   server-changes  GET /api/changes under wrk (2 threads, 64 keep-alive connections) against nginx
//                   serving a file of the same size: time per request, so the ratio is nginx's
//                   requests per second over ours;
//   server-p99      the 99th percentile latency of the same runs;
//   server-start    exec to the listening line on an existing data folder, against a minimal
//                   program that reads config.toml, opens koltrane.db and binds a port;
//   server-memory   the resident memory of the idle node against that minimal program.

#include "core/process/process.hpp"
#include "server/http/listener.hpp"

#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using qlm::bench::Child;
using qlm::bench::node_options;
using qlm::bench::put;

std::regex const NODE_READY(R"(listening on http://127\.0\.0\.1:(\d+))");
std::regex const MINIMAL_READY(R"(listening (\d+))");

qlm::ProcessOptions minimal_options(stdfs::path const& root)
{
    qlm::ProcessOptions options;
    options.program = QLM_MINIMAL;
    options.args = {(root / "accounts" / "guest").string()};
    return options;
}

double resident_kib(int pid)
{
    return qlm::bench::status_kib(pid, "VmRSS");
}

struct Load {
    double requests_per_second = 0;
    double p99_ms = 0;
};

Load wrk(int port, std::string_view path)
{
    qlm::ProcessOptions options;
    options.program = "wrk";
    options.args = {
        "-t2", "-c64", "-d5s", "--latency", "http://127.0.0.1:" + std::to_string(port) + std::string(path)};
    auto ran = QLM_MUST(qlm::Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)}));
    Load load;
    std::smatch found;
    if (std::regex_search(ran.stdout_bytes, found, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        load.requests_per_second = std::stod(found[1]);
    if (std::regex_search(ran.stdout_bytes, found, std::regex(R"(99%\s+([\d.]+)(us|ms|s))"))) {
        double const value = std::stod(found[1]);
        load.p99_ms = found[2] == "us" ? value / 1000 : found[2] == "ms" ? value : value * 1000;
    }
    if (load.requests_per_second == 0) {
        std::fprintf(stderr, "wrk gave nothing: %s\n", ran.stdout_bytes.c_str());
        std::exit(1);
    }
    return load;
}

int free_port()
{
    auto listener = QLM_MUST(qlm::server::http::Listener::bind("127.0.0.1", 0));
    return listener.port();
}

} // namespace

int main(int argc, char** argv)
{
    auto const scratch = stdfs::temp_directory_path() / ("qlm-bench-server-" + std::to_string(::getpid()));
    auto const root = scratch / "data";
    put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n");
    put(root / "logs", "a file where the log folder would go\n");
    {
        // The first start makes koltrane.db and the settings files; the runs below find them.
        Child first(node_options(root), NODE_READY);
        first.wait_ready();
    }

    if (qlm::bench::selected("server-start", argc, argv)
        || qlm::bench::selected("server-memory", argc, argv)) {
        double node_start = 1e300, minimal_start = 1e300, node_memory = 0, minimal_memory = 0;
        for (int run = 0; run < 5; ++run) {
            Child node(node_options(root), NODE_READY);
            node_start = std::min(node_start, node.wait_ready());
            Child minimal(minimal_options(root), MINIMAL_READY);
            minimal_start = std::min(minimal_start, minimal.wait_ready());
            if (run == 0) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                node_memory = resident_kib(node.pid());
                minimal_memory = resident_kib(minimal.pid());
            }
        }
        if (qlm::bench::selected("server-start", argc, argv))
            qlm::bench::report("server-start", node_start * 1000, minimal_start * 1000, "ms");
        if (qlm::bench::selected("server-memory", argc, argv))
            qlm::bench::report("server-memory", node_memory, minimal_memory, "KiB");
    }

    if (qlm::bench::selected("server-changes", argc, argv)
        || qlm::bench::selected("server-p99", argc, argv)) {
        put(scratch / "www" / "changes.json", "{\"stamp\":1}");
        int const nginx_port = free_port();
        put(scratch / "nginx.conf",
            "worker_processes 2;\ndaemon off;\npid " + (scratch / "nginx.pid").string() + ";\nerror_log "
                + (scratch / "nginx-error.log").string()
                + ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  default_type "
                  "application/json;\n  server {\n    listen 127.0.0.1:"
                + std::to_string(nginx_port) + ";\n    root " + (scratch / "www").string() + ";\n  }\n}\n");
        qlm::ProcessOptions nginx;
        nginx.program = "nginx";
        nginx.args = {"-p", scratch.string(), "-c", (scratch / "nginx.conf").string(), "-e",
            (scratch / "nginx-error.log").string()};
        nginx.stdout_mode = qlm::Stdio::Null;
        nginx.stderr_mode = qlm::Stdio::Null;
        auto baseline = QLM_MUST(qlm::Process::create(std::move(nginx)));
        std::this_thread::sleep_for(std::chrono::seconds(1));

        Child node(node_options(root), NODE_READY);
        node.wait_ready();
        auto ours = wrk(node.port(), "/api/changes");
        auto theirs = wrk(nginx_port, "/changes.json");
        [[maybe_unused]] auto ended = baseline.terminate(std::chrono::seconds(5));

        if (qlm::bench::selected("server-changes", argc, argv))
            qlm::bench::report("server-changes", 1e3 / ours.requests_per_second,
                1e3 / theirs.requests_per_second, "ms per 1000 requests");
        if (qlm::bench::selected("server-p99", argc, argv))
            qlm::bench::report("server-p99", ours.p99_ms, theirs.p99_ms, "ms");
    }
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
}
