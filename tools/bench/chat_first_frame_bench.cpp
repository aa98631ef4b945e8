// chat-first-frame: the time from POST /api/sessions/:id/send to the reply's first text frame
// through a running node, against the time to the first piece when the same fake model service,
// which takes 20 ms to its first piece, is asked directly. Both sides of every connection send
// without delay (TCP_NODELAY in the node, the fake service and the HTTP client).

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using qlm::bench::FIRST_PIECE_AFTER;
using qlm::bench::json_post;
using qlm::bench::median;
using qlm::bench::reply_piece;
using qlm::bench::seconds_to;

constexpr int RUNS = 25;

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("chat-first-frame", argc, argv))
        return 0;
    qlm::fakes::FakeHttpServer provider;
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {reply_piece("Hello"), reply_piece(" there") + "data: [DONE]\n\n"}, FIRST_PIECE_AFTER);

    auto const root = stdfs::temp_directory_path() / ("qlm-bench-chat-" + std::to_string(::getpid()));
    stdfs::create_directories(root / "accounts" / "guest");
    std::ofstream(root / "accounts" / "guest" / "config.toml")
        << "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
           "[media]\ndefaults_fixed = true\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
        << provider.url("/v1") << "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n";

    // A file where the log folder would go sends the log lines to standard output.
    std::ofstream(root / "logs") << "";
    std::promise<int> port_found;
    auto port_future = port_found.get_future();
    qlm::ProcessOptions options;
    options.program = QLM_PROGRAM;
    options.args = {"--headless"};
    options.env
        = {{"ZK_DATA_DIR", root.string()}, {"NO_COLOR", "1"}, {"QLM_RUNTIME_CHECK_FIRST_MS", "86400000"}};
    options.env_remove = {"QLM_LOG", "DISPLAY", "WAYLAND_DISPLAY"};
    options.stdout_mode = qlm::Stdio::Pipe;
    options.stderr_mode = qlm::Stdio::Null;
    options.on_stdout_line = [&port_found, found = false](qlm::OutputLine line) mutable {
        std::smatch match;
        static std::regex const listening(R"(listening on http://127\.0\.0\.1:(\d+))");
        if (!found && std::regex_search(line.text, match, listening)) {
            found = true;
            port_found.set_value(std::stoi(match[1]));
        }
    };
    auto node = QLM_MUST(qlm::Process::create(std::move(options)));
    if (port_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the node did not start\n");
        return 1;
    }
    auto const base = "http://127.0.0.1:" + std::to_string(port_future.get());

    QLM_MUST(qlm::http::send(json_post(base + "/api/agents", R"({"slug":"b","spec":{"name":"Bench"}})")));
    auto created
        = QLM_MUST(qlm::http::send(json_post(base + "/api/sessions", R"({"agent":"b","model":"fake/m"})")));
    auto const chat = std::string(*QLM_MUST(qlm::json::parse(created.body))["id"].as_string());

    auto const send = json_post(base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    auto const direct = json_post(provider.url("/v1/chat/completions"),
        R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})");
    std::vector<double> ours;
    std::vector<double> baseline;
    // One of each first, so that neither side pays for its first connection in the count.
    seconds_to(send, R"("type":"text")");
    seconds_to(direct, "Hello");
    for (int i = 0; i < RUNS; ++i) {
        ours.push_back(seconds_to(send, R"("type":"text")"));
        baseline.push_back(seconds_to(direct, "Hello"));
    }
    qlm::bench::report(
        "chat-first-frame", qlm::bench::median(ours) * 1000, qlm::bench::median(baseline) * 1000, "ms");
    [[maybe_unused]] auto ended = node.terminate(std::chrono::seconds(5));
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
