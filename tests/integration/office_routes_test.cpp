// The RO Zezozo settings routes of a real node against the fake office and the fake account
// service: the address and key stored, the agents' lines, who may open the settings.
#include "tests/integration/route_suite.hpp"

#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_ro_zezozo.hpp"
#include "tests/support/wait_until.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace office_routes_test {

namespace {

// Shared by the four refusal rows, which expect this text word for word inside error_body.
constexpr char REFUSED[]
    = "the office address starts with http:// or https://, for example http://localhost:8080";

class OfficeRoutes : public RouteSuite {
protected:
    void SetUp() override
    {
        // The fake service is a member, so it already has its address when SetUp runs and the
        // address can go into the configuration before the node starts.
        start_node(fmt::format("[account]\nservice_url = \"{}\"\n", service.base_url()));
        // The two agents are told apart by their place: desk sits in the office, far has another
        // node as its home and no desk. The tests rely on desk being listed first and far second.
        ASSERT_EQ(
            call("POST", "/api/agents", R"({"slug":"desk","spec":{"name":"Desk","office":"Front Desk"}})")
                .status,
            200);
        ASSERT_EQ(
            call("POST", "/api/agents", R"({"slug":"far","spec":{"name":"Far","home":"node-other"}})").status,
            200);
    }

    // Text in `more` lands after the config object but inside the outer braces, so it must bring
    // its own leading comma: `,"key":"k-0"` gives {"config":{...},"key":"k-0"}. The address is
    // pasted in without escaping, so it must not hold quotes or backslashes.
    std::string office_body(std::string const& address, bool enabled, std::string const& more = "") const
    {
        return fmt::format(R"({{"config":{{"address":"{}","enabled":{}}}{}}})", address, enabled, more);
    }

    // Reads the file anew at each call, so a check sees what the latest request left on disk.
    std::string secrets() const { return read_file(account() / "secrets.toml"); }

    fakes::FakeAccountService service;
    fakes::FakeRoZezozo office;
};

TEST_F(OfficeRoutes, TheAddressIsCleanedOrRefusedAndTheKeyIsSetReplacedAndCleared)
{
    run({
        {"no scheme", "POST", "/api/office", office_body("127.0.0.1:8080", true, R"(,"key":"k-0")"), 400,
            error_body(REFUSED)},
        {"another scheme", "POST", "/api/office", office_body("ftp://127.0.0.1", true, R"(,"key":"k-0")"),
            400, error_body(REFUSED)},
        {"capitals", "POST", "/api/office", office_body("HTTP://127.0.0.1", true, R"(,"key":"k-0")"), 400,
            error_body(REFUSED)},
        {"only slashes", "POST", "/api/office", office_body(" /// ", true, R"(,"key":"k-0")"), 400,
            error_body(REFUSED)},
    });
    EXPECT_EQ(secrets().find("office_line_key"), std::string::npos) << "a refused address stores nothing";

    auto const stored = office.url();
    // Blanks around the address go first, then the slashes at its end: "  URL///  " is stored as
    // URL. The key " k-1 " is trimmed to k-1, and a key of blanks alone counts as no new key, so
    // k-1 survives the second row.
    run({
        {"cleaned", "POST", "/api/office", office_body("  " + stored + "///  ", false, R"(,"key":" k-1 ")"),
            200, R"({"ok":true})"},
        {"a blank key keeps it", "POST", "/api/office", office_body(stored, false, R"(,"key":"   ")"), 200,
            R"({"ok":true})"},
    });
    EXPECT_NE(secrets().find("office_line_key = \"k-1\""), std::string::npos) << secrets();
    auto shown = value("GET", "/api/office");
    // The office stays switched off in this test, so the settings are shown without a line for
    // either agent.
    EXPECT_EQ(json::to_string(shown["config"]), fmt::format(R"({{"address":"{}","enabled":false}})", stored));
    EXPECT_EQ(shown["key_set"], json::Value(true));
    EXPECT_EQ(shown["local"], json::Value(true));
    // A default json::Value is null: no files folder is known while the office is off.
    EXPECT_EQ(shown["files_root"], json::Value());
    // The answer says whether a key is set through key_set, but the key itself must not appear
    // anywhere in it.
    EXPECT_EQ(json::to_string(shown).find("k-1"), std::string::npos);
    // A reference into `shown`, which therefore has to outlive the checks below.
    auto const& agents = shown["agents"].array();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(json::to_string(agents[0]),
        R"({"elsewhere":false,"line":null,"name":"Desk","office":"Front Desk","slug":"desk"})");
    EXPECT_EQ(json::to_string(agents[1]),
        R"({"elsewhere":true,"line":null,"name":"Far","office":null,"slug":"far"})");

    // Sends a new key and clear_key together: clearing wins, so k-2 is not stored and the old k-1
    // is gone as well.
    ASSERT_EQ(
        call("POST", "/api/office", office_body(stored, false, R"(,"key":"k-2","clear_key":true)")).status,
        200);
    EXPECT_EQ(value("GET", "/api/office")["key_set"], json::Value(false));
    EXPECT_EQ(secrets().find("office_line_key"), std::string::npos);
    ASSERT_EQ(call("POST", "/api/office", office_body("https://office.example.org/", false)).status, 200);
    // The fake office above counted as local; a host elsewhere does not.
    EXPECT_EQ(value("GET", "/api/office")["local"], json::Value(false));
}

TEST_F(OfficeRoutes, TheLineStatusesAndFilesFolderComeFromTheOffice)
{
    // The fake must hold the same key as the one posted below, or the line would not be accepted.
    office.set_key("k-1");
    office.set_files_root("/srv/office/files");
    ASSERT_EQ(call("POST", "/api/office", office_body(office.url(), true, R"(,"key":"k-1")")).status, 200);
    // The POST returns before the line is up, so the state is polled. The first agent is desk, the
    // one with a place in the office.
    ASSERT_TRUE(wait_until([&] {
        auto const shown = value("GET", "/api/office");
        return shown["agents"].array()[0]["line"]["state"] == json::Value("online");
    })) << m_node->log();
    auto const shown = value("GET", "/api/office");
    EXPECT_EQ(shown["files_root"].string(), "/srv/office/files");
    // The line's name is derived from the desk: "Front Desk" becomes "frontdesk".
    EXPECT_EQ(shown["agents"].array()[0]["line"]["name"].string(), "frontdesk");
    EXPECT_EQ(shown["agents"].array()[1]["line"], json::Value()) << "an agent without a desk has no line";
}

TEST_F(OfficeRoutes, AccessAsksTheAccountServiceAndGivesUpAfterEightSeconds)
{
    // Asks the node afresh at each call, so the same expression shows the effect of each step.
    auto const access = [&] { return call("GET", "/api/office/access").body; };
    EXPECT_EQ(access(), R"({"notified":false,"open":false,"owner":false,"signed_in":false})");
    // Switching the office on opens the settings even for someone who is not signed in; before
    // that, open was false.
    ASSERT_EQ(call("POST", "/api/office", office_body(office.url(), true)).status, 200);
    EXPECT_EQ(access(), R"({"notified":false,"open":true,"owner":false,"signed_in":false})");
    EXPECT_EQ(call("POST", "/api/office/notify", "{}").body, error_body("Sign in first."));

    service.accept_token("tok-1");
    // The present text is read and written back with the token added, so what the node has already
    // stored there is kept.
    put(account() / "secrets.toml", secrets() + "account_token = \"tok-1\"\n");
    // The office is switched off again, so open can be true below only because the account is an
    // owner's.
    ASSERT_EQ(call("POST", "/api/office", office_body(office.url(), false)).status, 200);
    EXPECT_EQ(access(), R"({"notified":false,"open":true,"owner":true,"signed_in":true})");
    EXPECT_TRUE(service.requests("notify_status").empty()) << "an owner is not asked about the list";

    // The new answers must be in place before the notify call: that call empties the cache, and
    // the access check after it is then the first to see owner false. With the office off as well,
    // open turns false.
    service.set_answer("me", 200, R"({"account":{"owner":false}})");
    service.set_answer("notify_status", 200, R"({"features":["vr_office"]})");
    service.set_answer("notify_join", 200, R"({"ok":true,"joined":true})");
    // A change the service is told of empties the node's answer cache.
    EXPECT_EQ(call("POST", "/api/office/notify", "{}").body, R"({"joined":true,"ok":true})");
    EXPECT_EQ(service.requests("notify_join").back().body, R"({"feature":"vr_office","leave":false})");
    EXPECT_EQ(access(), R"({"notified":true,"open":false,"owner":false,"signed_in":true})");

    // Nine seconds is one more than the node waits, so the answer comes too late and everything
    // reads false, signed_in included, although the token is still stored. The leave request in
    // between is needed to empty the cache; otherwise the earlier answer could be given again.
    service.set_answer("me", 200, R"({"account":{"owner":true}})", std::chrono::seconds(9));
    EXPECT_EQ(call("POST", "/api/office/notify", R"({"leave":true})").status, 200);
    EXPECT_EQ(service.requests("notify_join").back().body, R"({"feature":"vr_office","leave":true})");
    EXPECT_EQ(access(), R"({"notified":false,"open":false,"owner":false,"signed_in":false})");
}

} // namespace
} // namespace office_routes_test
} // namespace qlm::test_support
