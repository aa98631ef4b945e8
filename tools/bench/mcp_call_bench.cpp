// The node's MCP endpoint against baselines on this machine:
//   mcp-call          the median latency of tools/call list_agents through POST /mcp (the key
//                     checked, the agents listed, the answer written) on a node with 8 agents,
//                     against a minimal C server answering the same bytes; both on the same
//                     processors, asked in turn by the same keep-alive client;
//   mcp-agent-growth  the same call at 10,000 agents over the call at 1,000: the medians of two
//                     nodes asked in turn.

#include "core/http/http_client.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 500;
constexpr int GROWTH_RUNS = 101;
// The servers' processors, and the client's.
std::string const SERVER_CORES = "6,7";
constexpr int CLIENT_CORE = 5;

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
    bool const call = qlm::bench::selected("mcp-call", argc, argv);
    bool const growth = qlm::bench::selected("mcp-agent-growth", argc, argv);
    if (!call && !growth)
        return 0;
    cpu_set_t client {};
    CPU_SET(CLIENT_CORE, &client);
    (void)::sched_setaffinity(0, sizeof client, &client);
    auto const root = stdfs::temp_directory_path() / ("qlm-bench-mcp-" + std::to_string(::getpid()));
    if (call) {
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
            std::fprintf(stderr, "the baseline answers other bytes\n");
            return 1;
        }
        std::vector<double> ours_took;
        std::vector<double> theirs_took;
        for (int i = 0; i < RUNS; ++i) {
            ours_took.push_back(seconds_for(ours));
            theirs_took.push_back(seconds_for(theirs));
        }
        qlm::bench::report(
            "mcp-call", qlm::bench::median(ours_took) * 1000, qlm::bench::median(theirs_took) * 1000, "ms");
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
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
