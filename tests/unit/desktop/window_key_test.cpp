/*
 * Checks that the window's access key is created on first use, stored among the account's secrets
 * and reused, and how it is put into the main window's address.
 */
#include "desktop/window_key.hpp"

#include "core/config/secrets.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::desktop {
namespace {

using test_support::TempDir;

TEST(DesktopWindowKey, IsMadeOnceAndKeptWithTheOtherSecrets)
{
    TempDir account;
    // The desktop key is present but empty, which must count as missing: the first call fills it
    // in, the second returns the same key, and the other secret survives the rewrite.
    QLM_MUST(config::save_secrets({{"anthropic_api_key", "k"}, {"api_key_desktop", ""}}, account.path()));
    auto const first = QLM_MUST(window_access_key(account.path()));
    EXPECT_EQ(first.size(), 68U);
    EXPECT_EQ(QLM_MUST(window_access_key(account.path())), first);
    auto const secrets = QLM_MUST(config::load_secrets(account.path()));
    EXPECT_EQ(secrets, (config::Secrets {{"anthropic_api_key", "k"}, {"api_key_desktop", first}}));
}

TEST(DesktopWindowKey, AnUnreadableSecretsFileIsLeftAlone)
{
    TempDir account;
    test_support::put(account.path() / "secrets.toml", "[not]\nflat = \"x\"\n");
    // Failing matters here: making a new key would mean overwriting a file whose contents could
    // not be read.
    EXPECT_FALSE(window_access_key(account.path()));
    EXPECT_EQ(test_support::get(account.path() / "secrets.toml"), "[not]\nflat = \"x\"\n");
}

TEST(DesktopWindowKey, MainWindowAddress)
{
    struct Case {
        char const* key;
        char const* address;
    };
    // An empty key leaves out the whole query. Otherwise each reserved byte is escaped: é is two
    // bytes in UTF-8 and becomes %C3%A9, while ~ . - stay as they are.
    Case const cases[] = {
        {"", "http://127.0.0.1:7788/"},
        {"qlm_0123abcd", "http://127.0.0.1:7788/?key=qlm_0123abcd"},
        {"a b&c=d/é~.-", "http://127.0.0.1:7788/?key=a%20b%26c%3Dd%2F%C3%A9~.-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(main_window_address(7788, c.key), c.address);
    }
}

} // namespace
} // namespace qlm::desktop
