/*
 * Checks account_summary in both of its forms: built from a config, a set of secrets and data
 * paths, or from a running engine. A summary brings together the settings, files under a temporary
 * folder and a status shared by the whole process. That status outlives a test, so the fixture
 * resets it in TearDown, while each test gets a folder of its own. A token among the secrets
 * decides between signed in and signed out, and with it whether the accounts in the index are
 * listed.
 */
#include "core/account/account.hpp"

#include "core/codec/codec.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::account {
namespace {

using qlm::test_support::TempDir;

// The account folder lies under the root the tests write the account index to, so one temporary
// folder holds both.
config::DataPaths paths_in(TempDir const& dir)
{
    return config::DataPaths {dir.path() / "accounts" / "guest", dir.path()};
}

config::AppConfig node_config()
{
    config::AppConfig config;
    config.node = {"n-1", "Desk"};
    return config;
}

std::string json_of(AccountSummary const& summary)
{
    std::string out;
    codec::append_json(out, summary);
    return out;
}

// The process-wide status starts clean for each test and is left clean.
class AccountSummaryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        set_link_error(std::nullopt);
        set_signed_out_elsewhere(false);
        set_approval_pending(false);
    }
    TempDir dir;
};

TEST_F(AccountSummaryTest, AFreshComputerIsSignedOutWithItsOwnName)
{
    // Comparing the whole text pins the key order too, and that an absent name or email is written
    // as null, not as an empty string.
    EXPECT_EQ(json_of(account_summary(node_config(), {}, paths_in(dir))),
        "{\"signed_in\":false,\"name\":null,\"email\":null,\"share_chats\":false,\"report_errors\":false,"
        "\"service_url\":\"https://account.tarnwick.com/account/\",\"backup\":false,\"last_backup\":null,"
        "\"linked\":false,\"pending\":false,\"node_id\":\"n-1\",\"node_name\":\"Desk\","
        "\"signed_out_elsewhere\":false,\"link_error\":null,\"accounts_here\":[]}");
}

TEST_F(AccountSummaryTest, SignedOutListsTheAccountsWithAnEmailNewestFirst)
{
    // a2 has the latest time but no email, so it is left out: four entries give three. Old and Tie
    // share a time and keep the order they have in the index.
    config::write_account_index(dir.path(),
        {
            {"a1", "old@example.org", "Old", "a1", "2026-01-01T00:00:00Z"},
            {"a2", "", "No mail", "a2", "2026-12-01T00:00:00Z"},
            {"a3", "new@example.org", "New", "a3", "2026-06-01T00:00:00Z"},
            {"a4", "tie@example.org", "Tie", "a4", "2026-01-01T00:00:00Z"},
        });
    auto config = node_config();
    config.account.pending = true;
    auto summary = account_summary(config, {}, paths_in(dir));
    EXPECT_FALSE(summary.signed_in);
    // Waiting for approval means nothing while nobody is signed in.
    EXPECT_FALSE(summary.pending);
    std::vector<AccountHere> const expected {
        {"New", "new@example.org", "2026-06-01T00:00:00Z"},
        {"Old", "old@example.org", "2026-01-01T00:00:00Z"},
        {"Tie", "tie@example.org", "2026-01-01T00:00:00Z"},
    };
    EXPECT_EQ(summary.accounts_here, expected);
}

TEST_F(AccountSummaryTest, SignedInShowsTheAccountSettingsAndNoOtherAccounts)
{
    // The index calls this account Me while the settings say Ada: the summary takes the name from
    // the settings, and lists nothing from the index once a token is present.
    config::write_account_index(
        dir.path(), {{"a1", "me@example.org", "Me", "guest", "2026-01-01T00:00:00Z"}});
    auto config = node_config();
    config.account.name = "Ada";
    config.account.email = "ada@example.org";
    config.account.share_chats = true;
    config.account.backup = true;
    config.account.last_backup = "2026-12-16T10:00:00Z";
    config.account.wrapped_key = "sealed";
    config.account.pending = true;
    auto summary = account_summary(config, {{"account_token", "t"}, {"openai", "k"}}, paths_in(dir));
    EXPECT_TRUE(summary.signed_in);
    EXPECT_EQ(summary.name, "Ada");
    EXPECT_EQ(summary.email, "ada@example.org");
    EXPECT_TRUE(summary.share_chats);
    EXPECT_TRUE(summary.backup);
    EXPECT_EQ(summary.last_backup, "2026-12-16T10:00:00Z");
    EXPECT_TRUE(summary.linked);
    EXPECT_TRUE(summary.pending);
    EXPECT_TRUE(summary.accounts_here.empty());
}

TEST_F(AccountSummaryTest, CarriesWhatTheServiceToldThisProcess)
{
    set_signed_out_elsewhere(true);
    set_link_error("the account service refused this computer");
    auto summary = account_summary(node_config(), {}, paths_in(dir));
    EXPECT_TRUE(summary.signed_out_elsewhere);
    EXPECT_EQ(summary.link_error, "the account service refused this computer");

    // Clearing the error shows in the very next summary, so it is not kept from the call before.
    set_link_error(std::nullopt);
    EXPECT_EQ(account_summary(node_config(), {}, paths_in(dir)).link_error, std::nullopt);
}

TEST_F(AccountSummaryTest, AnUnreadableIndexListsNoAccounts)
{
    std::filesystem::create_directories(dir.path() / "accounts");
    test_support::put(dir.path() / "accounts" / "index.json", "{not json");
    // A file that does not parse gives an empty list, not a failure of the whole summary.
    EXPECT_TRUE(account_summary(node_config(), {}, paths_in(dir)).accounts_here.empty());
}

TEST_F(AccountSummaryTest, AnEngineReadsItsSecretsAfresh)
{
    auto paths = paths_in(dir);
    std::filesystem::create_directories(paths.account_dir / "agents");
    test_support::put(paths.account_dir / "config.toml", "[node]\nid = \"node-1\"\nname = \"Desk\"\n");
    auto engine = QLM_MUST(engine::create(paths));
    EXPECT_FALSE(account_summary(*engine).signed_in);
    // The token is written after the engine was created, so the next summary can only be signed in
    // if the secrets are read from disk again.
    QLM_MUST(config::update_secrets(paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets[ACCOUNT_TOKEN_SECRET] = "t";
        return {};
    }));
    auto summary = account_summary(*engine);
    EXPECT_TRUE(summary.signed_in);
    EXPECT_EQ(summary.node_id, "node-1");
    EXPECT_EQ(summary.node_name, "Desk");

    // Secrets that no longer parse count as no token: the same engine goes back to signed out.
    test_support::put(config::secrets_path(paths.account_dir), "not = [toml");
    EXPECT_FALSE(account_summary(*engine).signed_in);
}

} // namespace
} // namespace qlm::account
