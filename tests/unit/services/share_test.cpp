#include "core/services/services.hpp"

#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace qlm::services {
namespace {

using test_support::TempDir;

config::ProviderConfig cloud(std::string base_url)
{
    config::ProviderConfig provider;
    provider.kind = config::ProviderKind::openai_compat;
    provider.base_url = std::move(base_url);
    provider.locality = config::Locality::cloud;
    provider.secret = "p_api_key";
    return provider;
}

// Sealing that a test can read: the key reversed. Opening fails for texts that were not sealed here.
KeySeal reversing_seal(int* sealed_count = nullptr)
{
    return KeySeal {
        .seal = [sealed_count](std::string_view key) -> Result<std::string> {
            if (sealed_count)
                ++*sealed_count;
            return "sealed:" + std::string(key.rbegin(), key.rend());
        },
        .open = [](std::string_view sealed) -> Result<std::string> {
            if (!sealed.starts_with("sealed:"))
                return fail("the key does not open this data (wrong password?)");
            auto key = sealed.substr(7);
            return std::string(key.rbegin(), key.rend());
        },
    };
}

TEST(ServiceAddress, HostOfABaseAddress)
{
    struct Case {
        char const* url;
        std::optional<std::string> host;
    };
    Case const cases[] = {
        {"https://API.Anthropic.com/v1", "api.anthropic.com"},
        {"http://127.0.0.1:8080/v1", "127.0.0.1"},
        {"example.com:9/x", "example.com"},
        {"http://[::1]:11434", "::1"},
        {"https://api.anthropic.com:443@evil.example/", std::nullopt},
        {"https://user@evil.example", std::nullopt},
        {"https:///v1", std::nullopt},
        {"", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(address_host(c.url), c.host);
    }
}

TEST(ServiceAddress, OnlyCloudServicesOnPublicHostsAreShared)
{
    struct Case {
        char const* name;
        std::string id;
        config::ProviderConfig provider;
        bool shared;
    };
    auto local_locality = cloud("https://api.example.com");
    local_locality.locality = config::Locality::local;
    auto ollama = cloud("https://ollama.example.com");
    ollama.kind = config::ProviderKind::ollama;
    Case const cases[] = {
        {"public", "openai", cloud("https://api.openai.com/v1"), true},
        {"172.32 is public", "x", cloud("http://172.32.0.1/v1"), true},
        {"local id", "local", cloud("https://api.openai.com"), false},
        {"starter id", "starter", cloud("https://api.openai.com"), false},
        {"another computer", "pc-abc", cloud("https://api.openai.com"), false},
        {"local locality", "x", local_locality, false},
        {"ollama", "x", ollama, false},
        {"localhost", "x", cloud("http://LocalHost:1234"), false},
        {"loopback", "x", cloud("http://127.0.0.1:1234"), false},
        {"ipv6 loopback", "x", cloud("http://[::1]:1234"), false},
        {"10.", "x", cloud("http://10.1.2.3"), false},
        {"192.168.", "x", cloud("http://192.168.1.9:80"), false},
        {"172.16", "x", cloud("http://172.16.0.1"), false},
        {"172.31", "x", cloud("http://172.31.255.1"), false},
        {".local", "x", cloud("http://box.local:8000"), false},
        {"no host", "x", cloud(""), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_public_address(c.id, c.provider), c.shared);
    }
}

TEST(ServiceSharing, PublicProvidersWithSealedKeysOnlyWhenChanged)
{
    TempDir dir;
    std::map<std::string, config::ProviderConfig> providers {
        {"openai", cloud("https://api.openai.com/v1")},
        {"home", cloud("http://192.168.1.2/v1")},
    };
    providers["keyless"] = cloud("https://free.example.com");
    providers["keyless"].secret.reset();
    std::map<std::string, std::string> secrets {{"p_api_key", "sk-1"}};
    int sealed = 0;

    auto changed = share_providers(dir.path(), providers, secrets, reversing_seal(&sealed), 1000);
    ASSERT_TRUE(changed) << changed.error().full_text();
    EXPECT_TRUE(*changed);
    auto file = load_services(dir.path());
    ASSERT_EQ(file.services.size(), 2u);
    EXPECT_EQ(file.services["openai"].key_sealed, "sealed:1-ks");
    EXPECT_EQ(file.services["openai"].changed, 1000);
    EXPECT_EQ(file.services["openai"].config, providers["openai"]);
    EXPECT_FALSE(file.services["keyless"].key_sealed);
    EXPECT_EQ(sealed, 1);

    // Nothing new: nothing sealed, nothing written.
    changed = share_providers(dir.path(), providers, secrets, reversing_seal(&sealed), 2000);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    EXPECT_EQ(load_services(dir.path()).services["openai"].changed, 1000);

    // A new key, and settings changed elsewhere, are both brought up to date.
    secrets["p_api_key"] = "sk-2";
    providers["keyless"].models = {"m"};
    changed = share_providers(dir.path(), providers, secrets, reversing_seal(&sealed), 3000);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    file = load_services(dir.path());
    EXPECT_EQ(file.services["openai"].key_sealed, "sealed:2-ks");
    EXPECT_EQ(file.services["keyless"].changed, 3000);
    EXPECT_EQ(file.services["keyless"].config->models, std::vector<std::string> {"m"});
}

TEST(ServiceSharing, ASealedKeyThatDoesNotOpenCountsAsChanged)
{
    TempDir dir;
    File file;
    file.services["openai"] = Entry {.changed = 5,
        .removed = false,
        .config = cloud("https://api.openai.com"),
        .key_sealed = "sealed under another key"};
    ASSERT_TRUE(save_services(file, dir.path()));
    auto changed = share_providers(dir.path(), {{"openai", cloud("https://api.openai.com")}},
        {{"p_api_key", "sk"}}, reversing_seal(), 9);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(load_services(dir.path()).services["openai"].key_sealed, "sealed:ks");
}

TEST(ServiceSharing, ASealingFailureWritesNothing)
{
    TempDir dir;
    KeySeal failing = reversing_seal();
    failing.seal = [](std::string_view) -> Result<std::string> { return fail("could not seal"); };
    auto changed = share_providers(
        dir.path(), {{"openai", cloud("https://api.openai.com")}}, {{"p_api_key", "sk"}}, failing, 9);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "could not seal");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / SERVICES_FILE_NAME));
}

TEST(ServiceRemoval, MarksTheEntryOnce)
{
    TempDir dir;
    File file;
    file.services["openai"] = Entry {
        .changed = 5, .removed = false, .config = cloud("https://api.openai.com"), .key_sealed = "k"};
    ASSERT_TRUE(save_services(file, dir.path()));

    auto removed = remove_service(dir.path(), "openai", 77);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(load_services(dir.path()).services["openai"],
        (Entry {.changed = 77, .removed = true, .config = std::nullopt, .key_sealed = std::nullopt}));

    removed = remove_service(dir.path(), "openai", 88);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << "already removed";
    removed = remove_service(dir.path(), "nobody", 88);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(load_services(dir.path()).services["openai"].changed, 77);
}

TEST(ServiceRemoval, ConcurrentRemovalsAllLand)
{
    TempDir dir;
    File file;
    for (int i = 0; i < 8; ++i)
        file.services[fmt::format("p{}", i)]
            = Entry {.changed = 1, .removed = false, .config = std::nullopt, .key_sealed = std::nullopt};
    ASSERT_TRUE(save_services(file, dir.path()));
    {
        std::vector<std::jthread> removers;
        for (int i = 0; i < 8; ++i)
            removers.emplace_back(
                [&, i] { EXPECT_TRUE(remove_service(dir.path(), fmt::format("p{}", i), 2)); });
    }
    for (auto const& [id, entry] : load_services(dir.path()).services)
        EXPECT_TRUE(entry.removed) << id;
}

TEST(ServiceFile, UnreadableCountsAsEmpty)
{
    TempDir dir;
    test_support::put(dir.path() / SERVICES_FILE_NAME, "{not json");
    EXPECT_TRUE(load_services(dir.path()).services.empty());
}

} // namespace
} // namespace qlm::services
