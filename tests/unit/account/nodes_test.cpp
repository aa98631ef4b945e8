#include "tests/unit/account/fixture.hpp"

#include "core/base/encoding.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"

namespace qlm::account::test {
namespace {

using namespace std::chrono_literals;

// This computer signed in with the account's keys; the service lists another computer, "Lab",
// that answers at a fake server on 127.0.0.1.
class AccountNodesTest : public AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        wrap = start_signed_in_with_wrap_key();
    }

    void list_lab(std::string const& extra = R"(,"online":true)", std::string const& key_text = "lab-key")
    {
        auto const sealed = *seal(wrap, key_text);
        service.set_answer("nodes", 200,
            fmt::format(R"({{"nodes":[{{"node_id":"node-me","name":"  Desk 2  ","wrapped_key":"x"}},)"
                        R"({{"node_id":"lab-1","name":"Lab","kind":"phone-not","addresses":["127.0.0.1:{}"],)"
                        R"("wrapped_key":"{}"{}}},{{"node_id":"bare","name":"Bare","kind":"phone"}}]}})",
                lab.port(), sealed, extra));
    }

    Key wrap {};
    fakes::FakeHttpServer lab;
};

TEST_F(AccountNodesTest, ProviderIdsOfComputers)
{
    EXPECT_EQ(node_provider_id("3F2A1B4C-9D8E-4F00-A000-000000000000"), "pc-3f2a1b4c9d");
    EXPECT_EQ(node_provider_id("a-b_c"), "pc-abc");
    EXPECT_EQ(node_provider_id(""), "pc-");
}

TEST_F(AccountNodesTest, TheListFollowsTheServiceAndLeavesOutThisAndUnlinkedComputers)
{
    list_lab();
    auto const nodes = list_nodes(*engine);
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1U);
    EXPECT_EQ(nodes->front().node_id, "lab-1");
    EXPECT_EQ(nodes->front().addresses, std::vector<std::string> {fmt::format("127.0.0.1:{}", lab.port())});
    // This computer took the name the account gives it; kinds are known for every entry.
    EXPECT_EQ(engine::config_copy(*engine).node.name, "Desk 2");
    EXPECT_TRUE(is_phone_node("bare"));
    EXPECT_FALSE(is_phone_node("lab-1"));
    // Kept for 60 s.
    (void)list_nodes(*engine);
    EXPECT_EQ(service.requests("nodes").size(), 1U);

    EXPECT_EQ(node_name(*engine, "lab-1"), "Lab");
    EXPECT_EQ(node_name(*engine, "nobody"), "your computer");
    EXPECT_TRUE(node_online(*engine, "lab-1"));
    EXPECT_FALSE(node_online(*engine, "bare"));

    // Waiting for approval, or without the keys, there is no list.
    clear_nodes_cache();
    {
        auto settings = engine->config.write();
        settings->account.pending = true;
    }
    EXPECT_FALSE(list_nodes(*engine));
}

TEST_F(AccountNodesTest, LookupsOpenTheKeyOrSayWhyNot)
{
    list_lab();
    auto found = find_node(*engine, "lab-1");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->key, "lab-key");
    EXPECT_EQ(found->name, "Lab");
    EXPECT_EQ(find_node(*engine, "nobody").error().message(), NOT_ON_ACCOUNT);
    EXPECT_EQ(find_node(*engine, "bare").error().message(),
        "Bare is not linked to your account yet. On Bare, open Quillmere and enter your password when it "
        "asks (or "
        "Settings › Your devices, 'Link this computer to your account').");

    // Another account's seal reads as locked.
    clear_nodes_cache();
    clear_answer_cache();
    auto const foreign = *seal(derive_key("pw", "acc-2", KeyPurpose::Wrap), "k");
    service.set_answer("nodes", 200, R"({"nodes":[{"node_id":"lab-1","wrapped_key":")" + foreign + R"("}]})");
    auto locked = find_node(*engine, "lab-1");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "locked");
}

TEST_F(AccountNodesTest, DirectCallsCarryTheKeyAndRelayOnlyThreeHeaders)
{
    list_lab();
    lab.on("GET", "/api/models")
        .reply(404, R"({"error":"no"})",
            {{"content-type", "application/json"}, {"x-secret", "1"}, {"cache-control", "no-store"}});
    auto reply = call_node(*engine, "lab-1", "GET", "/api/models?own=1", {{"accept", "text/plain"}}, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(
        reply->headers, (HeaderPairs {{"content-type", "application/json"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(**reply->next(), R"({"error":"no"})");
    auto const sent = lab.requests().back();
    EXPECT_EQ(sent.header("authorization"), "Bearer lab-key");
    EXPECT_EQ(sent.header("accept"), "text/plain");
    EXPECT_EQ(sent.path, "/api/models?own=1");
    EXPECT_EQ(
        last_route_note("lab-1"), fmt::format("reached directly on the network at 127.0.0.1:{}", lab.port()));

    // Dot segments, which the client would fold into another path after the check, included.
    auto const sent_before = lab.requests().size();
    for (auto const* path : {"/api/via/x", "/api", "/API/x", "", "/index.html", "/api/../mcp",
             "/api/./via/x/api/node", "/api/%2e%2e/mcp", "/api/%2E/via/x/api/node", "/api/models/..?own=1"}) {
        SCOPED_TRACE(path);
        auto const refused = call_node(*engine, "lab-1", "GET", path, {}, "");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), NOT_AN_INTERFACE_CALL);
    }
    EXPECT_EQ(lab.requests().size(), sent_before);
}

TEST_F(AccountNodesTest, ACallUnderALimitEndsWithATimeOutOfItsOwn)
{
    list_lab();
    lab.on("GET", "/api/sessions/c/messages").never_answer();
    auto reply = call_node_with_timeout(300ms, *engine, "lab-1", "GET", "/api/sessions/c/messages", {}, "");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(ErrorKind::Timeout)) << reply.error().message();
}

TEST_F(AccountNodesTest, AComputerThatRefusesOrIsAwayGivesTheSentence)
{
    list_lab(R"(,"online":false)");
    lab.on("GET", "/api/node").reply(401, R"({"error":"access key"})");
    auto refused = call_node(*engine, "lab-1", "GET", "/api/node", {}, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "Lab refused this device's key and is not connected to the account right now, so the web host cannot "
        "carry the request either.");
    EXPECT_EQ(last_route_note("lab-1"), "not reached: " + refused.error().message());

    // No address at all, and not connected.
    clear_nodes_cache();
    clear_answer_cache();
    service.set_answer("nodes", 200,
        R"({"nodes":[{"node_id":"lab-2","name":"Lab","online":false,"wrapped_key":")" + *seal(wrap, "k")
            + R"("}]})");
    auto away = call_node(*engine, "lab-2", "GET", "/api/node", {}, "");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message(),
        "Lab is not connected to the account right now (it has not checked in for over 45 seconds). It may "
        "be "
        "off, asleep or offline.");
}

TEST_F(AccountNodesTest, NamesFromTheServiceRelabelProvidersAndRenameThisComputer)
{
    ASSERT_TRUE(use_node_models(*engine, "lab-1", "old", true));
    list_lab();
    ASSERT_TRUE(fetch_nodes(*engine));
    EXPECT_EQ(engine::config_copy(*engine).providers.at("pc-lab1").label, "On Lab");
    auto const saved = config_text();
    clear_answer_cache();
    ASSERT_TRUE(fetch_nodes(*engine));
    EXPECT_EQ(config_text(), saved); // nothing changed, nothing written

    // Renaming another computer leaves this one's name; this one's is trimmed; blank changes nothing.
    ASSERT_TRUE(rename_device(*engine, "lab-1", "Shed"));
    EXPECT_EQ(engine::config_copy(*engine).node.name, "Desk 2");
    ASSERT_TRUE(rename_device(*engine, "node-me", "  Study "));
    EXPECT_EQ(engine::config_copy(*engine).node.name, "Study");
    ASSERT_TRUE(rename_device(*engine, "node-me", "   "));
    EXPECT_EQ(engine::config_copy(*engine).node.name, "Study");
    EXPECT_EQ(service.requests("device_rename").back().body, R"({"name":"   ","node_id":"node-me"})");
}

TEST_F(AccountNodesTest, AFailingServiceIsAskedForNamesOncePerMinute)
{
    list_lab();
    EXPECT_EQ(node_name(*engine, "lab-1"), "Lab");
    advance(61s);
    clear_answer_cache();
    service.set_answer("nodes", 502, "<html>down</html>");
    auto const asked = service.requests("nodes").size();
    EXPECT_EQ(node_name(*engine, "lab-1"), "Lab"); // the old map
    EXPECT_TRUE(node_online(*engine, "lab-1"));
    EXPECT_EQ(service.requests("nodes").size(), asked + 1);
}

TEST_F(AccountNodesTest, RegistrationSendsThisComputerAndKeepsItsFailure)
{
    service.set_display_name("  Study  ");
    ASSERT_TRUE(register_node(*engine));
    auto const body = *json::parse(service.requests("node_register").back().body);
    EXPECT_EQ(body.find("node_id")->string(), "node-me");
    EXPECT_EQ(body.find("wrapped_key")->string(), "");
    EXPECT_EQ(body.find("platform")->string(), "linux");
    EXPECT_EQ(engine::config_copy(*engine).node.name, "Study");
    EXPECT_EQ(account_status().link_error, std::nullopt);

    service.set_answer("node_register", 500, R"({"error":"registry is full"})");
    EXPECT_TRUE(register_node(*engine));
    EXPECT_EQ(account_status().link_error, "registry is full");
    service.clear_answer("node_register");
    EXPECT_TRUE(register_node(*engine));
    EXPECT_EQ(account_status().link_error, std::nullopt);
}

TEST_F(AccountNodesTest, AnotherComputersModelsAsAProvider)
{
    struct Case {
        char const* node_id;
        char const* name;
        std::optional<std::string> label; // none: refused
    };
    std::vector<Case> const cases {
        {"3F2A1B4C-9D8E-4F00-A000-000000000000", "", "On your computer"},
        {"lab-1", "  Lab  ", "On Lab"},
        {"lab-1", "   ", "On your computer"},
        {"a_b", "X", std::nullopt},
        {"a.b", "X", std::nullopt},
        {"", "X", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.node_id);
        auto answer = use_node_models(*engine, c.node_id, c.name, true);
        if (!c.label) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message(), "unknown computer");
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().message();
        auto const id = node_provider_id(c.node_id);
        EXPECT_EQ(json::to_string(*answer), R"({"ok":true,"provider":")" + id + R"("})");
        auto const provider = engine::config_copy(*engine).providers.at(id);
        EXPECT_EQ(provider.label, *c.label);
        EXPECT_EQ(provider.base_url, fmt::format("http://127.0.0.1:7788/api/via/{}/api/serve/v1", c.node_id));
        EXPECT_EQ(provider.secret, "api_key_account");
    }
    EXPECT_TRUE(config::load_secrets(paths.account_dir)->contains("api_key_account"));
    ASSERT_TRUE(use_node_models(*engine, "lab-1", "", false));
    EXPECT_FALSE(engine::config_copy(*engine).providers.contains("pc-lab1"));
    ASSERT_TRUE(use_node_models(*engine, "lab-1", "", false));
}

} // namespace
} // namespace qlm::account::test
