// Model services through the running node: keys that land in secrets.toml only, tests against
// fake services, the model list, the default models and the node overview, and removal.

#include "core/json/json.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace providers_test {

namespace {

using qlm::fakes::FakeHttpServer;
using qlm::test_support::read_file;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::write_guest_config;

namespace json = qlm::json;

constexpr char ANTHROPIC_KEY[] = "sk-ant-integration-1";
constexpr char OPENAI_KEY[] = "sk-oai-integration-2";

class ProvidersThroughTheNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        anthropic.on("GET", "/v1/models?limit=100")
            .reply(200, R"({"data":[{"id":"claude-fake-1","display_name":"Claude Fake"}]})");
        openai.on("GET", "/v1/models").reply(200, R"({"data":[{"id":"gpt-fake"},{"id":"gpt-fake-mini"}]})");
        write_guest_config(root(), 0);
        node.emplace(root());
        ASSERT_TRUE(node->wait_listening()) << node->log();
    }

    std::filesystem::path root() const { return dir.path() / "data"; }
    std::filesystem::path account() const { return root() / "accounts" / "guest"; }

    json::Value call(std::string method, std::string_view path, std::string body = {}) const
    {
        qlm::http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        auto answer = node->request(std::move(method), path, std::move(headers), std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        for (auto const* key : {ANTHROPIC_KEY, OPENAI_KEY})
            EXPECT_FALSE(answer.body.contains(key)) << path << " showed a key";
        auto parsed = json::parse(answer.body);
        EXPECT_TRUE(parsed) << answer.body;
        return parsed ? *parsed : json::Value();
    }

    TempDir dir;
    FakeHttpServer anthropic;
    FakeHttpServer openai;
    std::optional<RunningNode> node;
};

TEST_F(ProvidersThroughTheNode, AddTestListChooseAndRemove)
{
    auto saved_anthropic = call("POST", "/api/providers",
        fmt::format(R"({{"id":"","config":{{"kind":"anthropic","base_url":"{}","locality":"cloud",)"
                    R"("service":"Anthropic"}},"key":"{}"}})",
            anthropic.url(), ANTHROPIC_KEY));
    EXPECT_EQ(saved_anthropic["id"].string(), "anthropic");
    auto saved_openai = call("POST", "/api/providers",
        fmt::format(R"({{"id":"","config":{{"kind":"openai_compat","base_url":"{}","locality":"cloud",)"
                    R"("service":"OpenAI"}},"key":"{}"}})",
            openai.url("/v1"), OPENAI_KEY));
    EXPECT_EQ(saved_openai["id"].string(), "openai");

    // The keys are in secrets.toml under the providers' secret names, and nowhere in config.toml.
    auto const secrets = read_file(account() / "secrets.toml");
    auto const config = read_file(account() / "config.toml");
    EXPECT_TRUE(secrets.contains(fmt::format("anthropic_api_key = \"{}\"", ANTHROPIC_KEY))) << secrets;
    EXPECT_TRUE(secrets.contains(fmt::format("openai_api_key = \"{}\"", OPENAI_KEY))) << secrets;
    for (auto const* key : {ANTHROPIC_KEY, OPENAI_KEY})
        EXPECT_FALSE(config.contains(key)) << config;
    EXPECT_TRUE(config.contains("secret = \"anthropic_api_key\"")) << config;

    // Each saved provider tested against its fake service, with its own key.
    EXPECT_EQ(json::to_string(call("POST", "/api/providers/anthropic/test")),
        R"({"models":["Claude Fake"],"ok":true})");
    EXPECT_EQ(json::to_string(call("POST", "/api/providers/openai/test")),
        R"({"models":["gpt-fake","gpt-fake-mini"],"ok":true})");
    EXPECT_EQ(anthropic.requests().back().header("x-api-key"), ANTHROPIC_KEY);
    EXPECT_EQ(openai.requests().back().header("authorization"), fmt::format("Bearer {}", OPENAI_KEY));

    // A draft on the same host reuses the stored key; one on another host must bring its own.
    auto same_host = call("POST", "/api/providers/test",
        fmt::format(
            R"({{"id":"openai","config":{{"kind":"openai_compat","base_url":"{}","locality":"cloud"}}}})",
            openai.url("/v1")));
    EXPECT_TRUE(same_host["ok"].bool_value()) << json::to_string(same_host);
    auto other_host = call("POST", "/api/providers/test",
        fmt::format(
            R"({{"id":"openai","config":{{"kind":"openai_compat","base_url":"http://localhost:{}/v1",)"
            R"("locality":"cloud"}}}})",
            openai.port()));
    EXPECT_EQ(other_host["error"].string(), "Enter the API key first.");

    // Every provider's models, each marked with what it can take.
    auto models = call("GET", "/api/models");
    ASSERT_TRUE(models.is_array()) << json::to_string(models);
    std::vector<std::string> keys;
    for (auto const& entry : models.array()) {
        keys.emplace_back(entry["key"].string());
        EXPECT_TRUE(entry.find("tools") && entry.find("vision")) << json::to_string(entry);
    }
    for (auto const* key : {"anthropic/claude-fake-1", "openai/gpt-fake", "openai/gpt-fake-mini"})
        EXPECT_NE(std::ranges::find(keys, key), keys.end()) << key << " in " << json::to_string(models);
    EXPECT_EQ(json::to_string(call("GET", "/api/models/elsewhere")), "[]")
        << "this computer is not signed in";

    // The default models, set and read back, and seen by the node overview.
    EXPECT_EQ(json::to_string(
                  call("POST", "/api/defaults", R"({"all":["openai/gpt-fake","anthropic/claude-fake-1"]})")),
        R"({"ok":true})");
    auto defaults = call("GET", "/api/defaults");
    EXPECT_EQ(json::to_string(defaults["all"]), R"(["openai/gpt-fake","anthropic/claude-fake-1"])");
    EXPECT_EQ(json::to_string(defaults["in_use"]), R"(["openai/gpt-fake","anthropic/claude-fake-1"])");
    EXPECT_EQ(defaults["me"].string(), "node-test");
    auto overview = call("GET", "/api/node");
    EXPECT_EQ(overview["default_model"].string(), "openai/gpt-fake");
    EXPECT_EQ(overview["port"].u64(), node->port());
    ASSERT_EQ(overview["providers"].array().size(), 2u);
    EXPECT_EQ(overview["providers"].array()[0]["needs_secret"].string(), "anthropic_api_key");

    // Removing the first choice's provider: the overview falls to the next choice and says why.
    EXPECT_EQ(json::to_string(call("DELETE", "/api/providers/openai")), R"({"ok":true})");
    overview = call("GET", "/api/node");
    EXPECT_EQ(overview["default_model"].string(), "anthropic/claude-fake-1");
    EXPECT_EQ(json::to_string(overview["default_skipped"]),
        R"([{"choice":"openai/gpt-fake","why":"its service is not set up on this device"}])");
    ASSERT_EQ(overview["providers"].array().size(), 1u);
    auto const remaining = call("GET", "/api/models");
    for (auto const& entry : remaining.array())
        EXPECT_NE(entry["provider"].string(), "openai");
    EXPECT_TRUE(read_file(account() / "secrets.toml").contains(OPENAI_KEY)) << "the key stays stored";
    EXPECT_FALSE(read_file(account() / "config.toml").contains("[providers.openai]"));
}

TEST_F(ProvidersThroughTheNode, RefusalsComeBeforeAnythingIsSaved)
{
    auto answer = node->request(
        "POST", "/api/defaults", {{"content-type", "application/json"}}, R"({"all":["no slash"]})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"no slash is not a model this app knows"})");
    EXPECT_FALSE(std::filesystem::exists(account() / "defaults.json"));

    answer = node->request("POST", "/api/providers", {{"content-type", "application/json"}}, R"({"id":""})");
    EXPECT_EQ(answer.status, 422) << answer.body;
}

} // namespace

} // namespace providers_test
