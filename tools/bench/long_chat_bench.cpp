// chat-first-frame-long: the time from POST /api/sessions/:id/send to the reply's first text frame
// in a chat of 10,000 stored messages, against the same in a chat of 10, through one running node
// and one fake model service that answers at once. Both chats are written into the store before
// the node starts, and each keeps its own history: the long chat's first turn compacts it, as the
// node does any chat that outgrew its model's window, and its later sends carry the summary and the
// newest messages the compaction kept; the short chat sends its ten messages. The first turns are
// not counted. Sends alternate between the chats, each pair in turn led by the other, so that
// neither pays more often for what the one before it left behind (a checkpoint, a cold cache line);
// both grow alike with the runs. The disk's flushes, shared by both chats, take one time for a
// while and then another, so two medians taken apart can fall on either side of that change: the
// long chat's figure is the short chat's median plus the median of what each long send took more
// than the short send beside it.

#include "core/base/time.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using qlm::bench::json_post;
using qlm::bench::reply_piece;
using qlm::bench::seconds_to;

// Enough pairs that the disk's syncs, shared by both chats but never equally quick, even out, and
// few enough that what the runs add stays small beside the long chat's kept messages.
constexpr int WARM_RUNS = 5;
constexpr int RUNS = 400;
constexpr std::size_t LONG_CHAT = 10'000;
constexpr std::size_t SHORT_CHAT = 10;

// "00042": every point's number has one width, so that the newest messages of both chats are
// of one length.
std::string point_number(std::size_t i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%05zu", i);
    return text;
}

// A chat of `count` messages, a question and a longer answer in turn, an hour apart in the past.
std::string seed_chat(qlm::store::Store const& store, std::string const& title, std::size_t count)
{
    auto chat = QLM_MUST(qlm::store::create_session(store, "b", std::nullopt, title, {"fake", "m"}));
    auto const start = qlm::time::now() - std::chrono::hours(count + 1);
    std::vector<qlm::records::MessageRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
        bool const asked = i % 2 == 0;
        std::string content = asked ? "Could you look at point " + point_number(i) + " of the plan again? "
                                    : "Here is what I found about point " + point_number(i) + ". ";
        while (content.size() < (asked ? 120U : 600U))
            content += asked ? "Please keep it short. "
                             : "The figures agree with last week's, within a few percent. ";
        rows.push_back({.id = "m" + std::to_string(i) + "-" + title,
            .session_id = chat.id,
            .role = asked ? "user" : "assistant",
            .content = std::move(content),
            .model = asked ? std::nullopt : std::optional<std::string>("fake/m"),
            .kind = "text",
            .data = std::nullopt,
            .created_at = qlm::store::time_text(start + std::chrono::hours(i)),
            .origin_node = "bench"});
    }
    QLM_MUST(qlm::store::apply_sync_batch(store, {}, rows, {}));
    return chat.id;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("chat-first-frame-long", argc, argv))
        return 0;
    qlm::fakes::FakeHttpServer service;
    service.on("POST", "/v1/chat/completions")
        .stream(200, {reply_piece("Hello"), reply_piece(" there") + "data: [DONE]\n\n"});
    qlm::bench::Scratch const root_folder("qlm-bench-long");
    auto const& root = root_folder.path();
    auto const account = root / "accounts" / "guest";
    qlm::bench::put(account / "config.toml",
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
        "[media]\ndefaults_fixed = true\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
            + service.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
    // A file where the log folder would go sends the log lines to standard output.
    qlm::bench::put(root / "logs", "");
    std::string long_chat;
    std::string short_chat;
    {
        auto store = QLM_MUST(qlm::store::open(account / "koltrane.db", "bench"));
        long_chat = seed_chat(store, "long", LONG_CHAT);
        short_chat = seed_chat(store, "short", SHORT_CHAT);
    }

    {
        qlm::bench::Child node(qlm::bench::node_options(root), qlm::bench::node_ready());
        node.wait_ready();
        auto const base = "http://127.0.0.1:" + std::to_string(node.port());
        QLM_MUST(qlm::http::send(json_post(base + "/api/agents", R"({"slug":"b","spec":{"name":"Bench"}})")));
        auto const long_send = json_post(base + "/api/sessions/" + long_chat + "/send", R"({"text":"Hi"})");
        auto const short_send = json_post(base + "/api/sessions/" + short_chat + "/send", R"({"text":"Hi"})");
        auto const time_send
            = [&](qlm::http::Request const& send) { return seconds_to(send, R"("type":"text")"); };
        // The long chat's first turn folds its older messages into a summary (one request of the
        // service for the summary, one for the reply); the short chat is too short to fold.
        auto const before = service.requests().size();
        time_send(long_send);
        if (service.requests().size() != before + 2) {
            std::fprintf(stderr, "the long chat was not compacted on its first turn\n");
            return 1;
        }
        for (int run = 0; run < WARM_RUNS; ++run) {
            time_send(long_send);
            time_send(short_send);
        }
        std::vector<double> more;
        std::vector<double> baseline;
        for (int run = 0; run < RUNS; ++run) {
            double ours = 0;
            if (run % 2 == 0) {
                ours = time_send(long_send);
                baseline.push_back(time_send(short_send));
            } else {
                baseline.push_back(time_send(short_send));
                ours = time_send(long_send);
            }
            more.push_back(ours - baseline.back());
        }
        double const short_send_took = qlm::bench::median(baseline);
        qlm::bench::report("chat-first-frame-long", (short_send_took + qlm::bench::median(more)) * 1000,
            short_send_took * 1000, "ms");
    }
    return 0;
}
