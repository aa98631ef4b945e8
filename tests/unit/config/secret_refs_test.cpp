#include "core/config/secret_refs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::config {
namespace {

TEST(SecretRefs, TheNodesOwnCredentialsAreNamedInOnePlace)
{
    struct Case {
        std::string_view name;
        bool own;
    };
    Case const cases[] = {
        {"account_token", true},
        {"wrap_key", true},
        {"backup_key", true},
        {"sync_team_key", true},
        {"people_private_key", true},
        {"phone_webhook_key", true},
        {"api_key_desktop", true},
        {"api_key_", true},
        {"api_key_account", true},
        {"media_cloud_image_key", false},
        {"openai_api_key", false},
        {"account_token2", false},
        {"Account_token", false},
        {"api_key", false},
        {"", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_node_credential(c.name), c.own) << c.name;
}

TEST(SecretRefs, AReferenceGivesItsEntryButNeverTheNodesOwnCredentials)
{
    Secrets const secrets = {
        {"account_token", "acct"},
        {"wrap_key", "wrap"},
        {"backup_key", "back"},
        {"sync_team_key", "team"},
        {"people_private_key", "people"},
        {"phone_webhook_key", "hook"},
        {"api_key_desktop", "desk"},
        {"media_cloud_image_key", "img"},
        {"empty", ""},
        {"", "nameless"},
    };
    struct Case {
        std::string_view value;
        std::string expected;
    };
    Case const cases[] = {
        {"secret:media_cloud_image_key", "img"},
        {"secret:empty", ""},
        {"secret:missing", ""},
        {"secret:", "nameless"},
        {"secret:account_token", ""},
        {"secret:wrap_key", ""},
        {"secret:backup_key", ""},
        {"secret:sync_team_key", ""},
        {"secret:people_private_key", ""},
        {"secret:phone_webhook_key", ""},
        {"secret:api_key_desktop", ""},
        {"account_token", "account_token"},
        {"plain key", "plain key"},
        {"Secret:media_cloud_image_key", "Secret:media_cloud_image_key"},
        {"secret", "secret"},
        {"", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve_secret_ref(secrets, c.value), c.expected) << c.value;
}

} // namespace
} // namespace qlm::config
