// The phone routes of a real node against the fake carrier: the settings stored and read back
// with the key moved to the secrets, the test call and text in the order of their checks, the
// webhook's key check, and the recent activity.
#include "tests/integration/route_suite.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/phone/phone.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_carrier.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace phone_routes_test {

namespace {

constexpr char OK[] = R"({"ok":true})";

class PhoneRoutes : public RouteSuite {
protected:
    void SetUp() override
    {
        // A relay nobody answers: only the address built from it is looked at.
        start_node(
            fmt::format(
                "[account]\nservice_url = \"{}\"\n[sync]\nrelay_url = \"http://127.0.0.1:9/relay//\"\n",
                service.base_url()),
            {{"ZK_TELNYX_BASE", carrier.base()}});
        ASSERT_EQ(call("POST", "/api/agents", R"({"slug":"desk","spec":{"name":"Desk"}})").status, 200);
    }

    void save(std::string const& config, std::string const& more = "")
    {
        auto const answer
            = call("POST", "/api/phone/config", fmt::format(R"({{"config":{{{}}}{}}})", config, more));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::string token()
    {
        // The node makes the webhook key when the line is set up; read back after it has.
        save(R"("numbers":[])");
        auto made = phone::webhook_token(account(), "node-test");
        EXPECT_TRUE(made.has_value());
        return made.value_or("");
    }

    std::string secrets() const { return read_file(account() / "secrets.toml"); }
    std::string config_toml() const { return read_file(account() / "config.toml"); }

    fakes::FakeCarrier carrier;
    fakes::FakeAccountService service;
};

TEST_F(PhoneRoutes, SettingsAreStoredWithTheKeyAmongTheSecretsAndReadBack)
{
    save(R"("enabled":true,"numbers":[" +15550001 ",""," ","+15550002"],"api_secret":"old")",
        R"(,"api_key":"  typed-key  ")");
    EXPECT_NE(secrets().find(R"(telnyx_api_key = "typed-key")"), std::string::npos) << secrets();
    auto shown = value("GET", "/api/phone/config");
    EXPECT_EQ(shown["config"]["api_secret"], json::Value("secret:telnyx_api_key"));
    EXPECT_EQ(json::to_string(shown["config"]["numbers"]), R"(["+15550001","+15550002"])");
    EXPECT_EQ(shown["ready"], json::Value(false)) << "no agent yet";
    EXPECT_EQ(json::to_string(shown["agents"]), R"([{"name":"Desk","slug":"desk"}])");
    EXPECT_EQ(shown["event_urls"]["rendezvous"], json::Value()) << "no team key, not signed in";
    EXPECT_EQ(json::to_string(shown["event_urls"]["direct"]), "[]");

    // The screen sends back the reference it was shown; a blank key keeps the stored one.
    save(R"("enabled":true,"numbers":["+15550001"],"agent":"desk","api_secret":"secret:telnyx_api_key")",
        R"(,"api_key":"   ")");
    EXPECT_NE(secrets().find(R"(telnyx_api_key = "typed-key")"), std::string::npos) << secrets();
    EXPECT_EQ(value("GET", "/api/phone/config")["ready"], json::Value(true));

    // A key written into api_secret itself is moved as a typed one is.
    save(R"("enabled":true,"numbers":["+15550001"],"agent":"desk","api_secret":" literal-key ")");
    EXPECT_NE(secrets().find(R"(telnyx_api_key = "literal-key")"), std::string::npos) << secrets();
    EXPECT_EQ(config_toml().find("literal-key"), std::string::npos) << config_toml();
    auto const read_back = json::to_string(value("GET", "/api/phone/config"));
    EXPECT_EQ(read_back.find("literal-key"), std::string::npos) << read_back;
    EXPECT_NE(read_back.find(R"("api_secret":"secret:telnyx_api_key")"), std::string::npos) << read_back;

    save(R"("enabled":true,"numbers":["+15550001"],"agent":"desk","api_secret":null)", R"(,"api_key":null)");
    EXPECT_EQ(value("GET", "/api/phone/config")["config"]["api_secret"], json::Value());
    EXPECT_EQ(value("GET", "/api/phone/config")["ready"], json::Value(false));

    run({{"no config", "POST", "/api/phone/config", R"({"api_key":"k"})", 422, "*"}});
}

TEST_F(PhoneRoutes, TheRendezvousAddressComesFromTheRelayAndTheTeamKey)
{
    EXPECT_EQ(value("GET", "/api/phone/config")["event_urls"]["rendezvous"], json::Value()) << "no team key";
    auto const stored = config::update_secrets(account(), [](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(std::string(sync::TEAM_KEY_SECRET), sync::new_team_key_hex());
        return {};
    });
    ASSERT_TRUE(stored.has_value());
    auto const team = sync::team_key(*stored);
    ASSERT_TRUE(team.has_value());
    auto const mac = encoding::hex_encode(crypto::hmac_sha256(sync::team_id_hex(*team), "phone-node-tes"));
    ASSERT_EQ(mac.size(), 64u);
    EXPECT_EQ(value("GET", "/api/phone/config")["event_urls"]["rendezvous"],
        json::Value("http://127.0.0.1:9/relay/hook.php?box=phone-node-tes&key=" + mac));

    // Signed in, the account's web host gives the address, and the relay's is no longer shown.
    service.accept_token("tok-1");
    service.set_answer("hook_url", 200, R"({"url":"https://hooks.example.org/h/abc"})");
    put(account() / "secrets.toml", read_file(account() / "secrets.toml") + "account_token = \"tok-1\"\n");
    EXPECT_EQ(value("GET", "/api/phone/config")["event_urls"]["rendezvous"],
        json::Value("https://hooks.example.org/h/abc"));
    ASSERT_FALSE(service.requests("hook_url").empty());
    EXPECT_EQ(service.requests("hook_url").back().body, R"({"node_id":"node-test"})");
}

TEST_F(PhoneRoutes, CallsAndTextsReportTheFirstMissingSettingThenReachTheCarrier)
{
    auto const call_body = [](std::string const& more) {
        return fmt::format(R"({{"to":"+15559999","purpose":"ask about the parcel"{}}})", more);
    };
    save(R"("numbers":[])");
    run({
        {"call without an agent", "POST", "/api/phone/call", call_body(""), 400, error_body("no agent")},
        {"call without a key", "POST", "/api/phone/call", call_body(R"(,"agent":"desk")"), 400,
            error_body("phone: no carrier API key stored")},
        {"text without a key", "POST", "/api/phone/sms", R"({"to":"+15559999","text":"hi"})", 400,
            error_body("phone: no carrier API key stored")},
    });
    save(R"("numbers":[],"agent":"desk","api_secret":"secret:absent")");
    run({
        {"call with a missing secret", "POST", "/api/phone/call", call_body(""), 400,
            error_body("phone: secret absent is missing")},
        {"text with a missing secret", "POST", "/api/phone/sms", R"({"to":"+15559999","text":"hi"})", 400,
            error_body("phone: secret absent is missing")},
    });
    save(R"("numbers":[],"agent":"desk")", R"(,"api_key":"carrier-key")");
    run({
        {"call without a number", "POST", "/api/phone/call", call_body(""), 400,
            error_body("phone: no caller-ID number configured")},
        {"text without a number", "POST", "/api/phone/sms", R"({"to":"+15559999","text":"hi"})", 400,
            error_body("phone: no sending number configured")},
        {"call without a connection", "POST", "/api/phone/call", call_body(R"(,"from":"+15550007")"), 400,
            error_body("phone: no Call Control Application id configured")},
    });
    EXPECT_TRUE(carrier.requests().empty()) << "no check reached the carrier";

    save(R"("numbers":["+15550001"],"agent":"desk","connection_id":"conn-1","messaging_profile_id":"mp-1")",
        R"(,"api_key":"carrier-key")");
    auto const long_text = std::string(100, 'x');
    run({
        {"call", "POST", "/api/phone/call", call_body(R"(,"agent":"other")"), 200,
            R"({"call_id":"call-1","ok":true})"},
        {"text", "POST", "/api/phone/sms", fmt::format(R"({{"to":"+15559999","text":"{}"}})", long_text), 200,
            R"({"id":"msg-1","ok":true})"},
    });
    auto const sent = carrier.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/v2/calls");
    auto const placed = json::parse(sent[0].body).value();
    EXPECT_EQ(placed["connection_id"], json::Value("conn-1"));
    EXPECT_EQ(placed["from"], json::Value("+15550001"));
    EXPECT_EQ(placed["timeout_secs"], json::Value(45));
    EXPECT_EQ(json::to_string(phone::decode_client_state(placed["client_state"].string())),
        R"({"agent":"other","purpose":"ask about the parcel"})");
    RawDb db(account() / "koltrane.db");
    EXPECT_EQ(db.text("SELECT v FROM kv WHERE k = 'phone.pending.call-1'"),
        R"({"agent":"other","purpose":"ask about the parcel","to":"+15559999"})");
    EXPECT_EQ(sent[1].path, "/v2/messages");
    EXPECT_EQ(sent[1].body,
        fmt::format(R"({{"from":"+15550001","messaging_profile_id":"mp-1","text":"{}","to":"+15559999"}})",
            long_text));

    auto const log = value("GET", "/api/phone/status")["log"].array();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].string().ends_with(" dialing +15559999 from +15550001 for other")) << log[0].string();
    EXPECT_TRUE(log[1].string().ends_with(" sms to +15559999: " + std::string(60, 'x'))) << log[1].string();
}

TEST_F(PhoneRoutes, TheWebhookTakesOnlyItsExactKeyAndAnyJsonBody)
{
    auto const key = token();
    ASSERT_EQ(key.size(), 40u);
    std::string upper = key;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, key) << "the key holds letters";
    auto const events = [](std::string const& query) { return "/api/phone/events" + query; };
    run({
        {"no query", "POST", events(""), "{}", 401, ""},
        {"no key", "POST", events("?other=" + key), "{}", 401, ""},
        {"empty key", "POST", events("?key="), "{}", 401, ""},
        {"39 characters", "POST", events("?key=" + key.substr(0, 39)), "{}", 401, ""},
        {"upper-case", "POST", events("?key=" + upper), "{}", 401, ""},
        // Refused on its head: the body is never read.
        {"not JSON without a key", "POST", events(""), "{not json", 401, ""},
        {"not JSON with the key", "POST", events("?key=" + key), "{not json", 400, "*"},
        {"an array", "POST", events("?key=" + key), "[]", 200, OK},
        {"a number", "POST", events("?key=" + key), "42", 200, OK},
        {"an event", "POST", events("?key=" + key + "&more=1"),
            R"({"data":{"event_type":"call.hangup","payload":{"call_control_id":"unknown"}}})", 200, OK},
    });

    // Two at once: each is handed off and answered, neither waits for the other's handling.
    auto const post = [&] {
        return call("POST", events("?key=" + key), R"({"data":{"event_type":"message.received"}})");
    };
    auto first = std::async(std::launch::async, post);
    auto second = std::async(std::launch::async, post);
    for (auto* answer : {&first, &second}) {
        auto const got = answer->get();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, OK);
    }

    // A new team key makes a new address: the one handed out before is refused.
    ASSERT_TRUE(config::update_secrets(account(), [](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(std::string(sync::TEAM_KEY_SECRET), sync::new_team_key_hex());
        return {};
    }).has_value());
    auto const renewed = token();
    ASSERT_NE(renewed, key);
    run({
        {"the old key", "POST", events("?key=" + key), "[]", 401, ""},
        {"the new key", "POST", events("?key=" + renewed), "[]", 200, OK},
    });
}

TEST_F(PhoneRoutes, OnlySettingUpTheLineMakesTheWebhookKey)
{
    // Neither a team key nor a webhook key: every event is refused, and no refusal writes.
    put(account() / "secrets.toml", "other = \"kept\"\n");
    run({
        {"an event without a key", "POST", "/api/phone/events?key=0", "{}", 401, ""},
        {"an event with the old derivation", "POST",
            "/api/phone/events?key="
                + encoding::hex_encode(crypto::sha256("qlm-phone-hook-1|node-test|node-test")).substr(0, 40),
            "{}", 401, ""},
    });
    EXPECT_EQ(value("GET", "/api/phone/config")["event_urls"]["direct"], json::Value(json::Array {}));
    EXPECT_EQ(secrets(), "other = \"kept\"\n");

    // Saved settings set the line up: the key is made, and the address built from it is taken.
    save(R"("numbers":[])");
    auto const made = secrets();
    EXPECT_NE(made.find("phone_webhook_key = \""), std::string::npos) << made;
    EXPECT_NE(made.find("other = \"kept\""), std::string::npos) << made;
    auto const key = phone::webhook_token(account(), "node-test");
    ASSERT_TRUE(key);
    run({{"the made key", "POST", "/api/phone/events?key=" + *key, "[]", 200, OK}});
    save(R"("numbers":["+15550001"])");
    EXPECT_EQ(secrets(), made) << "made once";

    // A node that starts with the line's settings makes it too.
    put(account() / "secrets.toml", "other = \"kept\"\n");
    launch({{"HOME", home().string()}});
    EXPECT_TRUE(wait_until([&] { return secrets().find("phone_webhook_key = \"") != std::string::npos; }))
        << secrets();
}

TEST_F(PhoneRoutes, StatusGivesTheNewestTwoHundredLinesOldestFirst)
{
    save(R"("numbers":["+15550001"])", R"(,"api_key":"carrier-key")");
    for (int n = 1; n <= 250; ++n) {
        auto const answer
            = call("POST", "/api/phone/sms", fmt::format(R"({{"to":"+1","text":"line-{:03}"}})", n));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    auto const log = value("GET", "/api/phone/status")["log"].array();
    ASSERT_EQ(log.size(), 200u);
    EXPECT_TRUE(log[0].string().ends_with(" sms to +1: line-051")) << log[0].string();
    EXPECT_TRUE(log[199].string().ends_with(" sms to +1: line-250")) << log[199].string();
}

} // namespace

} // namespace phone_routes_test
} // namespace qlm::test_support
