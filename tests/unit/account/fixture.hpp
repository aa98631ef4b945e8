#pragma once

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

// An Engine on a fresh account folder whose account service is the fake, and the account's
// clocks under the test's hand. The process-wide caches outlive a test: every test starts an
// hour after the last one's clocks, so nothing it finds there is fresh.
namespace qlm::account::test {

using test_support::get;
using test_support::put;

inline std::atomic<std::int64_t> g_clock_base {1'800'000'000};
// Process-wide, since detached refreshes of an earlier test may still read the clocks.
inline std::atomic<std::int64_t> g_seconds {0};

class AccountTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_clock_base += 100'000;
        g_seconds = 0;
        set_clocks(Clocks {
            .monotonic =
                [] {
                    return std::chrono::steady_clock::time_point(
                        std::chrono::seconds(g_clock_base + g_seconds));
                },
            .unix_seconds = [] { return std::int64_t(g_clock_base + g_seconds); },
            .sleep = [this](std::chrono::milliseconds duration) { slept(duration); },
        });
        clear_answer_cache();
        clear_nodes_cache();
        set_link_error(std::nullopt);
        set_signed_out_elsewhere(false);
        set_approval_pending(false);
    }

    // The account's detached work (a status poll, a refresh of a kept answer, a tunnelled request,
    // the loop's tasks that hold the engine) reads the token in the folder, and a read that finds no
    // secrets file writes an empty one: the folder must not go before that work has ended.
    void TearDown() override
    {
        EXPECT_TRUE(test_support::wait_until([] { return account_threads() == 0; }));
        EXPECT_TRUE(test_support::wait_sole_holder(engine));
        set_clocks({});
    }

    static int account_threads()
    {
        int running = 0;
        std::error_code code;
        for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", code)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            running += std::ranges::find(DETACHED_THREADS, name) != DETACHED_THREADS.end() ? 1 : 0;
        }
        return running;
    }

    // A sleep of the account's code: the clock moves on by it at once.
    virtual void slept(std::chrono::milliseconds duration)
    {
        g_seconds += std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    }

    // config.toml: `root` (keys of the top table), this node, the fake as the service, then `more`.
    void start(std::string const& more = "", std::string const& service_url = "", std::string const& root = "")
    {
        std::filesystem::create_directories(paths.account_dir / "agents");
        put(paths.account_dir / "config.toml",
            fmt::format("{}[node]\nid = \"node-me\"\nname = \"Desk\"\n\n[account]\nservice_url = \"{}\"\n{}", root,
                service_url.empty() ? service.base_url() : service_url, more));
        auto made = engine::create(paths);
        ASSERT_TRUE(made) << made.error().full_text();
        engine = *made;
    }

    void sign_in_token(std::string const& token)
    {
        service.accept_token(token);
        ASSERT_TRUE(store_account_token(*engine, token));
    }

    // Started and signed in as "tok-me" with the wrap key of account acc-1's password "pw".
    Key start_signed_in_with_wrap_key()
    {
        start();
        sign_in_token("tok-me");
        auto const key = derive_key("pw", "acc-1", KeyPurpose::Wrap);
        EXPECT_TRUE(config::save_secrets(
            {{"account_token", "tok-me"}, {"wrap_key", encoding::hex_encode(key)}}, paths.account_dir));
        return key;
    }

    void advance(std::chrono::seconds by) { g_seconds += by.count(); }

    std::string secrets_text() const { return get(paths.account_dir / "secrets.toml"); }
    std::string config_text() const { return get(paths.account_dir / "config.toml"); }

    fakes::FakeAccountService service;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    test_support::LastHolder<engine::Engine> engine;
};

} // namespace qlm::account::test
