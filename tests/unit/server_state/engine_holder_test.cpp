#include "server/state/engine_holder.hpp"

#include "core/json/json.hpp"
#include "server/state/sign_in.hpp"

#include "core/config/accounts.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"

#include "tests/support/data_dir.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qlm::api {
namespace {

using test_support::TempDir;
namespace stdfs = std::filesystem;

class EngineHolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_first = QLM_MUST(engine::create(test_support::data_paths_at(m_dir.path() / "data")));
        engine::set_port(*m_first, 7790);
        m_holder = std::make_shared<EngineHolder>(
            m_first, [this](engine::SharedEngine const& engine, std::uint16_t port) {
                m_started.push_back({engine, port});
            });
    }

    stdfs::path root() const { return m_dir.path() / "data"; }

    TempDir m_dir;
    engine::SharedEngine m_first;
    SharedHolder m_holder;
    std::vector<std::pair<engine::SharedEngine, std::uint16_t>> m_started;
};

TEST_F(EngineHolderTest, SwitchBuildsTheNewEngineRetiresTheOldAndKeepsThePort)
{
    EXPECT_EQ(current_state(*m_holder), m_first);
    auto fresh = QLM_MUST(switch_to_account(*m_holder, "abc"));

    EXPECT_EQ(current_state(*m_holder), fresh);
    EXPECT_EQ(fresh->paths.account_dir, root() / "accounts" / "abc");
    EXPECT_EQ(fresh->paths.data_root, root());
    EXPECT_TRUE(stdfs::is_directory(root() / "accounts" / "abc" / "agents"));
    EXPECT_EQ(test_support::get(root() / "accounts" / "current"), "abc");
    EXPECT_TRUE(engine::is_retired(*m_first));
    EXPECT_FALSE(engine::is_retired(*fresh));
    EXPECT_EQ(engine::port(*fresh), 7790);
    ASSERT_EQ(m_started.size(), 1u);
    EXPECT_EQ(m_started[0].first, fresh);
    EXPECT_EQ(m_started[0].second, 7790);

    // A switch to the folder already current is carried out like any other.
    auto again = QLM_MUST(switch_to_account(*m_holder, "abc"));
    EXPECT_NE(again, fresh);
    EXPECT_TRUE(engine::is_retired(*fresh));
}

TEST_F(EngineHolderTest, SwitchCarriesTheWindowKeyOver)
{
    QLM_MUST(config::update_secrets(m_first->paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets["api_key_desktop"] = "window-key-1";
        secrets["account_token"] = "tok-of-the-first";
        return {};
    }));
    auto fresh = QLM_MUST(switch_to_account(*m_holder, "abc"));
    auto const secrets = QLM_MUST(config::load_secrets(fresh->paths.account_dir));
    EXPECT_EQ(secrets.at("api_key_desktop"), "window-key-1");
    EXPECT_FALSE(secrets.contains("account_token"));

    // The key the new folder already had gives way to the window's.
    stdfs::create_directories(root() / "accounts" / "other");
    QLM_MUST(config::update_secrets(root() / "accounts" / "other", [](config::Secrets& stored) -> Result<> {
        stored["api_key_desktop"] = "older";
        return {};
    }));
    auto other = QLM_MUST(switch_to_account(*m_holder, "other"));
    EXPECT_EQ(QLM_MUST(config::load_secrets(other->paths.account_dir)).at("api_key_desktop"), "window-key-1");
}

TEST_F(EngineHolderTest, FailedSwitchChangesNothing)
{
    for (std::string const& name : std::vector<std::string> {"a.b", "a/b", "", std::string(65, 'x')}) {
        SCOPED_TRACE(name);
        auto switched = switch_to_account(*m_holder, name);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().message(), "bad account folder name");
    }
    // accounts/current that cannot be replaced.
    stdfs::remove(root() / "accounts" / "current");
    stdfs::create_directories(root() / "accounts" / "current" / "inside");
    EXPECT_FALSE(switch_to_account(*m_holder, "abc"));

    EXPECT_EQ(current_state(*m_holder), m_first);
    EXPECT_FALSE(engine::is_retired(*m_first));
    EXPECT_TRUE(m_started.empty());
}

TEST_F(EngineHolderTest, ARequestKeepsTheEngineItTook)
{
    auto taken = current_state(*m_holder);
    QLM_MUST(switch_to_account(*m_holder, "other"));
    EXPECT_EQ(taken, m_first);
    EXPECT_EQ(taken->paths.account_dir, root() / "accounts" / "guest");
}

TEST_F(EngineHolderTest, SwitchesOneAtATimeSoCurrentNamesTheEngineServed)
{
    for (int round = 0; round < 5; ++round) {
        std::thread first([&] { QLM_MUST(switch_to_account(*m_holder, "a")); });
        std::thread second([&] { QLM_MUST(switch_to_account(*m_holder, "b")); });
        first.join();
        second.join();
        EXPECT_EQ(test_support::get(root() / "accounts" / "current"),
            current_state(*m_holder)->paths.account_dir.filename().string());
    }
    EXPECT_EQ(m_started.size(), 10u);
}

json::Value parse(std::string_view text)
{
    return QLM_MUST(json::parse(text));
}

TEST_F(EngineHolderTest, SignInSwitchesOnlyForAUsableAccountId)
{
    std::vector<std::string> registered;
    RegisterAccount const record = [&](config::DataPaths const&, std::string_view id, std::string_view email,
                                       std::string_view name) -> std::optional<std::string> {
        registered.push_back(std::string(id) + "|" + std::string(email) + "|" + std::string(name));
        if (id == "current")
            return std::nullopt;
        return std::string("acc-") + std::string(id);
    };
    for (auto const* answer : {R"({"account":{"id":""}})", R"({"account":{"id":5}})", R"({"account":{}})",
             R"({"ok":true})", R"([1])", R"({"account":{"id":"current"}})"}) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(QLM_MUST(remember_sign_in(*m_holder, m_first, parse(answer), record)), m_first);
    }
    EXPECT_EQ(current_state(*m_holder), m_first);
    EXPECT_TRUE(m_started.empty());

    auto fresh = QLM_MUST(remember_sign_in(
        *m_holder, m_first, parse(R"({"account":{"id":"7","email":"a@b.c","name":3}})"), record));
    EXPECT_EQ(fresh->paths.account_dir, root() / "accounts" / "acc-7");
    EXPECT_EQ(current_state(*m_holder), fresh);
    EXPECT_EQ(registered.back(), "7|a@b.c|");
}

TEST_F(EngineHolderTest, SignOutGoesToTheGuestFolder)
{
    auto no_name = finish_sign_out(*m_holder, m_first,
        [](config::DataPaths const&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(no_name.status, 200);
    EXPECT_EQ(no_name.body, R"({"ok":true})");
    EXPECT_EQ(current_state(*m_holder), m_first);

    auto bad = finish_sign_out(*m_holder, m_first,
        [](config::DataPaths const&) -> std::optional<std::string> { return std::string("no good"); });
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"bad account folder name"})");

    auto done = finish_sign_out(*m_holder, m_first,
        [](config::DataPaths const&) -> std::optional<std::string> { return std::string("guest-2"); });
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, R"({"ok":true,"switched":true})");
    EXPECT_EQ(current_state(*m_holder)->paths.account_dir, root() / "accounts" / "guest-2");
}

} // namespace
} // namespace qlm::api
