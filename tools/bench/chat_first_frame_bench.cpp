// chat-first-frame-0ms, chat-first-frame-20ms: the time from POST /api/sessions/:id/send to the
// reply's first text frame through a running node, against the time to the first piece when the
// same fake model service is asked directly; the service answers at once, or takes 20 ms to its
// first piece. The direct request is the one the node has just sent, made again byte for byte by the
// same HTTP client over a kept connection, as the node's provider client makes it. Both sides of
// every connection send without delay (TCP_NODELAY in the node, the fake service and the HTTP
// client).
//
// chat-first-frame-0ms is measured against its floor instead: first_frame_floor, a small program
// that does what the node must between the send and the first frame and no more. It reads the
// send, commits a small message in SQLite on one thread while it makes the request the node has
// just made on another, over a kept connection to the same service, and writes the first frame
// once the service's first piece is in and the commit is on disk. No design that keeps the
// person's message on disk before the first frame, with both loopback hops, can go below it.

#include "core/base/text.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using qlm::bench::FIRST_PIECE_AFTER;
using qlm::bench::json_post;
using qlm::bench::median;
using qlm::bench::reply_piece;
using qlm::bench::seconds_to;

constexpr int RUNS = 61;

// The request as the service received it, to be sent again directly to `to`: the headers the client
// adds on its own (host, length) are left to it.
qlm::http::Request as_sent(qlm::fakes::FakeHttpServer const& to, qlm::fakes::RecordedRequest const& request)
{
    auto direct = json_post(to.url(request.path), request.body);
    direct.headers = {};
    for (auto const& [name, value] : request.headers)
        if (auto const lower = qlm::text::to_lower(name); lower != "host" && lower != "content-length")
            direct.headers.add(name, value);
    return direct;
}

// The request as the service received it, whole and byte for byte, for the floor to send again.
std::string raw_request(qlm::fakes::FakeHttpServer const& to, qlm::fakes::RecordedRequest const& request)
{
    std::string raw = request.method + " " + request.path
        + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(to.port()) + "\r\n";
    for (auto const& [name, value] : request.headers)
        if (auto const lower = qlm::text::to_lower(name); lower != "host" && lower != "content-length")
            raw += name + ": " + value + "\r\n";
    return raw + "content-length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
}

} // namespace

int main(int argc, char** argv)
{
    struct Delay {
        std::string name;
        std::chrono::milliseconds first_piece;
    };
    std::vector<Delay> delays;
    for (auto const& delay : {Delay {"chat-first-frame-0ms", std::chrono::milliseconds(0)},
             Delay {"chat-first-frame-20ms", FIRST_PIECE_AFTER}})
        if (qlm::bench::selected(delay.name, argc, argv))
            delays.push_back(delay);
    if (delays.empty())
        return 0;

    // One fake service, and one provider of the node, for each delay.
    std::vector<std::unique_ptr<qlm::fakes::FakeHttpServer>> services;
    std::string providers;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        auto& service = *services.emplace_back(std::make_unique<qlm::fakes::FakeHttpServer>());
        service.on("POST", "/v1/chat/completions")
            .stream(200, {reply_piece("Hello"), reply_piece(" there") + "data: [DONE]\n\n"},
                delays[i].first_piece);
        providers += "[providers.fake" + std::to_string(i) + "]\nkind = \"openai_compat\"\nbase_url = \""
            + service.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n";
    }
    auto const root = stdfs::temp_directory_path() / ("qlm-bench-chat-" + std::to_string(::getpid()));
    stdfs::create_directories(root / "accounts" / "guest");
    std::ofstream(root / "accounts" / "guest" / "config.toml")
        << "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
           "[media]\ndefaults_fixed = true\n"
        << providers;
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
        if (!found && std::regex_search(line.text, match, qlm::bench::node_ready())) {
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
    // A file changed a moment ago is read again at every use, since a second change within the
    // file system's time resolution would not show in its stamp. A chat in use has an agent
    // written long before, so the runs begin once the agent's files have settled; otherwise the
    // runs that came first paid for reading them and the median fell on either side by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < delays.size(); ++i) {
        auto const model = "fake" + std::to_string(i) + "/m";
        auto created = QLM_MUST(
            qlm::http::send(json_post(base + "/api/sessions", R"({"agent":"b","model":")" + model + "\"}")));
        auto const chat = std::string(*QLM_MUST(qlm::json::parse(created.body))["id"].as_string());
        auto const send = json_post(base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
        auto& service = *services[i];
        bool const with_floor = delays[i].first_piece == std::chrono::milliseconds(0);
        std::optional<qlm::bench::Child> floor;
        if (with_floor) {
            qlm::ProcessOptions floor_options;
            floor_options.program = QLM_FIRST_FRAME_FLOOR;
            // Beside the node's database, on the same disk.
            floor_options.args = {(root / "floor.db").string(), std::to_string(service.port())};
            floor.emplace(std::move(floor_options), std::regex(R"(listening (\d+))"));
            floor->wait_ready();
        }
        auto const floor_base = floor ? "http://127.0.0.1:" + std::to_string(floor->port()) : "";
        // The next send of the floor makes the request the node has just made, history, tools and
        // headers alone; the baseline makes it again with the same client over its kept connection.
        auto against = [&](qlm::fakes::RecordedRequest const& made) {
            if (!floor)
                return seconds_to(as_sent(service, made), "Hello");
            qlm::http::Request next {
                .method = "PUT", .url = floor_base + "/next", .body = raw_request(service, made)};
            QLM_MUST(qlm::http::send(next));
            return seconds_to(json_post(floor_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})"),
                R"("type":"text")");
        };
        std::vector<double> ours;
        std::vector<double> baseline;
        // One of each first, so that no side pays for its first connection in the count.
        seconds_to(send, R"("type":"text")");
        against(service.requests().back());
        for (int run = 0; run < RUNS; ++run) {
            ours.push_back(seconds_to(send, R"("type":"text")"));
            baseline.push_back(against(service.requests().back()));
        }
        qlm::bench::report(
            delays[i].name, qlm::bench::median(ours) * 1000, qlm::bench::median(baseline) * 1000, "ms");
    }
    // The figures are in; a node that does not end in time is killed with its group.
    [[maybe_unused]] auto ended = node.terminate(std::chrono::seconds(5));
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
