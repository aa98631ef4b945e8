/*
 * Drains queued phone events and webhook triggers from a fake account service and a fake relay,
 * and checks which source is asked, in what order, and what the items lead to. drain_once does one
 * round: phone events come from the account's hook address when the device is signed in and
 * otherwise from the relay's phone box, then the trigger's box is read from the relay. Tests queue
 * items first, run a round, and then look at the requests, the phone log and the model's prompts.
 * The last test runs event_drain_loop on its own thread and steps it through a replaced sleep
 * function.
 */
#include "core/phone/phone.hpp"

#include "core/account/client.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qlm::phone {
namespace {

using fakes::openai_text;

constexpr char NODE_ID[] = "0123456789abcdef";
constexpr char PHONE_BOX[] = "phone-01234567";

// Shared by the fake relay, which is built with the team id derived from it, and by the secrets
// the tests write, so the two sides agree.
sync::TeamKey const TEAM_KEY = [] {
    sync::TeamKey key {};
    key.fill(0x5A);
    return key;
}();

std::string hangup_body(std::string const& call_id, std::string const& cause)
{
    return fmt::format(
        R"({{"data":{{"event_type":"call.hangup","payload":{{"call_control_id":"{}","hangup_cause":"{}"}}}}}})",
        call_id, cause);
}

// The shape of one queued item: the event is text inside `body`, not a nested object.
json::Value item(std::string body)
{
    return json::Object {{"body", std::move(body)}};
}

// An Engine whose phone line is ready, whose account is the fake account service and whose
// relay is the fake relay, with a rendezvous webhook trigger of its own.
class Drain : public testing::Test {
protected:
    void SetUp() override
    {
        account::clear_answer_cache();
        // The monotonic clock stands still, so passing time cannot change what the answer cache
        // gives.
        account::set_clocks({.monotonic = [] { return std::chrono::steady_clock::time_point {}; }, .unix_seconds = {}, .sleep = {}});
        write_config(true);
        engine = QLM_MUST(engine::create(paths));
        config::AgentSpec spec;
        spec.name = "Desk";
        spec.default_model = "fake/desk";
        QLM_MUST(agents::save_spec(paths, "desk", spec));
    }

    // Clocks, cache and timing are set through free functions and outlive the fixture, so they are
    // put back for the next test. The loop test's sleep function also refers to its own local
    // variables and must not stay installed.
    void TearDown() override
    {
        account::set_clocks({});
        account::clear_answer_cache();
        set_timing({});
    }

    // `ready` decides only whether the phone section names an agent. The extra slashes after the
    // relay address must not reach the request path, which a test compares exactly. The fourfold
    // braces leave {{body}} in the prompt, where the item's text goes.
    void write_config(bool ready)
    {
        test_support::put(dir.path() / "config.toml",
            fmt::format("[node]\nid = \"{}\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
                        "[account]\nservice_url = \"{}\"\n[sync]\nrelay_url = \"{}///\"\n"
                        "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"cloud\"\n"
                        "models = [\"desk\"]\n"
                        "[phone]\nenabled = true\napi_secret = \"k\"\nnumbers = [\"+1\"]\n{}"
                        "[[triggers]]\nid = \"orders\"\nkind = \"webhook\"\nagent = \"desk\"\n"
                        "prompt = \"Order: {{{{body}}}}\"\nvia_rendezvous = true\n",
                NODE_ID, service.base_url(), relay.base(), models.url(), ready ? "agent = \"desk\"\n" : ""));
    }

    void sign_in(std::string const& token)
    {
        service.accept_token(token);
        QLM_MUST(config::update_secrets(dir.path(), [&](config::Secrets& secrets) -> Result<> {
            secrets["account_token"] = token;
            secrets[sync::TEAM_KEY_SECRET] = encoding::hex_encode(TEAM_KEY);
            return {};
        }));
    }

    // A call whose chat is known, so that its hang-up leaves a line in the phone log.
    void known_call(std::string const& call_id)
    {
        auto chat = QLM_MUST(engine::new_chat(*engine, "desk", std::nullopt, std::nullopt, std::nullopt));
        QLM_MUST(store::kv_set(engine->store, "phone.call." + call_id, chat.id));
    }

    // Waits, since the line may be written after the drain returns, and compares only the end of
    // each line.
    bool logged(std::string const& text)
    {
        return test_support::wait_until([&] {
            for (auto const& line : log_lines(*engine->phone_state))
                if (line.ends_with(text))
                    return true;
            return false;
        });
    }

    // Members are destroyed in reverse order, so the fixture lets go of the engine before the
    // fakes and the directory it uses.
    fakes::FakeAccountService service;
    fakes::FakeRelay relay {sync::team_id_hex(TEAM_KEY)};
    fakes::ScriptedOpenAi models;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    engine::SharedEngine engine;
};

TEST_F(Drain, AccountHookAddressTakesThePhoneEventsAndTheCacheStays)
{
    sign_in("tok-road-2");
    known_call("c1");
    models.script("desk", {openai_text("Noted."), openai_text("Nothing.")});
    // Only the first item is a usable event. The others lack a body, hold text that is not JSON,
    // or hold a number, and must not stop the round.
    service.add_hook_items("tok-road-2",
        json::Array {item(hangup_body("c1", "road two")), json::Object {{"other", 1}}, item("not json"),
            json::Object {{"body", 5}}});
    relay.add_items("orders", json::Array {item("two pizzas"), json::Object {}});
    // Puts the answer to `me` in the cache. The same call after three drains must still be
    // answered from there, which the count of 1 at the end shows.
    ASSERT_TRUE(account::call(*engine, "me", json::Object {}));

    drain_once(engine);
    EXPECT_TRUE(logged("call ended (road two)"));
    auto const drains = service.requests("hook_drain");
    ASSERT_EQ(drains.size(), 1U);
    EXPECT_EQ(drains[0].token, "tok-road-2");
    EXPECT_EQ(drains[0].body, fmt::format(R"({{"node_id":"{}"}})", NODE_ID));
    // With the account's hook address the phone box of the relay is left alone.
    EXPECT_EQ(relay.drained_boxes(), std::vector<std::string> {"orders"});
    for (auto const& request : relay.requests()) {
        EXPECT_EQ(request.path, "/relay/hook.php?op=drain&box=orders");
        EXPECT_EQ(request.header("x-qlm-team"), sync::team_id_hex(TEAM_KEY));
    }
    // The trigger fires for each item, the one without a body with the empty text.
    ASSERT_TRUE(test_support::wait_until([&] { return models.requests("desk").size() == 2; }));
    // The two firings may reach the model in either order, so the prompts are counted rather than
    // compared by position.
    std::vector<bool> prompts;
    for (auto const& request : models.requests("desk"))
        prompts.push_back(json::to_string(request).find("Order: two pizzas") != std::string::npos);
    EXPECT_EQ(std::ranges::count(prompts, true), 1);

    // Neither a refusal nor an answer without items ends the draining: each later round asks
    // again, which makes three requests.
    service.set_answer("hook_drain", 403, R"({"error":"no"})");
    drain_once(engine);
    service.set_answer("hook_drain", 200, "{}");
    drain_once(engine);
    EXPECT_EQ(service.requests("hook_drain").size(), 3U);
    ASSERT_TRUE(account::call(*engine, "me", json::Object {}));
    EXPECT_EQ(service.requests("me").size(), 1U);
    // Both firings' turns end before the test does, so that none runs on into the program's exit.
    EXPECT_TRUE(test_support::wait_until([&] {
        auto const runs = QLM_MUST(store::kv_list_prefix(engine->store, "run:orders:"));
        return runs.size() == 2
            && std::ranges::none_of(runs, [](auto const& run) { return run.second.ends_with("|running"); });
    }));
}

TEST_F(Drain, WithoutAHookAddressThePhoneBoxIsDrained)
{
    // Stores the team key but no account token, so the relay can be used and the account's hook
    // address cannot.
    QLM_MUST(config::update_secrets(dir.path(), [&](config::Secrets& secrets) -> Result<> {
        secrets[sync::TEAM_KEY_SECRET] = encoding::hex_encode(TEAM_KEY);
        return {};
    }));
    known_call("c3");
    relay.add_items(PHONE_BOX, json::Array {item(hangup_body("c3", "road three")), item("{broken")});
    relay.set_box_answer("orders", 200, "{}");
    drain_once(engine);
    EXPECT_TRUE(logged("call ended (road three)"));
    EXPECT_EQ(relay.drained_boxes(), (std::vector<std::string> {PHONE_BOX, "orders"}));
    EXPECT_TRUE(service.requests("hook_drain").empty());

    // A refused box does not stop the next one.
    relay.set_box_answer(PHONE_BOX, 403, "{}");
    drain_once(engine);
    // Each round asks both boxes, so the second brings the total from 2 to 4. The round after it
    // adds only the trigger's box, making 5.
    EXPECT_EQ(relay.drained_boxes().size(), 4U);

    // A line that is not ready drains no phone events, only the trigger's box.
    write_config(false);
    // The running engine takes up the rewritten file only on a reload.
    QLM_MUST(engine::reload_config(*engine));
    drain_once(engine);
    auto const boxes = relay.drained_boxes();
    ASSERT_EQ(boxes.size(), 5U);
    EXPECT_EQ(boxes.back(), "orders");

    // Without a team key nothing goes to the relay.
    QLM_MUST(config::update_secrets(dir.path(), [&](config::Secrets& secrets) -> Result<> {
        secrets.erase(sync::TEAM_KEY_SECRET);
        return {};
    }));
    drain_once(engine);
    EXPECT_EQ(relay.drained_boxes().size(), 5U);
}

TEST_F(Drain, LoopEndsWithItsRetiredEngine)
{
    // Steps the loop by hand. Each sleep takes the next number and blocks until as many releases
    // have been given, so one release lets exactly one sleep end.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int sleeping = 0;
        int released = 0;
    } gate;
    set_timing({.monotonic = {}, .now = {}, .sleep = [&](std::chrono::nanoseconds duration) {
        EXPECT_EQ(duration, DRAIN_EVERY);
        std::unique_lock lock(gate.mutex);
        int const turn = ++gate.sleeping;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.released >= turn; });
    }});
    auto wait_sleeping = [&](int count) {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.sleeping >= count; });
    };
    auto release = [&] {
        std::lock_guard lock(gate.mutex);
        ++gate.released;
        gate.changed.notify_all();
    };
    relay.set_box_answer("orders", 200, "[]");
    QLM_MUST(config::update_secrets(dir.path(), [&](config::Secrets& secrets) -> Result<> {
        secrets[sync::TEAM_KEY_SECRET] = encoding::hex_encode(TEAM_KEY);
        return {};
    }));
    std::thread loop([this] { event_drain_loop(engine); });
    wait_sleeping(1);
    // The loop sleeps before its first drain, so nothing has been asked yet.
    EXPECT_TRUE(relay.requests().empty());
    release();
    // Reaching the second sleep proves that one whole round is over: one request for the phone box
    // and one for the trigger's box.
    wait_sleeping(2);
    auto const asked = relay.requests().size();
    EXPECT_EQ(asked, 2U);
    // Retired while the loop sleeps. On waking it must notice this before draining, so the join
    // returns and the number of requests stays the same.
    engine::retire(*engine);
    release();
    loop.join();
    EXPECT_EQ(relay.requests().size(), asked);
}

} // namespace
} // namespace qlm::phone
