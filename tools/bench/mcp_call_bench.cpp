// mcp-call: the median latency of a tools/list call through POST /mcp (the key read from
// secrets.toml, the JSON-RPC framing, the tool list written) against GET /api/changes on the same
// node, both sent by the same keep-alive client, one after the other.

#include "core/http/http_client.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 500;

double seconds_for(qlm::http::Request const& request, int status)
{
    auto const start = Clock::now();
    auto answer = QLM_MUST(qlm::http::send(request));
    double const took = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.status != status) {
        std::fprintf(stderr, "%s %s answered %d: %s\n", request.method.c_str(), request.url.c_str(),
            answer.status, answer.body.c_str());
        std::exit(1);
    }
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("mcp-call", argc, argv))
        return 0;
    auto const root = stdfs::temp_directory_path() / ("qlm-bench-mcp-" + std::to_string(::getpid()));
    auto const account = root / "accounts" / "guest";
    qlm::bench::put(account / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n");
    qlm::bench::put(account / "secrets.toml", "api_key_Bench = \"bench-key\"\n");
    // A file where the log folder would go sends the log lines to standard output.
    qlm::bench::put(root / "logs", "");
    {
        qlm::bench::Child node(
            qlm::bench::node_options(root), qlm::bench::node_ready());
        node.wait_ready();
        auto const base = "http://127.0.0.1:" + std::to_string(node.port());

        qlm::http::Request list {.method = "POST",
            .url = base + "/mcp",
            .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"};
        list.headers.add("content-type", "application/json");
        list.headers.add("authorization", "Bearer bench-key");
        qlm::http::Request const changes {.method = "GET", .url = base + "/api/changes"};

        // One of each first, so that neither pays for the connection in the count.
        seconds_for(list, 200);
        seconds_for(changes, 200);
        std::vector<double> ours;
        std::vector<double> baseline;
        for (int i = 0; i < RUNS; ++i) {
            ours.push_back(seconds_for(list, 200));
            baseline.push_back(seconds_for(changes, 200));
        }
        qlm::bench::report(
            "mcp-call", qlm::bench::median(ours) * 1000, qlm::bench::median(baseline) * 1000, "ms");
    }
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
