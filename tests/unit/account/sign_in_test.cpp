#include "tests/unit/account/fixture.hpp"

#include "core/base/encoding.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"

#include <sys/stat.h>

namespace qlm::account::test {
namespace {

class AccountSignInTest : public AccountTest {
protected:
    json::Value login()
    {
        auto answer = call(*engine, "login", json::Object {{"email", "ann@example.org"}}, false);
        EXPECT_TRUE(answer);
        return answer ? *answer : json::Value();
    }
};

TEST_F(AccountSignInTest, ACompletedSignInLeavesTokenKeysStarterAndAssistant)
{
    service.set_account("acc-7", "  Ann  ", "ann@example.org", true);
    start();
    auto const answer = login();
    auto record = handle_sign_in_answer(engine, answer, "pw-1");
    ASSERT_TRUE(record) << record.error().full_text();
    EXPECT_EQ(json::to_string(*record),
        R"({"agent":"assistant","backup":null,"name":"  Ann  ","ok":true,"starter_model":"starter/starter-small"})");

    auto const secrets = *config::load_secrets(paths.account_dir);
    EXPECT_EQ(secrets.at("account_token"), answer.find("token")->string());
    EXPECT_EQ(secrets.at("wrap_key"), encoding::hex_encode(derive_key("pw-1", "acc-7", KeyPurpose::Wrap)));
    EXPECT_EQ(
        secrets.at("backup_key"), encoding::hex_encode(derive_key("pw-1", "acc-7", KeyPurpose::Backup)));

    auto const config = engine::config_copy(*engine);
    EXPECT_EQ(config.account.account_id, "acc-7");
    EXPECT_EQ(config.account.email, "ann@example.org");
    EXPECT_TRUE(config.account.share_chats);
    EXPECT_FALSE(config.account.pending);
    ASSERT_TRUE(config.account.wrapped_key);
    auto const opened = *open_sealed(*wrap_key(*engine), *config.account.wrapped_key);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), secrets.at("api_key_account"));
    auto const& starter = config.providers.at("starter");
    EXPECT_EQ(starter.base_url, service.base_url() + "v1");
    EXPECT_EQ(starter.secret, "account_token");
    EXPECT_EQ(starter.locality, config::Locality::cloud);
    EXPECT_EQ(config.default_model, "starter/starter-small");

    // The assistant is named after the trimmed owner and is older than any copy elsewhere.
    auto const prompt = get(paths.account_dir / "agents" / "assistant" / "prompt.md");
    EXPECT_TRUE(prompt.starts_with("You are Ann's Assistant, a personal assistant for Ann. Call them Ann."))
        << prompt;
    for (auto const* file : {"agent.toml", "prompt.md", "memory.md"}) {
        struct stat facts { };
        ASSERT_EQ(::stat((paths.account_dir / "agents" / "assistant" / file).c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mtim.tv_sec, 1) << file;
    }

    // Registered with its sealed key and this platform.
    auto const registered = service.requests("node_register");
    ASSERT_EQ(registered.size(), 1U);
    auto const body = *json::parse(registered.front().body);
    EXPECT_EQ(body.find("platform")->string(), "linux");
    EXPECT_EQ(body.find("wrapped_key")->string(), *config.account.wrapped_key);
    EXPECT_EQ(body.find("version")->string(), "1.0.0");

    // Nothing secret is in the answer.
    auto const text = json::to_string(*record);
    for (auto const& [name, value] : secrets)
        EXPECT_EQ(text.find(value), std::string::npos) << name;
}

TEST_F(AccountSignInTest, ARegistrationSentOnceTheTokenIsThereCarriesTheSealedKey)
{
    service.set_account("acc-7", "Ann", "ann@example.org");
    start();
    // The exchange starts right after the token is stored: it registers as the account loop
    // does the moment it sees a token.
    bool token_seen = false;
    install_services_exchange([&token_seen](engine::SharedEngine const& signed_in) {
        token_seen = account_token(*signed_in).has_value();
        // The exchange only records whether the token was there; registering is what it would do next.
        (void)register_node(*signed_in);
    });
    auto record = handle_sign_in_answer(engine, login(), "pw");
    install_services_exchange({});
    ASSERT_TRUE(record) << record.error().full_text();
    EXPECT_TRUE(token_seen);
    auto const registered = service.requests("node_register");
    ASSERT_EQ(registered.size(), 2U);
    auto const sealed = engine::config_copy(*engine).account.wrapped_key;
    ASSERT_TRUE(sealed);
    for (auto const& request : registered)
        EXPECT_EQ(json::parse(request.body)->find("wrapped_key")->string(), *sealed);
}

TEST_F(AccountSignInTest, AListedDefaultStaysAndTheSummaryShowsTheLink)
{
    fakes::FakeHttpServer shop;
    shop.on("GET", "/v1/models").reply(200, R"({"data":[{"id":"m"}]})");
    start("[providers.shop]\nkind = \"openai_compat\"\nbase_url = \"" + shop.url("/v1") + "\"\nlocality = \"cloud\"\n",
        service.base_url() + "//", "default_model = \"shop/m\"\n");
    EXPECT_FALSE(account_summary(*engine).linked);
    ASSERT_TRUE(handle_sign_in_answer(engine, login(), "pw"));
    auto const config = engine::config_copy(*engine);
    EXPECT_EQ(config.default_model, "shop/m");
    EXPECT_EQ(config.providers.at("starter").base_url, service.base_url() + "v1");
    auto summary = account_summary(*engine);
    EXPECT_TRUE(summary.signed_in);
    EXPECT_TRUE(summary.linked);
    ASSERT_TRUE(sign_out_local(engine, ""));
    summary = account_summary(*engine);
    EXPECT_FALSE(summary.signed_in);
    EXPECT_FALSE(summary.linked);
}

TEST_F(AccountSignInTest, WaitingForApprovalIsCompletedAllTheSameAndKeptInTheAnswer)
{
    service.set_sign_in_pending("null");
    service.set_account("acc-8", "", "");
    start();
    std::filesystem::create_directories(paths.account_dir / "agents" / "helper");
    put(paths.account_dir / "agents" / "helper" / "agent.toml", "name = \"Helper\"\n");
    auto record = handle_sign_in_answer(engine, login(), "pw");
    ASSERT_TRUE(record) << record.error().full_text();
    EXPECT_TRUE(record->find("pending")->is_null());
    EXPECT_TRUE(record->find("agent")->is_null());
    EXPECT_TRUE(engine::config_copy(*engine).account.pending);
    EXPECT_TRUE(account_status().approval_pending);
    // An empty e-mail text is still an e-mail text.
    EXPECT_EQ(engine::config_copy(*engine).account.email, "");

    complete_approval(engine);
    EXPECT_FALSE(engine::config_copy(*engine).account.pending);
    EXPECT_FALSE(account_status().approval_pending);
    EXPECT_EQ(service.requests("node_register").size(), 2U);
}

TEST_F(AccountSignInTest, AnAnswerWithoutTokenStopsAfterNotingPending)
{
    start();
    for (auto const& answer : {json::Value(json::Object {{"pending", true}}),
             json::Value(json::Object {{"pending", 1}, {"token", 5}})}) {
        auto record = handle_sign_in_answer(engine, answer, "pw");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message(), "no token in answer");
        EXPECT_TRUE(engine::config_copy(*engine).account.pending);
        EXPECT_FALSE(account_token(*engine));
    }
}

TEST_F(AccountSignInTest, SignOutDropsTokenKeysAndStarterButKeepsTheAccessKey)
{
    start("", "");
    ASSERT_TRUE(handle_sign_in_answer(engine, login(), "pw"));
    auto const access_key = *account_api_key(*engine);
    service.set_answer("logout", 502, "<html>down</html>");
    ASSERT_TRUE(sign_out_local(engine, "logout"));
    EXPECT_EQ(service.requests("logout").size(), 1U);
    auto const secrets = *config::load_secrets(paths.account_dir);
    EXPECT_EQ(secrets, (config::Secrets {{"api_key_account", access_key}}));
    auto const config = engine::config_copy(*engine);
    EXPECT_FALSE(config.providers.at("starter").enabled);
    EXPECT_EQ(config.default_model, std::nullopt);
    EXPECT_EQ(config.account.wrapped_key, std::nullopt);
    EXPECT_EQ(config.account.account_id, "acc-1");
    EXPECT_EQ(config.account.name, "Ann");
}

} // namespace
} // namespace qlm::account::test
