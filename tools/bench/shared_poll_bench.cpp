// shared-poll: GET /api/shared/messages through a running node, for an account in 50 shared chats
// of three key versions each, answering 200 new messages sealed with those versions, against a
// plain client asking the fake account service the same two ops ("shared_list", "shared_since")
// and reading their answers. Both are timed in alternate turns and the median turn of each
// counts: on a shared machine the fastest of a few turns is mostly luck, and a turn of one side
// next to one of the other meets the same load. Each side keeps its connection between turns, as
// a browser does, and so does the node towards the service.
// The node asks the service for both ops on every poll too: its "shared_since" empties the answer
// cache that would have kept "shared_list".
// Target: at most 2.

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secret_refs.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/people/people.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int TURNS = 400;
constexpr int CHATS = 50;
constexpr int VERSIONS = 3;
constexpr int MESSAGES = 200;
constexpr char TOKEN[] = "tok-bench";

people::Key random_key()
{
    people::Key key {};
    crypto::random_bytes(key);
    return key;
}

double seconds_of(auto&& fn)
{
    auto const start = bench::Clock::now();
    fn();
    return std::chrono::duration<double>(bench::Clock::now() - start).count();
}

http::Request op_request(std::string const& base, std::string_view op, std::string body)
{
    auto request = bench::json_post(base + "api.php?op=" + std::string(op), std::move(body));
    request.headers.add("authorization", std::string("Bearer ") + TOKEN);
    return request;
}

std::size_t answered_items(http::Request const& request, std::string_view member)
{
    auto const answer = QLM_MUST(http::send(request));
    auto const value = QLM_MUST(json::parse(answer.body));
    return value[member].array().size();
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("shared-poll", argc, argv))
        return 0;
    fakes::FakeAccountService service;
    service.accept_token(TOKEN);
    auto const private_key = random_key();
    auto const own_public = people::public_key_text(private_key);

    // Fifty chats, each with keys 1 to 3 wrapped for this account; the polled chat's 200 new
    // messages sealed in turn with its three keys.
    json::Array chats;
    std::vector<people::Key> polled_keys;
    for (int i = 0; i < CHATS; ++i) {
        json::Array wraps;
        std::vector<people::Key> keys;
        for (int version = 1; version <= VERSIONS; ++version) {
            keys.push_back(random_key());
            wraps.push_back(json::Object {
                {"key_version", version}, {"wrapped", QLM_MUST(people::wrap_chat_key(keys.back(), own_public))}});
        }
        if (i == 0)
            polled_keys = keys;
        chats.push_back(json::Object {{"id", fmt::format("chat-{}", i)}, {"key_version", VERSIONS},
            {"last_seq", MESSAGES},
            {"members", json::Array {json::Object {{"account", "acc-1"}, {"name", "Ann"}, {"handle", "ann"}},
                            json::Object {{"account", "acc-2"}, {"name", "Ben"}, {"handle", "ben"}}}},
            {"owner", "acc-1"},
            {"title_sealed", people::seal_with_chat_key(keys.front(), json::Object {{"title", fmt::format("Chat {}", i)}})},
            {"wraps", std::move(wraps)}});
    }
    json::Array messages;
    for (int seq = 1; seq <= MESSAGES; ++seq) {
        auto const version = 1 + seq % VERSIONS;
        messages.push_back(json::Object {{"body",
                                             people::seal_with_chat_key(polled_keys[version - 1],
                                                 json::Object {{"text", fmt::format("Message number {} of the poll.", seq)}})},
            {"created", 1700000000 + seq}, {"key_version", version}, {"kind", "human"},
            {"sender", seq % 2 ? "acc-1" : "acc-2"}, {"seq", seq}});
    }
    service.set_answer(
        "shared_list", 200, json::to_string(json::Object {{"chats", std::move(chats)}, {"me", "acc-1"}}));
    service.set_answer("shared_since", 200,
        json::to_string(json::Object {{"deleted", json::Array {}}, {"messages", std::move(messages)}}));

    qlm::bench::Scratch const root_folder("qlm-bench-shared-poll");
    auto const& root = root_folder.path();
    bench::put(root / "accounts" / "guest" / "config.toml",
        fmt::format("[node]\nid = \"bench-node\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "[sync]\nenabled = false\n[account]\nservice_url = \"{}\"\n",
            service.base_url()));
    bench::put(root / "accounts" / "guest" / "secrets.toml",
        fmt::format("{} = \"{}\"\n{} = \"{}\"\n", config::ACCOUNT_TOKEN_SECRET, TOKEN, people::PRIVATE_KEY_SECRET,
            encoding::base64_encode(private_key)));
    bench::put(root / "logs", "");
    std::vector<double> ours;
    std::vector<double> baseline;
    {
        bench::Child node(bench::node_options(root), bench::node_ready());
        node.wait_ready();
        http::Request poll {.method = "GET",
            .url = fmt::format("http://127.0.0.1:{}/api/shared/messages?chat=chat-0&after=0", node.port())};
        auto const list = op_request(service.base_url(), "shared_list", "{}");
        auto const since = op_request(service.base_url(), "shared_since", R"({"after":0,"chat":"chat-0"})");
        // One of each first, so that neither pays for its first connection in the count.
        if (answered_items(poll, "messages") != MESSAGES || answered_items(list, "chats") != CHATS
            || answered_items(since, "messages") != MESSAGES) {
            std::fprintf(stderr, "the poll did not open every message\n");
            return 1;
        }
        for (int turn = 0; turn < TURNS; ++turn) {
            ours.push_back(seconds_of([&] {
                if (answered_items(poll, "messages") != MESSAGES)
                    std::exit(1);
            }));
            baseline.push_back(seconds_of([&] {
                if (answered_items(list, "chats") != CHATS || answered_items(since, "messages") != MESSAGES)
                    std::exit(1);
            }));
        }
    }
    bench::report("shared-poll", bench::median(std::move(ours)), bench::median(std::move(baseline)), "s");
    return 0;
}
