#include "server/routes/providers.hpp"

#include "core/models/models.hpp"
#include "core/services/services.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <fmt/format.h>

namespace qlm::api::test {
namespace {

std::string save_body(std::string const& id, std::string const& config, std::string const& key = "")
{
    auto body = fmt::format(R"({{"id":"{}","config":{}}})", id, config);
    if (!key.empty())
        body = fmt::format(R"({{"id":"{}","config":{},"key":"{}"}})", id, config, key);
    return body;
}

std::string anthropic_config(std::string const& base_url, std::string const& extra = "")
{
    return fmt::format(R"({{"kind":"anthropic","base_url":"{}","locality":"cloud","service":"Anthropic"{}}})",
        base_url, extra);
}

class ProviderRoutes : public RouteTest {
protected:
    void SetUp() override { start(); }

    std::string save(std::string const& id, std::string const& config, std::string const& key = "")
    {
        auto request_ = request("POST", save_body(id, config, key));
        auto answer = post_providers(engine, request_);
        EXPECT_EQ(answer.status, 200) << body_of(answer);
        return std::string(json_of(answer)["id"].as_string().value_or(""));
    }

    json::Value test_saved(std::string const& id)
    {
        auto request_ = request("POST", "", {{"id", id}});
        return json_of(post_providers_one_test(engine, request_));
    }

    json::Value test_draft(std::string const& body)
    {
        auto request_ = request("POST", body);
        auto answer = post_providers_test(engine, request_);
        EXPECT_EQ(answer.status, 200) << body_of(answer);
        return json_of(answer);
    }
};

TEST_F(ProviderRoutes, NewIdsComeFromTheServiceAndNeverTakeReservedOnes)
{
    struct Case {
        char const* id;
        char const* config;
        char const* expected;
    };
    Case const cases[] = {
        {"", R"({"kind":"anthropic","base_url":"https://a","locality":"cloud","service":"My Claude!"})",
            "my-claude"},
        {"", R"({"kind":"anthropic","base_url":"https://a","locality":"cloud","service":"My Claude!"})",
            "my-claude-2"},
        {"local", R"({"kind":"openai_compat","base_url":"https://b","locality":"cloud","service":"Groq"})",
            "groq"},
        {"starter", R"({"kind":"openai_compat","base_url":"https://b","locality":"cloud","service":"Groq"})",
            "groq-2"},
        {"", R"({"kind":"openai_compat","base_url":"https://c","locality":"cloud","service":"***"})",
            "service"},
        {"", R"({"kind":"openai_compat","base_url":"https://c","locality":"cloud"})", "service-2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(save(c.id, c.config), c.expected);
    }
    auto const config = engine->config.read();
    EXPECT_EQ(config->providers.at("groq").secret, "groq_api_key");
    EXPECT_FALSE(config->providers.contains("local"));
}

TEST_F(ProviderRoutes, KeysLandInSecretsOnlyAndStayWhenNotRetyped)
{
    auto id
        = save("", anthropic_config("https://api.anthropic.com", R"(,"label":"  ","workspace_id":" ws-1 ")"),
            "  sk-ant-first  ");
    ASSERT_EQ(id, "anthropic");
    EXPECT_TRUE(secrets_text().contains("anthropic_api_key = \"sk-ant-first\"")) << secrets_text();
    EXPECT_FALSE(config_text().contains("sk-ant-first"));
    EXPECT_TRUE(config_text().contains("secret = \"anthropic_api_key\"")) << config_text();
    {
        auto const config = engine->config.read();
        auto const& saved = config->providers.at("anthropic");
        EXPECT_FALSE(saved.label) << "blank after trimming";
        EXPECT_EQ(saved.workspace_id, "ws-1");
    }

    // The body's secret name is ignored, its missing service kept, a blank key keeps the stored one.
    auto request_ = request("POST",
        R"({"id":"anthropic","config":{"kind":"anthropic","base_url":"https://api.anthropic.com",)"
        R"("locality":"cloud","secret":"stolen_name"},"key":"   "})");
    auto answer = post_providers(engine, request_);
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    EXPECT_FALSE(body_of(answer).contains("sk-ant"));
    {
        auto const config = engine->config.read();
        EXPECT_EQ(config->providers.at("anthropic").secret, "anthropic_api_key");
        EXPECT_EQ(config->providers.at("anthropic").service, "Anthropic");
    }
    EXPECT_TRUE(secrets_text().contains("sk-ant-first"));
    EXPECT_FALSE(secrets_text().contains("stolen_name"));

    EXPECT_EQ(save("anthropic", anthropic_config("https://api.anthropic.com"), "sk-ant-second"), "anthropic");
    EXPECT_TRUE(secrets_text().contains("anthropic_api_key = \"sk-ant-second\""));
    EXPECT_FALSE(secrets_text().contains("sk-ant-first"));
    EXPECT_TRUE(engine::registry(*engine)->contains("anthropic")) << "reloaded with its key";
}

TEST_F(ProviderRoutes, ANewOllamaServerNamesNoSecretButItsKeyIsKept)
{
    auto id = save("",
        R"({"kind":"ollama","base_url":"http://127.0.0.1:9","locality":"local","service":"Ollama"})", "k-1");
    EXPECT_EQ(id, "ollama");
    EXPECT_FALSE(engine->config.read()->providers.at("ollama").secret);
    EXPECT_TRUE(secrets_text().contains("ollama_api_key = \"k-1\""));
}

TEST_F(ProviderRoutes, RemovingKeepsTheKeyAndMarksTheSharedEntry)
{
    save("", anthropic_config("https://api.anthropic.com"), "sk-ant");
    services::File shared;
    shared.services["anthropic"]
        = services::Entry {.changed = 1, .removed = false, .config = std::nullopt, .key_sealed = "x"};
    ASSERT_TRUE(services::save_services(shared, paths.account_dir));

    auto request_ = request("DELETE", "", {{"id", "anthropic"}});
    auto answer = delete_providers(engine, request_);
    EXPECT_EQ(body_of(answer), R"({"ok":true})");
    EXPECT_FALSE(engine->config.read()->providers.contains("anthropic"));
    EXPECT_FALSE(engine::registry(*engine)->contains("anthropic"));
    EXPECT_TRUE(secrets_text().contains("sk-ant"));
    EXPECT_TRUE(services::load_services(paths.account_dir).services.at("anthropic").removed);

    auto unknown = request("DELETE", "", {{"id", "nobody"}});
    EXPECT_EQ(body_of(delete_providers(engine, unknown)), R"({"ok":true})");
}

TEST_F(ProviderRoutes, SavingWhileSignedOutSharesNothing)
{
    save("", anthropic_config("https://api.anthropic.com"), "sk-ant");
    EXPECT_FALSE(std::filesystem::exists(paths.account_dir / services::SERVICES_FILE_NAME));
}

TEST_F(ProviderRoutes, SavedProvidersAreTestedAsTheRegistryHoldsThem)
{
    fakes::FakeHttpServer service;
    service.on("GET", "/v1/models?limit=100")
        .reply(200, R"({"data":[{"id":"claude-x","display_name":"Claude X"},{"id":"claude-y"}]})")
        .reply(401, R"({"error":"invalid x-api-key"})");
    save("", anthropic_config(service.url()), "sk-ant");
    EXPECT_EQ(json::to_string(test_saved("anthropic")), R"({"models":["Claude X","claude-y"],"ok":true})");
    EXPECT_EQ(service.requests().at(0).header("x-api-key"), "sk-ant");

    auto refused = test_saved("anthropic");
    EXPECT_EQ(refused["error"].string(), "The key was refused. Check the API key.");
    EXPECT_TRUE(refused["detail"].string().starts_with("401")) << refused["detail"].string();

    save("",
        R"({"kind":"openai_compat","base_url":"https://x","locality":"cloud","service":"Off","enabled":false})",
        "k");
    EXPECT_EQ(test_saved("off")["error"].string(), "It is switched off. Switch it on to test it.");
    EXPECT_EQ(test_saved("nobody")["error"].string(),
        "No key is stored for it yet. Edit it and enter the API key.");
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ProviderRoutes, ADraftReusesTheStoredKeyOnlyAtTheSameOrigin)
{
    fakes::FakeHttpServer service;
    service.on("GET", "/v1/models?limit=100").reply(200, R"({"data":[{"id":"claude-x"}]})");
    save("", anthropic_config(service.url()), "sk-stored");

    // Same host, other path: the stored key goes along.
    auto same_host
        = test_draft(fmt::format(R"({{"id":"anthropic","config":{}}})", anthropic_config(service.url("/"))));
    EXPECT_TRUE(same_host["ok"].bool_value()) << json::to_string(same_host);
    EXPECT_EQ(service.requests().at(0).header("x-api-key"), "sk-stored");

    // Another host (the same server under another name), another port or scheme, or a user name in
    // front: no stored key.
    auto other_host = fmt::format("http://localhost:{}", service.port());
    auto with_user = fmt::format("http://127.0.0.1:{}@localhost:{}", service.port(), service.port());
    auto other_port = fmt::format("http://127.0.0.1:{}", service.port() == 9 ? 10 : 9);
    auto other_scheme = fmt::format("https://127.0.0.1:{}", service.port());
    for (auto const& address : {other_host, with_user, other_port, other_scheme}) {
        SCOPED_TRACE(address);
        auto answer
            = test_draft(fmt::format(R"({{"id":"anthropic","config":{}}})", anthropic_config(address)));
        EXPECT_EQ(json::to_string(answer), R"({"error":"Enter the API key first.","ok":false})");
    }
    EXPECT_EQ(service.requests().size(), 1u) << "nothing was sent to the other addresses";

    // A typed key always goes, to any address; nothing of the draft is saved.
    auto typed = test_draft(
        fmt::format(R"({{"id":"","config":{},"key":" sk-typed "}})", anthropic_config(other_host)));
    EXPECT_TRUE(typed["ok"].bool_value()) << json::to_string(typed);
    EXPECT_EQ(service.requests().back().header("x-api-key"), "sk-typed");
    EXPECT_EQ(engine->config.read()->providers.size(), 1u);
    EXPECT_FALSE(secrets_text().contains("sk-typed"));
}

// The draft test's rule holds for saves: a stored key never follows its provider to another scheme,
// host or port.
TEST_F(ProviderRoutes, ASaveToAnotherOriginNeedsTheKeyAgain)
{
    save("", anthropic_config("http://127.0.0.1:9/v1"), "sk-stored");
    auto post = [&](std::string const& config, std::string const& key = "") {
        auto request_ = request("POST", save_body("anthropic", config, key));
        return post_providers(engine, request_);
    };
    for (auto const& address : {"http://localhost:9/v1", "http://127.0.0.1:9@localhost:9/v1",
             "http://127.0.0.2", "http://127.0.0.1:10/v1", "http://127.0.0.1/v1", "https://127.0.0.1:9/v1",
             "http://localhost:9@127.0.0.1:9/v1", "127.0.0.1:9/v1"}) {
        SCOPED_TRACE(address);
        auto refused = post(anthropic_config(address));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(body_of(refused), R"({"error":"Enter the API key first."})");
        EXPECT_EQ(engine->config.read()->providers.at("anthropic").base_url, "http://127.0.0.1:9/v1");
    }
    EXPECT_TRUE(config_text().contains("http://127.0.0.1:9/v1")) << config_text();

    // The same origin under another path, or with its port or host written otherwise, keeps the
    // key; a typed key may go anywhere.
    EXPECT_EQ(post(anthropic_config("http://127.0.0.1:9/other")).status, 200);
    EXPECT_EQ(post(anthropic_config("HTTP://127.0.0.1:9/v1")).status, 200);
    EXPECT_EQ(post(anthropic_config("http://localhost:9/v1"), "sk-new").status, 200);
    EXPECT_EQ(engine->config.read()->providers.at("anthropic").base_url, "http://localhost:9/v1");
    EXPECT_TRUE(secrets_text().contains("anthropic_api_key = \"sk-new\"")) << secrets_text();

    // An Ollama server without a stored key moves freely.
    auto ollama
        = R"({"kind":"ollama","base_url":"http://127.0.0.1:9","locality":"local","service":"Ollama"})";
    ASSERT_EQ(save("", ollama), "ollama");
    auto moved = request("POST",
        save_body("ollama", R"({"kind":"ollama","base_url":"http://localhost:9","locality":"local"})"));
    EXPECT_EQ(post_providers(engine, moved).status, 200);
}

TEST_F(ProviderRoutes, ADraftOllamaServerNeedsNoKey)
{
    fakes::FakeHttpServer service;
    service.on("GET", "/api/tags").reply(200, R"({"models":[{"name":"llama3:8b"}]})");
    auto answer = test_draft(
        fmt::format(R"({{"config":{{"kind":"ollama","base_url":"{}","locality":"local"}}}})", service.url()));
    EXPECT_EQ(json::to_string(answer), R"({"models":["llama3:8b"],"ok":true})");
}

TEST_F(ProviderRoutes, OllamaLookupOfAProviderId)
{
    save("",
        R"({"kind":"ollama","base_url":"http://127.0.0.1:11434//","locality":"local","service":"Ollama"})");
    save("", anthropic_config("https://api.anthropic.com"), "k");
    EXPECT_EQ(models::ollama_provider(*engine, "ollama"), "http://127.0.0.1:11434");
    auto not_ollama = models::ollama_provider(*engine, "anthropic");
    ASSERT_FALSE(not_ollama);
    EXPECT_EQ(not_ollama.error().message(), "provider 'anthropic' is not an Ollama server");
    auto missing = models::ollama_provider(*engine, "nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no provider 'nobody'");
}

} // namespace
} // namespace qlm::api::test
