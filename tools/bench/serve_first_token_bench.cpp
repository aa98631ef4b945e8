// serve-first-token: from sending a streamed chat completion to the node's OpenAI-compatible
// endpoint to the first chunk of the answer, with the model already loaded in the fake
// llama-server the node started, over the same request sent straight to that server. Median of
// many requests each, the two roads taken in turn, with the fake answering at once and after a
// small model's first-token time. At once, a minimal relay in front of the same server is measured
// beside them: the floor a second loopback hop sets. Where a network namespace can be made, node
// and fake run in one of their own, so the fixed port is theirs alone.
#include "core/json/json.hpp"
#include "core/records/local_model.hpp"
#include "tests/support/netns.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int RUNS = 200;
constexpr char FIRST_CHUNK[] = "data: ";

constexpr std::uint16_t SERVER_PORT = 7791;

struct Delay {
    std::string name;
    std::chrono::milliseconds first_token;
    // Whether the minimal relay is measured too.
    bool floor = false;

    int roads() const { return floor ? 3 : 2; }
    std::string floor_name() const { return name + "-floor"; }
};

// The fake's answers, taken one per request: each delay's answers for the requests its
// measurement sends, one of each road first to open their connections (the node's first one also
// loads the model).
std::string fake_script(std::vector<Delay> const& delays)
{
    json::Array chat;
    for (auto const& delay : delays) {
        for (int i = 0; i < delay.roads() * (RUNS + 1); ++i)
            chat.push_back(json::Object {{"first_after_ms", delay.first_token.count()},
                {"pieces", json::Array {json::Value("Hello"), json::Value(" there")}}});
    }
    return json::to_string(json::Object {{"chat", std::move(chat)}});
}

// The time the node's threads have spent on a processor so far, in seconds: what the node itself
// does for a request, apart from the waits for its wake-ups.
double node_on_cpu_seconds(int pid)
{
    std::uint64_t nanoseconds = 0;
    std::error_code code;
    for (auto const& task : stdfs::directory_iterator(fmt::format("/proc/{}/task", pid), code)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (in >> on_cpu)
            nanoseconds += on_cpu;
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    // At 0 ms the figure is the relay's own cost, a second loopback hop included; at 20 ms, about
    // a small model's first token, it is what a caller of the endpoint notices.
    std::vector<Delay> delays;
    for (auto delay : {Delay {"serve-first-token-0ms", std::chrono::milliseconds(0), true},
             Delay {"serve-first-token-20ms", bench::FIRST_PIECE_AFTER}}) {
        if (!bench::selected(delay.name, argc, argv))
            continue;
        delay.floor = delay.floor && bench::selected(delay.floor_name(), argc, argv);
        delays.push_back(delay);
    }
    if (delays.empty())
        return 0;
    auto netns = test_support::LoopbackNetns::make();
    if (netns && !(*netns)->enter())
        netns = std::unexpected(std::string("cannot enter the namespace"));
    if (!netns)
        std::fprintf(stderr, "serve-first-token: on this computer's loopback (%s)\n", netns.error().c_str());

    qlm::bench::Scratch const root_folder("qlm-bench-serve");
    auto const& root = root_folder.path();
    bench::put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
        "[media]\ndefaults_fixed = true\n");
    bench::put(root / "logs", "");
    bench::put(root / "models" / "m.gguf", "GGUF");
    // The header as the models folder keeps it for an installed model, so that no request reads
    // the model file.
    records::ModelMeta meta;
    records::GgufMeta header;
    header.architecture = "qwen3";
    header.name = "Bench Model";
    header.v = 3;
    meta.header = header;
    bench::put(root / "models" / "m.gguf.meta.json", records::model_meta_to_pretty_json(meta));
    bench::put(root / "runtime" / "llama" / "fake-llama.json", fake_script(delays));
    stdfs::create_symlink(QLM_FAKE_LLAMA_SERVER, root / "runtime" / "llama" / "llama-server");
    auto options = bench::node_options(root);
    options.env["QLM_LLAMA_POLL_MS"] = "5";
    auto node = std::make_unique<bench::Child>(std::move(options), bench::node_ready());
    node->wait_ready();

    std::string const body
        = R"({"messages":[{"content":"Hi","role":"user"}],"model":"m.gguf","stream":true})";
    auto const served = bench::json_post(
        fmt::format("http://127.0.0.1:{}/api/serve/v1/chat/completions", node->port()), body);
    auto const straight
        = bench::json_post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", SERVER_PORT), body);
    ProcessOptions floor_options;
    floor_options.program = QLM_SERVE_FLOOR;
    floor_options.args = {std::to_string(SERVER_PORT)};
    bench::Child floor_relay(std::move(floor_options), std::regex(R"(listening (\d+))"));
    floor_relay.wait_ready();
    auto const relayed
        = bench::json_post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", floor_relay.port()), body);
    for (auto const& delay : delays) {
        bench::seconds_to(served, FIRST_CHUNK);
        bench::seconds_to(straight, FIRST_CHUNK);
        if (delay.floor)
            bench::seconds_to(relayed, FIRST_CHUNK);
        std::vector<double> ours;
        std::vector<double> floor;
        std::vector<double> baseline;
        auto const cpu_before = node_on_cpu_seconds(node->pid());
        for (int i = 0; i < RUNS; ++i) {
            ours.push_back(bench::seconds_to(served, FIRST_CHUNK));
            if (delay.floor)
                floor.push_back(bench::seconds_to(relayed, FIRST_CHUNK));
            baseline.push_back(bench::seconds_to(straight, FIRST_CHUNK));
        }
        auto const cpu_per_request = (node_on_cpu_seconds(node->pid()) - cpu_before) / RUNS;
        bench::report(delay.name, bench::median(ours) * 1000, bench::median(baseline) * 1000, "ms");
        if (delay.floor)
            bench::report(
                delay.floor_name(), bench::median(floor) * 1000, bench::median(baseline) * 1000, "ms");
        std::fprintf(stderr,
            "%s: the node on a processor %.4f ms a request (its idle work and its reading of the server's "
            "log "
            "for both roads included)\n",
            delay.name.c_str(), cpu_per_request * 1000);
    }
    node.reset();
    return 0;
}
