/*
 * Sends transcribed pieces of one phone call from many threads through the real engine, with a
 * fake model and a fake carrier at its two ends. The model's handler records what each turn asked
 * and numbers its replies; the carrier records what was spoken. Once the threads are joined, the
 * two records are compared with the pieces sent and with the order of the replies.
 */
#include "core/phone/phone.hpp"

#include "core/engine/engine.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/util/text_pieces.hpp"
#include "tests/fakes/fake_carrier.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace qlm::phone {
namespace {

// Pieces of one call arrive from many threads at once: every piece reaches exactly one turn, the
// turns of the call never overlap, and each reply is spoken after its own turn, in turn order.
TEST(PhoneCallTurns, OneTurnAtATimeAndEveryPieceOnce)
{
    constexpr int PIECES = 24;
    std::atomic<int> in_flight {0};
    std::atomic<int> most_in_flight {0};
    std::atomic<int> turns {0};
    std::mutex heard_mutex;
    std::vector<std::string> heard;
    fakes::FakeHttpServer model;
    model.on("POST", "/v1/chat/completions").handle([&](fakes::RecordedRequest const& request) {
        int const now = ++in_flight;
        int seen = most_in_flight.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop ends once this thread has stored its count or another has stored one at
        // least as high.
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) { }
        auto body = QLM_MUST(json::parse(request.body));
        // A request can carry earlier messages of the chat too; the last user text is the one this
        // turn adds.
        std::string last;
        for (auto const& message : body["messages"].array())
            if (message["role"] == json::Value("user") && message["content"].is_string())
                last = std::string(message["content"].string());
        {
            std::lock_guard lock(heard_mutex);
            heard.push_back(last);
        }
        int const number = ++turns;
        --in_flight;
        return fakes::FakeReply {200, fakes::openai_text(fmt::format("reply {}", number)),
            {{"content-type", "text/event-stream"}}};
    });
    fakes::FakeCarrier carrier;
    test_support::ScopedEnv base {"ZK_TELNYX_BASE", carrier.base().c_str()};
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::put(dir.path() / "config.toml",
        "[node]\nid = \"n\"\nname = \"N\"\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
        "\"openai_compat\"\nbase_url = \""
            + model.url("/v1")
            + "\"\nlocality = \"cloud\"\nmodels = [\"desk\"]\n[phone]\napi_secret = \"k\"\n");
    auto engine = QLM_MUST(engine::create(paths));
    config::AgentSpec spec;
    spec.name = "Desk";
    spec.default_model = "fake/desk";
    QLM_MUST(agents::save_spec(paths, "desk", spec));
    auto chat = QLM_MUST(engine::new_chat(*engine, "desk", std::nullopt, std::nullopt, std::nullopt));
    // Ties call "c" to the chat, so that the events below, which name the same call, find it.
    QLM_MUST(store::kv_set(engine->store, "phone.call.c", chat.id));
    std::atomic<std::int64_t> ticks {0};
    // Each reading of this clock is one nanosecond after the last, and a sleep merely yields, so
    // waits pass by the number of readings and not by real time.
    set_timing({.monotonic
        = [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(++ticks)); },
        .now = {},
        .sleep = [](std::chrono::nanoseconds) { std::this_thread::yield(); },
        .carrier_limit = std::chrono::milliseconds(30'000)});

    std::vector<std::thread> threads;
    for (int i = 0; i < PIECES; ++i)
        threads.emplace_back([&, i] {
            // Each piece is a word of its own, p0 to p23, so a lost or repeated one can be told by
            // name.
            auto const payload
                = json::parse(fmt::format(R"({{"transcription_data":{{"transcript":"p{}"}}}})", i));
            EXPECT_TRUE(handle_event(engine, "call.transcription", "c", *payload));
        });
    for (auto& thread : threads)
        thread.join();
    // Replaces the clock that refers to the local ticks, after the join so that no event thread is
    // still using it.
    set_timing({});

    EXPECT_EQ(most_in_flight.load(), 1);
    // One turn may take several pieces: "p3 p7" counts as two. A multiset ignores the order of
    // arrival but still shows a piece that was heard twice.
    std::multiset<std::string> pieces;
    for (auto const& text : heard)
        for (auto const& word : util::words(text))
            pieces.insert(word);
    std::multiset<std::string> expected;
    for (int i = 0; i < PIECES; ++i)
        expected.insert(fmt::format("p{}", i));
    EXPECT_EQ(pieces, expected);
    std::vector<std::string> spoken;
    for (auto const& action : carrier.actions())
        spoken.push_back(std::string(QLM_MUST(json::parse(action.body))["payload"].string()));
    // The number of turns depends on how the pieces were gathered, so the expected list is built
    // from the count: three turns must give "reply 1", "reply 2", "reply 3".
    std::vector<std::string> in_order;
    for (int i = 1; i <= turns.load(); ++i)
        in_order.push_back(fmt::format("reply {}", i));
    EXPECT_EQ(spoken, in_order);
}

} // namespace
} // namespace qlm::phone
