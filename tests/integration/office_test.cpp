// The RO Zezozo line of a real node against the fake office: an agent with a place in the office
// gets its hello and inbox, an ask is answered by its model, and an account switch ends the old
// account's lines.

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_ro_zezozo.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/integration/running_node.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace office_test {
namespace {

using namespace std::chrono_literals;

// Runs one node against three fakes: the account service, the office and the model server. A line
// starts only when a test adds the desk agent, so each test can first prepare what the fakes will
// answer.
class OfficeLine : public ::testing::Test {
protected:
    // The accounts get the same settings but for office_on, so the office switch is the one
    // difference between them.
    std::string config(bool office_on) const
    {
        return fmt::format(
            "[node]\nid = \"node-desk\"\nname = \"Desk\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "[account]\nservice_url = \"{}\"\n[media]\ndefaults_fixed = true\n[office]\naddress = \"{}\"\n"
            "enabled = {}\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = "
            "\"cloud\"\nmodels = [\"front\"]\n",
            account.base_url(), office.url(), office_on ? "true" : "false", models.url());
    }

    void SetUp() override
    {
        put(root() / "accounts" / "guest" / "config.toml", config(true));
        // Here the office is off, so a switch that lands on this account opens no line of its own
        // and any later office traffic must come from the old one.
        put(root() / "accounts" / "guest-2" / "config.toml", config(false));
        node.emplace(root());
        // A fatal failure in SetUp keeps the test body from running against a node that is not
        // there.
        ASSERT_TRUE(node->wait_listening()) << node->log();
    }

    http::Response post(std::string_view path, std::string body)
    {
        return node->request("POST", path, {{"content-type", "application/json"}}, std::move(body));
    }

    std::filesystem::path root() const { return dir.path() / "data"; }

    // The agent desk, at the Front Desk, on the scripted model "front".
    int add_desk()
    {
        // The model is named as provider/model: "fake" is the provider section in config() and
        // "front" the model it lists. The status is returned so that callers can stop the test
        // with ASSERT_EQ.
        return post("/api/agents",
            R"({"slug":"desk","spec":{"name":"Desk","office":"Front Desk","default_model":"fake/front"}})")
            .status;
    }

    fakes::FakeAccountService account;
    fakes::FakeRoZezozo office;
    fakes::ScriptedOpenAi models;
    TempDir dir;
    // Declared last, so it is destroyed first, while the fakes and the data folder still exist. It
    // is optional because it can be built only after SetUp has written the configuration.
    std::optional<RunningNode> node;
};

TEST_F(OfficeLine, AnAgentOfTheFrontDeskAnswersAnAsk)
{
    office.set_hold(200ms);
    // The model's answer and the ask are set up before the agent is added, since the line begins
    // to poll on its own soon after.
    models.script("front", {fakes::openai_text("**Hello** there.")});
    office.ask(json::Object {{"text", "Hi"}, {"from", "anna"}});
    ASSERT_EQ(add_desk(), 200);
    // The hello comes before the first inbox request, so once that request is seen the hello can
    // be counted without another wait.
    ASSERT_TRUE(office.wait_until([](auto const& o) { return !o.requests_to("/line/inbox").empty(); }));
    auto hellos = office.requests_to("/line/hello");
    ASSERT_EQ(hellos.size(), 1U);
    EXPECT_EQ(hellos[0].body, R"({"agent":"frontdesk","app":"quillmere","voice":"frontdesk"})");
    EXPECT_EQ(office.requests_to("/line/inbox")[0].path, "/line/inbox?agent=frontdesk&wait=20&app=quillmere");

    ASSERT_TRUE(office.wait_until([](auto const& o) { return !o.replies().empty(); })) << node->log();
    // The spoken text has lost its Markdown: "**Hello** there." became "Hello there.". The id is
    // null because this ask carried none.
    EXPECT_EQ(json::to_string(office.replies()[0]),
        R"({"agent":"frontdesk","commands":[],"id":null,"text":"Hello there.","voice":"frontdesk"})");
    auto sent = models.requests("front");
    ASSERT_EQ(sent.size(), 1U);
    auto const* messages = sent[0]["messages"].as_array();
    ASSERT_TRUE(messages && !messages->empty());
    // The last message is the ask followed by a line on who is present; the sender "anna" appears
    // there as "Anna".
    EXPECT_EQ((*messages)[messages->size() - 1]["content"],
        json::Value("Hi\n(Anna is in the office; nobody else is near.)"));
}

TEST_F(OfficeLine, AReplyThatCannotBeDeliveredIsLoggedWithoutTheKey)
{
    constexpr char KEY[] = "line-key-7f3a9";
    // The node is already running, but no line exists until add_desk, so the key is in place
    // before the first one opens.
    put(root() / "accounts" / "guest" / "secrets.toml", fmt::format("office_line_key = \"{}\"\n", KEY));
    office.set_key(KEY);
    office.set_hold(200ms);
    // Three failures use up all the attempts at one reply. The fake records the refused ones too,
    // which is why the wait below expects three.
    office.fail_replies(3);
    models.script("front", {fakes::openai_text("Noon.")});
    office.ask(json::Object {{"id", "q1"}, {"text", "Time?"}});
    ASSERT_EQ(add_desk(), 200);
    ASSERT_TRUE(office.wait_until([](auto const& o) { return o.replies().size() == 3; }));
    // The third attempt reaches the office before the node has logged its failure, so the log
    // needs a wait of its own.
    ASSERT_TRUE(wait_until([&] { return node->log().find("office reply for desk could not be delivered") != std::string::npos; }))
        << node->log();
    auto const log = node->log();
    EXPECT_NE(log.find("zk_core::office"), std::string::npos) << log;
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
    // A retry must repeat the first attempt byte for byte, so the office gets the same id and text
    // each time.
    for (auto const& request : office.requests_to("/line/reply"))
        EXPECT_EQ(request.body, office.requests_to("/line/reply")[0].body);
}

TEST_F(OfficeLine, AnAccountSwitchEndsTheOldAccountsLines)
{
    // A line that lives on polls again on its kept-alive connection, so that connection closes only
    // when the line's stop ends its request.
    office.set_hold(3s);
    ASSERT_EQ(add_desk(), 200);
    // The switch must hit a line that is already polling; otherwise there would be no open request
    // to end.
    ASSERT_TRUE(office.wait_until([](auto const& o) { return !o.requests_to("/line/inbox").empty(); }));

    account.set_account("acc-1", "Ann Lee", "ann@example.org");
    ASSERT_EQ(post("/api/account/login",
                  json::to_string(json::Object {{"email", "ann@example.org"}, {"password", "first long pass"}}))
                  .status,
        200);
    auto out = post("/api/account/logout", "{}");
    ASSERT_EQ(out.body, R"({"ok":true,"switched":true})");
    // The count is taken before the wait begins, so all connections accepted up to now have to
    // close.
    EXPECT_TRUE(office.wait_for_closed_connections(office.accepted_connections()));
    // Counted only after the connections have closed, so a last request of the old line cannot be
    // taken for a new one.
    auto const seen = office.requests().size();
    // The new account's loop has run a pass by the time its agents are listed.
    EXPECT_EQ(node->request("GET", "/api/agents").status, 200);
    EXPECT_EQ(office.requests().size(), seen);
    // Covers the whole test: neither the login nor the logout led to a second hello.
    EXPECT_EQ(office.requests_to("/line/hello").size(), 1U);
}

} // namespace
} // namespace office_test
} // namespace qlm::test_support
