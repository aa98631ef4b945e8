// chat-reply-2000: a reply of 2,000 text pieces from a fake model service that answers at once,
// read to its end through a running node (POST /api/sessions/:id/send, the event stream read until
// it closes), against the same HTTP client reading the service's stream itself, for the request
// the node has just made. Each side's figure is the median run divided by the pieces, in µs per
// piece. The service, the client and the node each have processors of their own, and the sides
// take turns, so that a busy spell of the machine falls on both. Beside the figure it says how much
// of the node's time lies before its first text frame and after its last: the disk's commits of
// the person's message and of the reply, once per reply whatever its length.
//
// Each send goes to a chat of its own, made before the clock starts with a title, so that every
// run does the same work: the person's message and the reply stored, no title written, and a
// history that does not grow with the runs.

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using qlm::bench::Clock;
using qlm::bench::json_post;
using qlm::bench::reply_piece;

constexpr char NAME[] = "chat-reply-2000";
constexpr std::size_t PIECES = 2000;
constexpr int WARM_RUNS = 3;
constexpr int RUNS = 61;
// The fake service's processor, the client's, and the node's.
constexpr int SERVICE_CORE = 4;
constexpr int CLIENT_CORE = 5;
std::string const NODE_CORES = "6,7";

struct Read {
    double seconds = 0;
    // When the first and the last arrival holding a text piece came.
    double first_text = 0;
    double last_text = 0;
    std::string body;
};

// The request sent and its answer read to the end; `text` marks an arrival holding a text piece.
Read read_to_end(qlm::http::Request const& request, std::string_view text)
{
    auto const start = Clock::now();
    auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    auto stream = QLM_MUST(qlm::http::open(request));
    Read read;
    while (auto piece = QLM_MUST(stream.next_chunk())) {
        if (piece->find(text) != std::string::npos) {
            read.last_text = since_start();
            if (read.first_text == 0)
                read.first_text = read.last_text;
        }
        read.body += *piece;
    }
    read.seconds = since_start();
    return read;
}

// A run whose answer is not the whole reply measured something else: the benchmark ends, its node
// stopped and its folder removed on the way out.
struct NotWhole { };

void expect(bool whole, char const* side, std::string const& body)
{
    if (whole)
        return;
    std::printf("%s: FAILED: %s did not read the whole reply; it ends %s\n", NAME, side,
        body.substr(body.size() - std::min<std::size_t>(body.size(), 200)).c_str());
    std::fflush(stdout);
    throw NotWhole {};
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected(NAME, argc, argv))
        return 0;
    // The service's threads keep the processor it is made on.
    qlm::bench::pin_to({SERVICE_CORE});
    qlm::fakes::FakeHttpServer service;
    // What each side must read: the service's pieces as sent, and the node's text frames followed
    // by its frame of the reply's end.
    std::vector<std::string> pieces;
    std::string service_body;
    std::string node_texts;
    for (std::size_t i = 0; i < PIECES; ++i) {
        auto const text = "w" + std::to_string(i % 10) + " ";
        pieces.push_back(reply_piece(text));
        node_texts += "data: {\"type\":\"text\",\"text\":\"" + text + "\"}\n\n";
    }
    pieces.back() += "data: [DONE]\n\n";
    for (auto const& piece : pieces)
        service_body += piece;
    service.on("POST", "/v1/chat/completions").stream(200, std::move(pieces));
    qlm::bench::pin_to({CLIENT_CORE});

    qlm::bench::Scratch const scratch("qlm-bench-chat-reply");
    auto const root = scratch.path() / "data";
    qlm::bench::put(root / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
        "[media]\ndefaults_fixed = true\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
            + service.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
    qlm::bench::put(root / "logs", "a file where the log folder would go\n");
    qlm::bench::Child node(
        qlm::bench::pinned(qlm::bench::node_options(root), NODE_CORES), qlm::bench::node_ready());
    node.wait_ready();
    auto const base = "http://127.0.0.1:" + std::to_string(node.port());
    QLM_MUST(qlm::http::send(json_post(base + "/api/agents", R"({"slug":"b","spec":{"name":"Bench"}})")));
    // The agent's files settle first: a file changed a moment ago is read again at every use.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto new_send = [&] {
        auto created = QLM_MUST(qlm::http::send(
            json_post(base + "/api/sessions", R"({"agent":"b","model":"fake/m","title":"Bench"})")));
        auto const chat = std::string(*QLM_MUST(qlm::json::parse(created.body))["id"].as_string());
        return json_post(base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    };
    std::vector<double> before_first;
    std::vector<double> after_last;
    auto ours = [&] {
        auto const send = new_send();
        auto read = read_to_end(send, R"("type":"text")");
        std::string_view const body = read.body;
        expect(body.starts_with(node_texts)
                && body.substr(node_texts.size()).starts_with(R"(data: {"type":"done")"),
            "the node's stream", read.body);
        before_first.push_back(read.first_text);
        after_last.push_back(read.seconds - read.last_text);
        return read.seconds;
    };
    // The request the node has just made, its body as sent.
    auto direct = [&] {
        auto const made = service.requests().back();
        auto read = read_to_end(json_post(service.url(made.path), made.body), R"("choices")");
        expect(read.body == service_body, "the direct read", read.body);
        return read.seconds;
    };
    std::vector<double> ours_runs;
    std::vector<double> direct_runs;
    try {
        for (int run = 0; run < WARM_RUNS; ++run) {
            ours();
            direct();
        }
        before_first.clear();
        after_last.clear();
        for (int run = 0; run < RUNS; ++run) {
            ours_runs.push_back(ours());
            direct_runs.push_back(direct());
        }
    } catch (NotWhole const&) {
        return 1;
    }
    double const per_piece = 1e6 / static_cast<double>(PIECES);
    // What the node does once per reply, the person's message stored before the first piece goes
    // out and the reply stored before the end, apart from what it does per piece.
    std::fprintf(stderr,
        "%s: a whole reply takes %.3g ms through the node (%.3g ms of it before the first text frame, "
        "%.3g ms after the last), %.3g ms direct (medians of %d)\n",
        NAME, qlm::bench::median(ours_runs) * 1000, qlm::bench::median(before_first) * 1000,
        qlm::bench::median(after_last) * 1000, qlm::bench::median(direct_runs) * 1000, RUNS);
    qlm::bench::report(NAME, qlm::bench::median(ours_runs) * per_piece,
        qlm::bench::median(direct_runs) * per_piece, "µs per piece");
    return 0;
}
