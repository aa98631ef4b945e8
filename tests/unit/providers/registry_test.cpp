/*
 * Checks how settings become providers and how their models are listed, using a local fake HTTP
 * server in place of the real services. Config and secrets are either written as TOML into a
 * temporary directory and loaded from there, or filled in directly as structs. build_registry
 * turns them into a map from id to provider, which list_all_models then queries under a time
 * limit. The last test installs a process-wide log, which stays in place afterwards.
 */
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/providers/registry.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/providers/events.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qlm::providers {
namespace {

using test_support::put;
using test_support::TempDir;

struct Settings {
    config::AppConfig config;
    config::Secrets secrets;
};

// Writes both files into a fresh account directory and reads them back through the real loaders. A
// function that returns a value cannot use ASSERT, so a failed load is recorded by EXPECT and
// replaced by default settings.
Settings load(TempDir const& dir, std::string const& config_text, std::string const& secrets_text)
{
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    std::filesystem::create_directories(paths.account_dir);
    put(paths.account_dir / "config.toml", config_text);
    put(paths.account_dir / "secrets.toml", secrets_text);
    auto config = config::load_app_config(paths);
    EXPECT_TRUE(config.has_value()) << config.error().full_text();
    auto secrets = config::load_secrets(paths.account_dir);
    EXPECT_TRUE(secrets.has_value()) << secrets.error().full_text();
    return {config.value_or(config::AppConfig {}), secrets.value_or(config::Secrets {})};
}

std::string provider_toml(
    std::string const& id, std::string const& kind, std::string const& url, std::string const& extra)
{
    // The extra text lands inside the provider's own table and is pasted in raw. It has to end
    // with a line feed, or the next table header would join its last line.
    return fmt::format(
        "[providers.{}]\nkind = \"{}\"\nbase_url = \"{}\"\nlocality = \"cloud\"\n{}", id, kind, url, extra);
}

TEST(Registry, BuiltFromTheSettingsFiles)
{
    TempDir dir;
    fakes::FakeHttpServer server;
    server.on("GET", "/v1/models").reply(200, R"({"data":[{"id":"m2"},{"id":"m1"}]})");
    server.on("GET", "/api/tags")
        .reply(200, R"({"models":[{"name":"llama3:8b","size":42},{"name":"qwen"}]})");
    server.on("GET", "/bad/models").reply(500, "down");
    // The ids Zed and zed differ only in case and must remain two providers. The others cover a
    // disabled entry, secrets that are absent from the file, and two addresses under /bad that
    // answer 500.
    std::string config_text = "[node]\nid = \"n1\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
        + provider_toml("Zed", "openai_compat", server.url("/v1"), "secret = \"zed_key\"\n")
        + provider_toml("zed", "openai_compat", server.url("/v1"), "models = [\"b\", \"a\"]\n")
        + provider_toml("claude", "anthropic", server.url(), "secret = \"missing\"\n")
        + provider_toml("off", "anthropic", server.url(), "enabled = false\n")
        + provider_toml("ollama", "ollama", server.url(), "secret = \"ollama_key\"\n")
        + provider_toml("ollama2", "ollama", server.url(), "secret = \"not_stored\"\n")
        + provider_toml("broken", "openai_compat", server.url("/bad"), "")
        + provider_toml("local", "openai_compat", server.url("/bad"), "");
    auto settings = load(dir, config_text, "zed_key = \"sk-zed\"\nollama_key = \"\"\n");

    auto registry = build_registry(settings.config, settings.secrets);
    std::vector<std::string> ids;
    for (auto const& [id, provider] : registry)
        ids.push_back(id);
    // The ids come in byte order, so uppercase Zed is first. Left out are off, which is disabled,
    // and claude and ollama2, whose named secrets are not in the secrets file. A provider that
    // names no secret, such as broken, is still built.
    EXPECT_EQ(ids, (std::vector<std::string> {"Zed", "broken", "local", "ollama", "zed"}));
    ASSERT_NE(find(registry, "ollama"), nullptr);
    EXPECT_EQ(find(registry, "ollama")->id(), "ollama");
    EXPECT_EQ(find(registry, "claude"), nullptr);

    auto models = list_all_models(registry, std::chrono::seconds(20));
    std::vector<std::string> keys;
    for (auto const& model : models)
        keys.push_back(model.key);
    // Models found by asking a service are sorted: m2 and m1 arrive in that order and come out as
    // m1, m2. A list given in the config keeps its order, so zed yields b before a. The providers
    // broken and local add nothing, and their failure does not spoil the listing.
    EXPECT_EQ(keys,
        (std::vector<std::string> {"Zed/m1", "Zed/m2", "ollama/llama3:8b", "ollama/qwen", "zed/b", "zed/a"}));
    // Index 2 is llama3:8b, for which the service reported 42 bytes; index 3 is qwen, which came
    // without a size and must stay unset instead of becoming 0.
    EXPECT_EQ(models[2].size_bytes, 42U);
    EXPECT_EQ(models[3].size_bytes, std::nullopt);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The config holds only the name zed_key; the value is looked up in the secrets and sent as a
    // bearer token.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-zed");

    // The built-in local provider takes the place of a configured one of that id.
    auto with_local = build_registry(
        settings.config, settings.secrets, [&](http::SharedHttp const& http) -> SharedProvider {
            EXPECT_NE(http, nullptr);
            // Built from zed's settings, which list two models, while the configured local points
            // at an address that answers 500. A listing of two therefore shows that the
            // replacement won.
            return build_provider("local", settings.config.providers.at("zed"), std::nullopt);
        });
    auto local_models = with_local.at("local")->list_models();
    ASSERT_TRUE(local_models.has_value());
    EXPECT_EQ(local_models->size(), 2U);
}

TEST(Registry, ListingSkipsAProviderThatDoesNotAnswerInTime)
{
    fakes::FakeHttpServer server;
    server.on("GET", "/hang/models").never_answer();
    server.on("GET", "/ok/models").reply(200, R"({"data":[{"id":"m"}]})");
    ProviderRegistry registry;
    config::ProviderConfig config;
    config.kind = config::ProviderKind::openai_compat;
    config.base_url = server.url("/hang");
    // The hanging provider has the lower id, so a listing that gave up at the first timeout would
    // lose b-ok as well.
    registry.emplace("a-hang", build_provider("a-hang", config, std::nullopt));
    config.base_url = server.url("/ok");
    registry.emplace("b-ok", build_provider("b-ok", config, std::nullopt));
    auto models = list_all_models(registry, std::chrono::milliseconds(300));
    ASSERT_EQ(models.size(), 1U);
    EXPECT_EQ(models[0].key, "b-ok/m");
}

TEST(Registry, ProviderTestsAskTheService)
{
    fakes::FakeHttpServer server;
    server.on("GET", "/v1/models").reply(401, "unauthorized key");
    config::ProviderConfig config;
    config.kind = config::ProviderKind::anthropic;
    config.base_url = server.url();
    // A configured list would be enough to name the models, but test() still has to contact the
    // service. The 401 must come back with its status and body in the text and with the Http kind.
    config.models = {"claude-a"};
    auto tested = build_provider("claude", config, "sk")->test();
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().full_text(), "401 unauthorized key");
    EXPECT_TRUE(tested.error().is(ErrorKind::Http));
}

TEST(Registry, LogsAProviderWhoseKeyIsNotStored)
{
    TempDir dir;
    auto log_path = dir.path() / "test.log";
    auto file = fs::File::open_append(log_path);
    ASSERT_TRUE(file.has_value());
    // The process-wide log can be installed once; this test is the only one here that does.
    ASSERT_TRUE(log::install(QLM_MUST(log::Filter::parse("info")), std::move(*file)));
    config::AppConfig config;
    config::ProviderConfig provider;
    provider.kind = config::ProviderKind::ollama;
    provider.base_url = "http://127.0.0.1:11434";
    provider.secret = "ollama_key";
    config.providers.emplace("ollama", provider);
    // The secrets are empty, so the named key cannot be found and the only provider is dropped.
    // This is reported in the log and not as an error.
    EXPECT_TRUE(build_registry(config, {}).empty());
    EXPECT_NE(
        test_support::get(log_path).find(
            "zk_core::providers: provider ollama: no key stored yet; its models stay out of the picker until "
            "one is added"),
        std::string::npos)
        << test_support::get(log_path);
}

} // namespace
} // namespace qlm::providers
