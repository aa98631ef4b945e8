/*
 * Drives the phone line against local fakes: HTTP requests go to a fake carrier, and agents answer
 * from scripted model replies. The Carrier tests send single requests, the plain tests call
 * helpers directly, and the Line tests build a whole Engine, feed it carrier events and then read
 * back the recorded requests, the key-value store, the chats and the phone log. The clocks, the
 * tool registry and the environment belong to the whole process, so the fixtures change them and
 * put them back at teardown. A Line test must use up its scripted replies, so a script also states
 * how many model answers the test expects.
 */
#include "core/phone/phone.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/builtins/registry.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_carrier.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qlm::phone {
namespace {

using fakes::openai_calls;
using fakes::openai_error;
using fakes::openai_text;

// The computer's time zone for one test, the old one back (and read again) after it.
class LocalZone {
public:
    explicit LocalZone(char const* zone)
        : m_env(std::make_unique<test_support::ScopedEnv>("TZ", zone))
    {
        // The C library keeps the zone it has read, so a change of TZ counts only after tzset. The
        // initializer above has already set the variable at this point.
        tzset();
    }
    LocalZone(LocalZone const&) = delete;
    LocalZone& operator=(LocalZone const&) = delete;
    ~LocalZone()
    {
        // The variable has to be restored by hand before tzset. Left to the member's own
        // destruction, that would happen after this body, and tzset would read the test's zone
        // once more and keep it for later tests.
        m_env.reset();
        tzset();
    }

private:
    std::unique_ptr<test_support::ScopedEnv> m_env;
};

json::Value parse(std::string_view text)
{
    return QLM_MUST(json::parse(text));
}

// Carrier requests against the fake carrier, without an Engine.
class Carrier : public testing::Test {
protected:
    // The timing is shared by the process. Without this the 300 ms carrier limit set in one test
    // would still apply to the tests after it.
    void TearDown() override { set_timing({}); }

    fakes::FakeCarrier carrier;
    // Declared after the carrier because it needs the address of the running fake. Members die in
    // reverse order, so the variable is back before the fake is gone.
    test_support::ScopedEnv base {"ZK_TELNYX_BASE", carrier.base().c_str()};
};

TEST_F(Carrier, AnswersBecomeValuesOrTheCarriersWords)
{
    struct Case {
        char const* path;
        // Unset means the request must succeed, and then `value` is compared. When it is set,
        // `value` is ignored.
        std::optional<char const*> error;
        char const* value;
    };
    // An accepted request without a usable JSON body counts as success with the value null. A
    // refusal becomes an error made of the status line and the carrier's own words, and those
    // words may be missing, as in the 401 case, which ends right after the colon and blank.
    Case const cases[] = {
        {"/calls", std::nullopt, R"({"data":{"call_control_id":"call-1"}})"},
        {"/calls/c1/actions/answer", std::nullopt, "null"},
        {"/not-json", std::nullopt, "null"},
        {"/refused-401", "carrier answered 401 Unauthorized: ", ""},
        {"/refused-422",
            "carrier answered 422 Unprocessable Entity: The destination number is not valid.", ""},
    };
    for (auto const& c : cases) {
        auto answer = carrier_request("k3y", c.path, parse(R"({"b":1})"));
        if (c.error) {
            ASSERT_FALSE(answer) << c.path;
            EXPECT_EQ(answer.error().full_text(), *c.error) << c.path;
        } else {
            ASSERT_TRUE(answer) << c.path << ": " << answer.error().full_text();
            EXPECT_EQ(json::to_string(*answer), c.value) << c.path;
        }
    }
    auto const requests = carrier.requests();
    // One request for each case, in total: a refused request is not sent a second time.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("authorization"), "Bearer k3y");
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.body, R"({"b":1})");
    }
}

TEST_F(Carrier, BaseIsTakenVerbatimAndTheLimitHolds)
{
    {
        // Hides the fixture's value until the end of this block. The extra slash survives into the
        // path, giving "/v2//calls", so the base is joined to the path as it stands.
        test_support::ScopedEnv slash {"ZK_TELNYX_BASE", (carrier.base() + "/").c_str()};
        // The fake has no such path: the refusal does not matter, the address does.
        (void)carrier_request("", "/calls", json::Object {});
        EXPECT_EQ(carrier.requests().back().path, "/v2//calls");
        // HTTP drops the blank at the end of a header value as it is read.
        EXPECT_EQ(carrier.requests().back().header("authorization"), "Bearer");
    }
    {
        test_support::ScopedEnv empty {"ZK_TELNYX_BASE", ""};
        EXPECT_FALSE(carrier_request("k", "/calls", json::Object {}));
    }
    // A short limit lets the request to the path that is held end after about 300 ms. The error
    // must be of the kind Timeout, so that callers can tell it from a refusal.
    set_timing({.monotonic = {}, .now = {}, .sleep = {}, .carrier_limit = std::chrono::milliseconds(300)});
    auto held = carrier_request("k", "/held", json::Object {});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::Timeout) << held.error().full_text();
}

TEST(CarrierKey, FromTheSettingsOrANamedSecret)
{
    config::Secrets const secrets {{"telnyx_api_key", "real"}, {"empty", ""}, {"account_token", "the node's token"}};
    struct Case {
        std::optional<std::string> api_secret;
        std::optional<std::string> key;
        std::string error;
    };
    // Only the exact lower-case prefix "secret:" makes the setting a name to look up.
    // "Secret:telnyx_api_key" and "plain" are the key themselves. A secret stored with an empty
    // value is found and gives an empty key, whereas account_token is reported missing although it
    // is in the map, with the same words as a name that is not there.
    Case const cases[] = {
        {std::nullopt, std::nullopt, "phone: no carrier API key stored"},
        {"secret:telnyx_api_key", "real", ""},
        {"secret:empty", "", ""},
        {"secret:gone", std::nullopt, "phone: secret gone is missing"},
        {"secret:account_token", std::nullopt, "phone: secret account_token is missing"},
        {"secret:", std::nullopt, "phone: secret  is missing"},
        {"Secret:telnyx_api_key", "Secret:telnyx_api_key", ""},
        {"plain", "plain", ""},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        config::PhoneConfig phone;
        phone.api_secret = c.api_secret;
        auto key = api_key(phone, secrets);
        if (c.key)
            EXPECT_EQ(key.value_or("<error>"), *c.key) << c.api_secret.value_or("<unset>");
        else
            EXPECT_EQ(key ? std::string("<key>") : key.error().full_text(), c.error);
    }
}

TEST(ClientState, StandardBase64OfCompactJson)
{
    EXPECT_EQ(decode_client_state("e30="), json::Value(json::Object {}));
    // The padding is required: the same text without its "=" gives null. Text that is no base64,
    // or no JSON once decoded, also ends as null and not as an error, so callers need to check
    // only for null.
    EXPECT_EQ(decode_client_state("e30"), json::Value());
    EXPECT_EQ(decode_client_state(encoding::base64_encode("not json")), json::Value());
    EXPECT_EQ(decode_client_state(std::nullopt), json::Value());
    auto const value = parse(R"({"agent":"desk","purpose":"ask ü?"})");
    EXPECT_EQ(encode_client_state(value), encoding::base64_encode(R"({"agent":"desk","purpose":"ask ü?"})"));
    EXPECT_EQ(decode_client_state(encode_client_state(value)), value);
    // A state that is already known wins over the one in the payload. The payload's client_state
    // is decoded only when none is given, and a value that is not a string, such as 5, counts as
    // null.
    EXPECT_EQ(call_client_state(json::Value("known"), parse(R"({"client_state":"e30="})")), json::Value("known"));
    EXPECT_EQ(call_client_state(std::nullopt, parse(R"({"client_state":"e30="})")), json::Value(json::Object {}));
    EXPECT_EQ(call_client_state(std::nullopt, parse(R"({"client_state":5})")), json::Value());
}

TEST(EventDocument, DataTypePayloadAndCallId)
{
    auto parts = event_parts(parse(R"({"data":{"event_type":"call.hangup","payload":{"call_control_id":"c1"}}})"));
    EXPECT_EQ(parts.event_type, "call.hangup");
    EXPECT_EQ(parts.call_id, "c1");
    EXPECT_EQ(parts.payload, parse(R"({"call_control_id":"c1"})"));
    // Without a "data" object the fields are read from the document itself. A missing payload is
    // null, and the call id taken from it is then empty.
    parts = event_parts(parse(R"({"event_type":"x"})"));
    EXPECT_EQ(parts.event_type, "x");
    EXPECT_TRUE(parts.payload.is_null());
    EXPECT_EQ(parts.call_id, "");
    // Fields of the wrong type are treated like missing ones: the numbers 7 and 9 give empty
    // strings, not their digits.
    parts = event_parts(parse(R"({"data":{"event_type":7,"payload":{"call_control_id":9}}})"));
    EXPECT_EQ(parts.event_type, "");
    EXPECT_EQ(parts.call_id, "");
}

TEST(RelayHook, AddressAndBox)
{
    // The box name takes the first eight characters of the id; a shorter id is used whole.
    EXPECT_EQ(relay_box_name("0123456789abcdef"), "phone-01234567");
    EXPECT_EQ(relay_box_name("abc"), "phone-abc");
    // All trailing slashes of the relay address are dropped before the hook path is added. The key
    // is the hex HMAC-SHA256 of the team id and the box name, so it differs from box to box.
    auto const url = relay_hook_url("https://relay.example///", "team-id", "phone-01234567");
    EXPECT_EQ(url,
        "https://relay.example/hook.php?box=phone-01234567&key="
            + encoding::hex_encode(crypto::hmac_sha256("team-id", "phone-01234567")));
}

// Sleeps that the test ends: the quiet time of a transcript waits until the test lets it go, the
// other waits are only counted.
class Waits {
public:
    // Stands in for the real sleep. Each call is recorded, and waits other than the quiet time
    // return at once. A quiet-time sleeper blocks until a release is available and uses up exactly
    // one, so two sleepers need release(2).
    void sleep(std::chrono::nanoseconds duration)
    {
        std::unique_lock lock(m_mutex);
        m_slept.push_back(duration);
        ++m_waiting;
        m_changed.notify_all();
        if (duration != QUIET_TIME)
            return;
        // Waiting on the count and not just on the signal means that a release given beforehand is
        // kept. A test can call release first and then send its transcription on its own thread
        // without blocking.
        m_changed.wait(lock, [&] { return m_released > 0; });
        --m_released;
    }
    // Waits until `count` quiet-time sleeps have begun in all.
    void wait_for_sleepers(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // Counts from the record, which never shrinks, so sleepers already let go still count.
        // After one sleeper the next one to wait for is number 2, not 1.
        m_changed.wait(lock, [&] {
            return static_cast<std::size_t>(std::ranges::count(m_slept, QUIET_TIME)) >= count;
        });
    }
    void release(int count)
    {
        std::lock_guard lock(m_mutex);
        m_released += count;
        // Sleepers and wait_for_sleepers share this condition variable, so all must be woken.
        // Waking a single thread could reach one whose condition is still false and leave the
        // right one asleep.
        m_changed.notify_all();
    }
    std::vector<std::chrono::nanoseconds> slept()
    {
        std::lock_guard lock(m_mutex);
        return m_slept;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::chrono::nanoseconds> m_slept;
    int m_waiting = 0;
    int m_released = 0;
};

// An Engine over a temporary folder whose agents answer from a scripted model service, a ready
// phone line whose carrier is the fake.
class Line : public testing::Test {
protected:
    // The order matters: the configuration and secrets must be on disk before the Engine is
    // created from them, and the tools present at that time must be saved before the phone tools
    // are registered. The timing comes last, so the Engine starts with the clocks that were there
    // before.
    void SetUp() override
    {
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"0123456789ab\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
            "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
                + service.url()
                + "\"\nlocality = \"cloud\"\nmodels = [\"desk\", \"caller\"]\n"
                  "[phone]\nenabled = true\napi_secret = \"secret:telnyx_api_key\"\nconnection_id = \"cc-1\"\n"
                  "numbers = [\"+15550001\"]\nagent = \"desk\"\nvoice = \"male\"\n");
        // The configuration names this entry as "secret:telnyx_api_key", so requests of the line
        // go out with the key found here.
        test_support::put(dir.path() / "secrets.toml", "telnyx_api_key = \"k3y\"\n");
        engine = QLM_MUST(engine::create(paths));
        // "desk" may use every tool, while "caller" starts without the phone tools. Tests rely on
        // this difference to check the grant.
        add("desk", {"*"});
        add("caller", {"builtin:files"});
        // Built first, the turn's table registers the turn's own tools, so they are among those put back.
        (void)engine::turn_services();
        m_saved = builtins::registered_tools();
        register_tools();
        std::atomic<std::int64_t>* ticks = &m_ticks;
        // Each reading is one nanosecond later than the one before, so no two are equal and no
        // span grows long enough to look like real waiting. The counter is atomic because events
        // and turns read it from several threads.
        set_timing({.monotonic = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(++*ticks)); },
            .now = {},
            .sleep = [this](std::chrono::nanoseconds d) { waits.sleep(d); },
            .carrier_limit = std::chrono::milliseconds(30'000)});
    }

    void TearDown() override
    {
        // A call's turn still running would read the timing and the tools put back.
        EXPECT_TRUE(test_support::wait_sole_holder(engine));
        // The installed functions point to `waits` and `m_ticks` in this fixture, so they must be
        // gone before its members are destroyed.
        set_timing({});
        builtins::restore_tools(m_saved);
        // A reply left over means that a turn the test counted on never ran.
        EXPECT_EQ(service.unused(), 0U);
    }

    // Saves an agent under `slug`, replacing an earlier one of that name. Its model is named after
    // the slug as well, which is how the scripted service keeps the replies and requests of "desk"
    // and "caller" apart.
    void add(std::string const& slug, std::vector<std::string> tools)
    {
        config::AgentSpec spec;
        spec.name = slug;
        spec.default_model = "fake/" + slug;
        spec.tools = std::move(tools);
        QLM_MUST(agents::save_spec(paths, slug, spec));
    }

    // Returns the handler's result to the test. A failure is therefore seen as an error here,
    // unlike with event_task, where it shows up in the phone log.
    Result<> event(std::string_view type, std::string_view call_id, std::string_view payload)
    {
        return handle_event(engine, type, call_id, parse(payload));
    }

    // A key that was never written gives no value, while a key that was emptied gives "". The
    // brief and chat tests depend on that difference.
    std::optional<std::string> kv(std::string const& key)
    {
        return QLM_MUST(store::kv_get(engine->store, key));
    }

    // The texts sent to be spoken, in the order in which the carrier got them and across all
    // calls.
    std::vector<std::string> speech()
    {
        std::vector<std::string> out;
        for (auto const& action : carrier.actions())
            if (action.action == "speak")
                out.push_back(std::string(parse(action.body)["payload"].string()));
        return out;
    }

    // The last user message the model of `slug` was given.
    std::string last_user_text(std::string const& slug)
    {
        auto const requests = service.requests(slug);
        if (requests.empty())
            return {};
        std::string text;
        // Walks the whole conversation of the latest request and keeps the last match. Messages
        // whose content is not a plain string are passed over, so an earlier user text can be the
        // result.
        for (auto const& message : requests.back()["messages"].array())
            if (message["role"] == json::Value("user") && message["content"].is_string())
                text = std::string(message["content"].string());
        return text;
    }

    // Declaration order is needed here: the variable below uses the carrier's address, `paths`
    // uses the folder, and the Engine must be destroyed before the service, the folder and the
    // carrier it works with.
    fakes::FakeCarrier carrier;
    test_support::ScopedEnv base {"ZK_TELNYX_BASE", carrier.base().c_str()};
    fakes::ScriptedOpenAi service;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;
    Waits waits;

private:
    std::vector<builtins::SharedDescriptor> m_saved;
    std::atomic<std::int64_t> m_ticks {0};
};

// The last sentence of the channel rules, which calls and texts share. What follows it in a prompt
// is the message itself, so tests can match the end of the prompt without the full rules.
constexpr char RULES_END[] = "Never read out secrets or internal file paths. ";

TEST_F(Line, BriefIsTakenOnce)
{
    QLM_MUST(store::kv_set(engine->store, "phone.brief.c", "B"));
    // The brief goes before the text with an empty line between them. Taking it empties the key
    // without removing it, so an empty brief must count as none, which the next call shows by
    // returning just "U".
    EXPECT_EQ(take_brief(engine->store, "c", "T"), "B\n\nT");
    EXPECT_EQ(kv("phone.brief.c"), "");
    EXPECT_EQ(take_brief(engine->store, "c", "U"), "U");
    EXPECT_EQ(take_brief(engine->store, "none", "V"), "V");
}

TEST_F(Line, LogKeepsTheNewestTwoHundredLines)
{
    auto& state = *engine->phone_state;
    for (int i = 1; i <= 250; ++i)
        log(state, std::to_string(i));
    auto const lines = log_lines(state);
    ASSERT_EQ(lines.size(), 200U);
    // Of 250 lines the first 50 are dropped, so the oldest one left is 51.
    EXPECT_TRUE(lines.front().ends_with(" 51"));
    EXPECT_TRUE(lines.back().ends_with(" 250"));
    // A line is an eight-character time, a blank and the text: 11 characters for "51". Other tests
    // cut the first nine characters off with substr(9) and depend on this layout.
    EXPECT_EQ(lines.front().size(), std::string("00:00:00 51").size());
    // The same call must get the same lock each time, or two events of one call would not wait for
    // each other. Different calls get different locks.
    EXPECT_EQ(call_lock(state, "a"), call_lock(state, "a"));
    EXPECT_NE(call_lock(state, "a"), call_lock(state, "b"));
}

TEST_F(Line, LogLinesCarryTheLocalClockTime)
{
    LocalZone zone("Asia/Kolkata");
    // Starting from the timing in force keeps the fixture's sleeps and carrier limit; only the
    // wall clock is replaced.
    auto clocks = timing();
    // Seven seconds past midnight UTC. Kolkata is five and a half hours ahead, which gives
    // 05:30:07 in the log.
    clocks.now = [] { return std::chrono::sys_days(std::chrono::year {2026} / 12 / 19) + std::chrono::seconds(7); };
    set_timing(clocks);
    log(*engine->phone_state, "");
    log(*engine->phone_state, "dialing");
    EXPECT_EQ(log_lines(*engine->phone_state), (std::vector<std::string> {"05:30:07 ", "05:30:07 dialing"}));
}

TEST_F(Line, InboundCallFromRingToHangUp)
{
    service.script("desk", {openai_text("Hello, **Desk** here. How can I help?"),
        openai_text("Sure, `booked`. " + std::string(3000, 'x') + " [Hang Up]")});
    // A call.initiated event for an outgoing call must do nothing: the carrier gets no request,
    // and the same call id can still ring as incoming afterwards.
    ASSERT_TRUE(event("call.initiated", "c-1", R"({"direction":"outgoing","from":"+1","to":"+2"})"));
    EXPECT_TRUE(carrier.requests().empty());
    ASSERT_TRUE(event("call.initiated", "c-1", R"({"direction":"incoming","from":"+4930","to":"+15550001"})"));
    auto actions = carrier.actions();
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0].call_segment, "c-1");
    EXPECT_EQ(actions[0].action, "answer");
    // An incoming call has its transcription switched on within the answer itself, so no separate
    // request for it follows.
    EXPECT_EQ(actions[0].body,
        R"({"transcription":true,"transcription_config":{"language":"en","transcription_engine":"Telnyx"}})");
    // The chat is made while the call is still ringing and is found again through this key by the
    // later events of the call.
    auto const chat = kv("phone.call.c-1");
    ASSERT_TRUE(chat);
    auto const session = QLM_MUST(store::get_session(engine->store, *chat));
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->title.starts_with("[call] +4930 ")) << session->title;

    ASSERT_TRUE(event("call.answered", "c-1", R"({})"));
    auto const greeting_text = last_user_text("desk");
    EXPECT_TRUE(greeting_text.starts_with("An incoming phone call from +4930 (to our number +15550001)"));
    EXPECT_TRUE(greeting_text.ends_with(std::string("live phone call. Rules for this channel: answer in one to three "
                                                    "short spoken sentences, plain words, no markdown, no lists, no "
                                                    "links. Ask one question at a time. If asked to do something you "
                                                    "cannot do on the line, say what you will do afterwards. ")
            + RULES_END + "\n\n[The line is open.]"))
        << greeting_text;
    // The agent wrote "**Desk**"; the markdown signs are taken out before the text is spoken.
    ASSERT_EQ(speech(), std::vector<std::string> {"Hello, Desk here. How can I help?"});
    EXPECT_EQ(parse(carrier.actions().back().body)["voice"], json::Value("male"));

    // Two final pieces, one not final and one blank: one turn with both texts.
    ASSERT_TRUE(event("call.transcription", "c-1", R"({"transcription_data":{"is_final":false,"transcript":"uh"}})"));
    ASSERT_TRUE(event("call.transcription", "c-1", R"({"transcription_data":{"transcript":"   "}})"));
    // The handler stays in the quiet-time sleep until it is released, so each final piece needs a
    // thread of its own.
    std::thread first([&] {
        EXPECT_TRUE(event("call.transcription", "c-1", R"({"transcription_data":{"transcript":" book a table "}})"));
    });
    // The second piece may only be sent once the first is recorded and waiting. Without this the
    // two threads could arrive in either order and the joined text could read "for two book a
    // table".
    waits.wait_for_sleepers(1);
    std::thread second([&] {
        EXPECT_TRUE(event(
            "call.transcription", "c-1", R"({"transcription_data":{"is_final":true,"transcript":"for two"}})"));
    });
    waits.wait_for_sleepers(2);
    // One release for each sleeper. Both handlers return, yet only one turn is run, as the two
    // spoken texts in all (greeting and reply) show.
    waits.release(2);
    first.join();
    second.join();
    EXPECT_EQ(last_user_text("desk"), "book a table for two");
    auto const spoken = speech();
    ASSERT_EQ(spoken.size(), 2U);
    // Speech is cut at 3000 characters. "Sure, booked. " takes 14 of them, leaving room for 2986
    // of the 3000 x. The hang-up mark lies beyond the cut and is still obeyed, so it has to be
    // looked for in the full reply, and its capitals do not matter.
    EXPECT_EQ(spoken[1].size(), 3000U);
    EXPECT_TRUE(spoken[1].starts_with("Sure, booked. xxx"));
    actions = carrier.actions();
    EXPECT_EQ(actions.back().action, "hangup");
    EXPECT_EQ(actions.back().body, "{}");
    // The line waits once before hanging up, and that wait is recorded but not blocked, as it is
    // not the quiet time.
    EXPECT_EQ(std::ranges::count(waits.slept(), HANG_UP_AFTER), 1);

    ASSERT_TRUE(event("call.hangup", "c-1", R"({"hangup_cause":"normal_clearing"})"));
    auto const messages = QLM_MUST(store::list_messages(engine->store, *chat));
    EXPECT_EQ(messages.back().content, "[Call ended: normal_clearing]");
    std::vector<std::string> texts;
    for (auto const& line : log_lines(*engine->phone_state))
        texts.push_back(line.substr(9));
    // The log shows the reply as the agent wrote it, backticks included, cut to 80 characters: 16
    // for "Sure, `booked`. " and 64 x. The greeting leaves no "agent:" line.
    EXPECT_EQ(texts,
        (std::vector<std::string> {"incoming call from +4930 to +15550001", "caller: book a table for two",
            "agent: Sure, `booked`. " + std::string(80 - 16, 'x'), "call ended (normal_clearing)"}));
    // Hanging up must also remove the call's lock, or the map would grow with every call.
    EXPECT_TRUE(engine->phone_state->call_locks.empty());
}

TEST_F(Line, GreetingMarkEmptyReplyAndTextAroundATool)
{
    // One reply for the greeting, a blank one for "hm", and two for "go on", where the tool call
    // makes the model answer a second time within the same turn.
    service.script("desk", {openai_text("Bye now [hang up]"), openai_text("   "),
        openai_calls({{"t1", "builtin__phone__fax", parse("{}")}}, "One."), openai_text("Two.")});
    ASSERT_TRUE(event("call.initiated", "c-4", R"({"direction":"incoming","from":"+1","to":"+15550001"})"));
    ASSERT_TRUE(event("call.answered", "c-4", R"({})"));
    // The mark in the greeting is spoken but hangs up nothing.
    EXPECT_EQ(speech(), std::vector<std::string> {"Bye now [hang up]"});
    // Given ahead of time, one for each transcription below, so both events can run on this
    // thread.
    waits.release(2);
    ASSERT_TRUE(event("call.transcription", "c-4", R"({"transcription_data":{"transcript":"hm"}})"));
    EXPECT_EQ(speech().size(), 1U);
    ASSERT_TRUE(event("call.transcription", "c-4", R"({"transcription_data":{"transcript":"go on"}})"));
    // The texts before and after the tool call are spoken as one piece, joined without a blank.
    EXPECT_EQ(speech(), (std::vector<std::string> {"Bye now [hang up]", "One.Two."}));
    for (auto const& action : carrier.actions())
        EXPECT_NE(action.action, "hangup");
    std::size_t agent_lines = 0;
    for (auto const& line : log_lines(*engine->phone_state))
        agent_lines += line.substr(9).starts_with("agent: ") ? 1 : 0;
    // Only the answer to "go on" is logged: the greeting is not logged as an agent line, and a
    // blank reply adds none.
    EXPECT_EQ(agent_lines, 1U);
    // A hang-up of a call without a chat still clears what was heard.
    engine->phone_state->heard["c-5"] = {"left", {}};
    (void)call_lock(*engine->phone_state, "c-5");
    ASSERT_TRUE(event("call.hangup", "c-5", R"({})"));
    EXPECT_FALSE(engine->phone_state->heard.contains("c-5"));
    EXPECT_FALSE(engine->phone_state->call_locks.contains("c-5"));
}

TEST_F(Line, ModelErrorSpeaksNothing)
{
    service.script("desk", {openai_text("Hi."), openai_error("half", "model overloaded")});
    ASSERT_TRUE(event("call.initiated", "c-2", R"({"direction":"incoming","from":"+1","to":"+15550001"})"));
    ASSERT_TRUE(event("call.answered", "c-2", R"({})"));
    waits.release(1);
    // event_task gives the test no error to look at: the failure ends up in the phone log, with
    // the event type in front. The half reply that came before the error must not be spoken.
    event_task(engine, "call.transcription", "c-2", parse(R"({"transcription_data":{"transcript":"hello"}})"));
    EXPECT_EQ(speech().size(), 1U);
    auto const line = log_lines(*engine->phone_state).back().substr(9);
    EXPECT_TRUE(line.starts_with("call.transcription: ")) << line;
    EXPECT_NE(line.find("model overloaded"), std::string::npos) << line;
    ASSERT_TRUE(event("call.hangup", "c-2", R"({})"));
    auto const chat = *kv("phone.call.c-2");
    // The failed turn stores its own part beside it, in its own time.
    auto const messages = QLM_MUST(store::list_messages(engine->store, chat));
    // Without a hangup_cause in the payload the note is still written, with nothing after the
    // colon.
    EXPECT_TRUE(std::ranges::any_of(messages, [](auto const& m) { return m.content == "[Call ended: ]"; }));

}

TEST_F(Line, NoAgentForAnInboundCall)
{
    // Without an agent the event has to fail before the call is answered: the carrier gets no
    // request and no chat is stored for the call.
    engine->config.write()->phone.agent.reset();
    auto failed = event("call.initiated", "c-3", R"({"direction":"incoming","from":"+1","to":"+2"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "no agent set for inbound calls");
    EXPECT_TRUE(carrier.requests().empty());
    EXPECT_FALSE(kv("phone.call.c-3"));
}

TEST_F(Line, TextsGetOneChatPerSenderAndDay)
{
    LocalZone zone("Pacific/Auckland");
    // 2026-12-19 10:59 UTC is 23:59 in Auckland; two minutes later it is the next day there.
    auto const late = std::chrono::sys_days(std::chrono::year {2026} / 12 / 19) + std::chrono::hours(10)
        + std::chrono::minutes(59);
    std::atomic<std::int64_t> shift {0};
    auto timing_now = timing();
    timing_now.now = [&] { return late + std::chrono::minutes(shift.load()); };
    set_timing(timing_now);

    service.script("desk", {openai_text("Reply one"), openai_text("Reply two"), openai_text("Reply three"),
        openai_text("Reply four")});
    // A text belongs to no call, so the call id is empty. The doubled braces are how fmt writes a
    // single brace in its pattern.
    auto text = [&](char const* id, char const* message) {
        return event("message.received", "",
            fmt::format(R"({{"from":{{"phone_number":"+4930"}},"to":[{{"phone_number":"+15550001"}}],"text":"{}","id":"{}"}})",
                message, id));
    };
    ASSERT_TRUE(text("m1", "Hi there"));
    auto const first_chat = kv("phone.sms.thread.+4930.2026-12-19");
    ASSERT_TRUE(first_chat);
    // Only the first message of a chat carries the channel rules. The second one, further down,
    // reaches the model as plain text.
    EXPECT_TRUE(last_user_text("desk").ends_with(std::string(RULES_END) + "\n\nHi there"));
    // The same message id again is accepted without a new turn or reply, so a repeated delivery is
    // not answered twice. The three sent texts below confirm it.
    ASSERT_TRUE(text("m1", "Hi there"));
    ASSERT_TRUE(text("m2", "Second"));
    EXPECT_EQ(last_user_text("desk"), "Second");
    // Two minutes on it is 00:01 in Auckland but still the 19th in UTC, so the key and the title
    // must use the local date.
    shift = 2;
    ASSERT_TRUE(text("m3", "Next day"));
    auto const next_chat = kv("phone.sms.thread.+4930.2026-12-20");
    ASSERT_TRUE(next_chat);
    EXPECT_NE(*next_chat, *first_chat);
    auto const session = QLM_MUST(store::get_session(engine->store, *next_chat));
    EXPECT_EQ(session->title, "[sms] +4930 12-20");

    auto messages = carrier.requests();
    std::vector<std::string> sent;
    for (auto const& request : messages)
        if (request.path == "/v2/messages")
            sent.push_back(request.body);
    EXPECT_EQ(sent,
        (std::vector<std::string> {R"({"from":"+15550001","text":"Reply one","to":"+4930"})",
            R"({"from":"+15550001","text":"Reply two","to":"+4930"})",
            R"({"from":"+15550001","text":"Reply three","to":"+4930"})"}));

    // A deleted day's chat gives way to a new one.
    QLM_MUST(store::delete_session(engine->store, *next_chat));
    // Brings the script to five replies for five turns: m1, m2, m3, m4 and the message without an
    // id. The repeated m1 takes none.
    service.script("desk", {openai_text("Reply five")});
    ASSERT_TRUE(text("m4", "After delete"));
    EXPECT_NE(kv("phone.sms.thread.+4930.2026-12-20"), next_chat);
    messages = carrier.requests();

    // With automatic replies off the agent still gets the text and answers in the chat, but
    // nothing goes to the carrier. An empty message id does not stop the message from being
    // handled.
    engine->config.write()->phone.auto_reply_sms = false;
    ASSERT_TRUE(text("", "No id"));
    EXPECT_EQ(carrier.requests().size(), messages.size());
    EXPECT_EQ(last_user_text("desk"), "No id");
}

TEST_F(Line, AgentPlacesACallAndIsPutOnTheLine)
{
    service.script("caller", {openai_calls({{"t1", "builtin__phone__call", parse(R"({"to":" +4930 ","purpose":"book"})")}}),
        openai_text("Dialled."), openai_text("Hello, I am calling for Desk about a booking.")});
    // Placing calls takes two permissions: being on this list, and having the phone tools granted
    // to the agent.
    engine->config.write()->phone.outbound_agents = {"caller"};
    // The tools come with the grant, which "caller" is given now.
    add("caller", {"builtin:files", "builtin:phone"});
    auto chat = QLM_MUST(engine::new_chat(*engine, "caller", std::nullopt, std::nullopt, std::nullopt));
    auto reply = QLM_MUST(turn_reply(engine, chat.id, "call the restaurant"));
    EXPECT_EQ(reply, "Dialled.");
    auto const first_request = service.requests("caller").front();
    bool offered = false;
    for (auto const& tool : first_request["tools"].array())
        offered = offered || tool["function"]["name"] == json::Value("builtin__phone__hangup");
    EXPECT_TRUE(offered);
    auto const call = carrier.requests().front();
    EXPECT_EQ(call.path, "/v2/calls");
    auto const body = parse(call.body);
    // The blanks around the number in the tool's input are trimmed. The caller ID is taken from
    // the configured numbers because the input names none.
    EXPECT_EQ(body["to"], json::Value("+4930"));
    EXPECT_EQ(body["from"], json::Value("+15550001"));
    EXPECT_EQ(body["connection_id"], json::Value("cc-1"));
    EXPECT_EQ(body["timeout_secs"], json::Value(45));
    // Agent and purpose are kept twice: in the client state that travels with the call, and in the
    // store under the call id the carrier returned. The answered event below brings no client
    // state, so there the stored copy is what links the call to "caller".
    EXPECT_EQ(decode_client_state(body["client_state"].string()), parse(R"({"agent":"caller","purpose":"book"})"));
    EXPECT_EQ(kv("phone.pending.call-1"), R"({"agent":"caller","purpose":"book","to":"+4930"})");

    ASSERT_TRUE(event("call.answered", "call-1", R"({"to":"+4930"})"));
    auto const line_chat = kv("phone.call.call-1");
    ASSERT_TRUE(line_chat);
    auto const session = QLM_MUST(store::get_session(engine->store, *line_chat));
    EXPECT_EQ(session->agent, "caller");
    EXPECT_TRUE(session->title.starts_with("[call to] +4930 "));
    auto const actions = carrier.actions();
    ASSERT_EQ(actions.size(), 2U);
    // For a call placed by an agent, transcription is started by its own request once the other
    // side picks up, and before the greeting is spoken.
    EXPECT_EQ(actions[0].action, "transcription_start");
    EXPECT_EQ(actions[0].body, R"({"language":"en","transcription_engine":"Telnyx"})");
    EXPECT_EQ(speech(), std::vector<std::string> {"Hello, I am calling for Desk about a booking."});
    EXPECT_TRUE(last_user_text("caller").starts_with("You called +4930; they just picked up. Purpose of the call: book."))
        << last_user_text("caller");
}

TEST_F(Line, ToolsComeWithAReadyLineAndTheGrant)
{
    service.script("desk", {openai_text("a"), openai_text("b")});
    service.script("caller", {openai_text("c")});
    auto offered = [&](std::string const& slug) {
        auto const requests = service.requests(slug);
        bool found = false;
        // Looks at the latest request only, so the result reflects the settings at the time of
        // that turn.
        for (auto const& tool : requests.back()["tools"].array())
            found = found || tool["function"]["name"] == json::Value("builtin__phone__call");
        return found;
    };
    auto turn = [&](std::string const& slug) {
        auto chat = QLM_MUST(engine::new_chat(*engine, slug, std::nullopt, std::nullopt, std::nullopt));
        QLM_MUST(turn_reply(engine, chat.id, "hi"));
        return offered(slug);
    };
    EXPECT_TRUE(turn("desk"));
    EXPECT_FALSE(turn("caller"));
    // Without an agent the line is not ready, and the tools vanish even for "desk", which may use
    // every tool.
    engine->config.write()->phone.agent.reset();
    EXPECT_FALSE(turn("desk"));
}

TEST_F(Line, AnsweredCallFromClientStateAlone)
{
    service.script("caller", {openai_text("Hi, calling.")});
    // No pending entry is stored for this call, so the agent and purpose must come from the client
    // state in the event.
    auto state = encode_client_state(parse(R"({"agent":"caller","purpose":"remind"})"));
    ASSERT_TRUE(event("call.answered", "x-9", fmt::format(R"({{"to":"+33","client_state":"{}"}})", state)));
    ASSERT_TRUE(kv("phone.call.x-9"));
    EXPECT_EQ(speech(), std::vector<std::string> {"Hi, calling."});
    // Nobody to put on the line: the call stays up untouched.
    ASSERT_TRUE(event("call.answered", "x-10", R"({"to":"+33"})"));
    EXPECT_FALSE(kv("phone.call.x-10"));
}

TEST_F(Line, ToolsRefuseAndReportInTheirOwnWords)
{
    engine->config.write()->phone.outbound_agents = {"caller"};
    struct Case {
        char const* agent;
        PhoneTool tool;
        char const* input;
        char const* text;
        bool is_error;
    };
    // Being on the outbound list is needed for calls and texts but not for hanging up, so "desk"
    // is refused the text and may end a call. Inputs are trimmed before the check, which makes a
    // "to" of blanks count as missing.
    Case const cases[] = {
        {"desk", PhoneTool::sms, R"({"to":"+1","text":"x"})",
            "desk is not on the list of agents allowed to place calls or send texts (Settings › Phone).", true},
        {"desk", PhoneTool::hangup, R"({"call_id":"c-1"})", "Hung up.", false},
        {"caller", PhoneTool::call, R"({"to":"  ","purpose":"p"})", "to and purpose are required", true},
        {"caller", PhoneTool::sms, R"({"to":"+1"})", "to and text are required", true},
        {"caller", PhoneTool::hangup, R"({})", "call_id is required", true},
        {"caller", PhoneTool::sms, R"({"to":" +1 ","text":" hi ","from":"+9"})", "Sent (msg-1).", false},
        {"caller", PhoneTool::hangup, R"({"call_id":"../messages"})", "Hung up.", false},
        {"caller", PhoneTool::hangup, R"({"call_id":"a/b?c"})", "Hung up.", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + c.input);
        auto outcome = run_phone_tool(c.agent, c.tool, *engine, parse(c.input));
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.is_error, c.is_error);
    }
    auto const actions = carrier.actions();
    ASSERT_EQ(actions.size(), 3U);
    // The call id is encoded into a single path segment: "/" becomes %2F and "?" becomes %3F.
    // Without that "../messages" would lead to a different carrier address than the hang-up of a
    // call.
    EXPECT_EQ(actions[1].call_segment, "..%2Fmessages");
    EXPECT_EQ(actions[2].call_segment, "a%2Fb%3Fc");
    for (auto const& action : actions)
        EXPECT_EQ(action.action, "hangup");
    std::size_t messages = 0;
    for (auto const& request : carrier.requests())
        messages += request.path == "/v2/messages" ? 1 : 0;
    EXPECT_EQ(messages, 1U);
    // Three hang-ups and one text. The refused cases must stop before any request is sent.
    EXPECT_EQ(carrier.requests().size(), 4U);

    engine->config.write()->phone.numbers.clear();
    engine->config.write()->phone.connection_id.reset();
    EXPECT_EQ(run_phone_tool("caller", PhoneTool::call, *engine, parse(R"({"to":"+1","purpose":"p"})")).text,
        "phone: no caller-ID number configured");
    // Naming "from" in the input gets past the caller-ID check, so the next missing setting is
    // reported. The number is therefore checked before the application id.
    EXPECT_EQ(run_phone_tool("caller", PhoneTool::call, *engine,
                  parse(R"({"to":"+1","purpose":"p","from":"+2"})"))
                  .text,
        "phone: no Call Control Application id configured");
    EXPECT_EQ(run_phone_tool("caller", PhoneTool::sms, *engine, parse(R"({"to":"+1","text":"p"})")).text,
        "phone: no sending number configured");
    EXPECT_EQ(carrier.requests().size(), 4U);
}

TEST_F(Line, WebhookTokenNeedsAKeyNobodyElseHas)
{
    auto const node = "0123456789ab";
    // The expected token: the first 40 of the 64 hex characters of a SHA-256 digest.
    auto digest
        = [](std::string const& text) { return encoding::hex_encode(crypto::sha256(text)).substr(0, 40); };
    // Before the line is set up there is no token, and asking for one writes nothing.
    auto const unset = test_support::get(dir.path() / "secrets.toml");
    EXPECT_EQ(webhook_token(dir.path(), node), std::nullopt);
    EXPECT_EQ(test_support::get(dir.path() / "secrets.toml"), unset);

    ASSERT_TRUE(make_webhook_key(dir.path()));
    auto const made = test_support::get(dir.path() / "secrets.toml");
    auto const token = webhook_token(dir.path(), node);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 40U);
    auto const secrets = QLM_MUST(config::load_secrets(dir.path()));
    auto const key = secrets.at(PHONE_WEBHOOK_KEY_SECRET);
    EXPECT_EQ(key.size(), 64U);
    EXPECT_EQ(secrets.at("telnyx_api_key"), "k3y") << "the other secrets stay";
    // The token depends on both the stored key and the node id. The line below makes sure that it
    // is not the value anyone could work out from the node id alone.
    EXPECT_EQ(*token, digest(fmt::format("qlm-phone-hook-1|{}|{}", key, node)));
    EXPECT_NE(*token, digest(fmt::format("qlm-phone-hook-1|{}|{}", node, node)));
    EXPECT_EQ(webhook_token(dir.path(), node), token);
    // Made once: setting the line up again keeps the key and the file.
    ASSERT_TRUE(make_webhook_key(dir.path()));
    EXPECT_EQ(test_support::get(dir.path() / "secrets.toml"), made);

    // Once a sync_team_key is stored it takes the place of the line's own key, although that one
    // is still in the file, so the token changes with it.
    QLM_MUST(config::update_secrets(dir.path(), [](config::Secrets& stored) -> Result<> {
        stored["sync_team_key"] = std::string(64, 'a');
        return {};
    }));
    EXPECT_EQ(webhook_token(dir.path(), node), digest(fmt::format("qlm-phone-hook-1|{}|{}", std::string(64, 'a'), node)));

    // With a secrets file that cannot be parsed there is no token, and making a key must fail and
    // leave the file as it is. Writing a fresh one would lose the other secrets in it.
    test_support::put(dir.path() / "secrets.toml", "not [ toml");
    EXPECT_EQ(webhook_token(dir.path(), node), std::nullopt);
    EXPECT_FALSE(make_webhook_key(dir.path()));
    EXPECT_EQ(test_support::get(dir.path() / "secrets.toml"), "not [ toml");
}

} // namespace
} // namespace qlm::phone
