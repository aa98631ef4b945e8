#include "core/account/loop/loop.hpp"
#include "core/account/tunnel.hpp"
#include "core/base/time.hpp"
#include "core/config/secrets.hpp"
#include "tests/unit/account/fixture.hpp"

#include <mutex>
#include <thread>

namespace qlm::account::test {
namespace {

using namespace std::chrono_literals;

// The loop on its own thread, its sleeps handed to the test: each sleep is recorded, shown to the
// test (which may end the loop), then moves the account's clock on by `step` (by the sleep itself
// when none is set).
class AccountLoopTest : public AccountTest {
protected:
    void slept(std::chrono::milliseconds duration) override
    {
        std::function<void(std::size_t)> hook;
        std::size_t count = 0;
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(duration);
            count = m_sleeps.size();
            hook = m_on_sleep;
        }
        if (hook)
            hook(count);
        if (step)
            g_seconds += step->count();
        else
            AccountTest::slept(duration);
    }

    // Runs the loop until it ends; `on_sleep` sees the number of sleeps so far.
    void run_loop(std::function<void(std::size_t)> on_sleep)
    {
        {
            std::lock_guard lock(m_mutex);
            m_on_sleep = std::move(on_sleep);
        }
        std::thread loop([engine = engine::SharedEngine(engine)] { account_loop(engine, 1); });
        loop.join();
    }

    // Only the retired state matters to the loop; an engine already retired says so, and that is fine.
    void retire() { (void)engine::retire(*engine); }

    std::vector<std::chrono::milliseconds> sleeps()
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (auto const& sent : service.requests())
            out.push_back(sent.op);
        return out;
    }

    std::optional<std::chrono::seconds> step;

private:
    std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::function<void(std::size_t)> m_on_sleep;
};

TEST_F(AccountLoopTest, WithoutATokenItOnlyLooksForOneEveryFiveSeconds)
{
    start();
    run_loop([&](std::size_t count) {
        if (count == 3)
            retire();
    });
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds> {5s, 5s, 5s}));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountLoopTest, WhileApprovalIsPendingItAsksEveryFourSecondsThenServes)
{
    start("pending = true\n");
    sign_in_token("tok-me");
    service.set_answer("approval_status", 200, R"({"status":"waiting"})");
    service.set_answer("tunnel_poll", 500, R"({"error":"down"})");
    run_loop([&](std::size_t count) {
        if (count == 2)
            service.set_answer("approval_status", 200, R"({"status":"approved"})");
        if (count == 4)
            retire();
    });
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds> {4s, 4s, 4s, 5s}));
    EXPECT_FALSE(engine::config_copy(*engine).account.pending);
    // The approval registers once, the first serving pass again.
    auto const sent = ops();
    auto const first_poll = std::ranges::find(sent, "tunnel_poll");
    ASSERT_NE(first_poll, sent.end());
    EXPECT_EQ(std::count(sent.begin(), first_poll, "approval_status"), 3);
    EXPECT_EQ(std::count(sent.begin(), first_poll, "node_register"), 2);
    EXPECT_EQ(std::ranges::count(sent, "tunnel_poll"), 1);
}

TEST_F(AccountLoopTest, RegistrationIsRenewedOnlyAfterMoreThanTenMinutes)
{
    start();
    sign_in_token("tok-me");
    service.set_answer("tunnel_poll", 500, R"({"error":"down"})");
    step = 150s;
    std::vector<std::size_t> registered;
    run_loop([&](std::size_t count) {
        registered.push_back(service.requests("node_register").size());
        if (count == 6)
            retire();
    });
    // Passes at 0, 150, 300, 450, 600 (not due) and 750 s.
    EXPECT_EQ(registered, (std::vector<std::size_t> {1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>(6, 5s));
}

TEST_F(AccountLoopTest, BackupsAreDecidedAtOnceThenAfterTheirIntervals)
{
    auto const folder = dir.path() / "Backups";
    start(fmt::format("backup = true\nlast_backup = \"yesterday\"\n\n[account.local_backup]\nenabled = true\n"
                      "folder = \"{}\"\nevery_minutes = 5\n",
        folder.string()));
    sign_in_token("tok-me");
    ASSERT_TRUE(config::update_secrets(paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets["backup_key"] = std::string(64, 'b');
        return {};
    }));
    service.set_answer("tunnel_poll", 500, R"({"error":"down"})");
    service.set_answer("backup_begin", 500, R"({"error":"no room"})");
    step = 150s;
    auto const started = unix_now();
    // The folder backup of pass k writes the time of that pass; the loop waits in its sleep until
    // the one expected after passes 0 and 5 is there.
    auto const ran_at = [&](std::int64_t pass) {
        auto const wanted = time::format_rfc3339(time::TimePoint(std::chrono::seconds(started + 150 * pass)));
        for (int i = 0; i < 3000; ++i) {
            if (engine::config_copy(*engine).account.local_backup.last_run == wanted)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    std::vector<bool> runs;
    run_loop([&](std::size_t count) {
        if (count == 1 || count == 6)
            runs.push_back(ran_at(static_cast<std::int64_t>(count) - 1));
        if (count == 5)
            runs.push_back(ran_at(0));
        if (count == 6)
            retire();
    });
    // The folder backup at once, not at 600 s, and after more than 600 s; one upload decided at
    // once (failing, so `last_backup` stays).
    EXPECT_EQ(runs, (std::vector<bool> {true, true, true}));
    EXPECT_TRUE(service.wait_for("backup_begin", 1));
    EXPECT_EQ(service.requests("backup_begin").size(), 1U);
    EXPECT_EQ(engine::config_copy(*engine).account.last_backup, "yesterday");
}

TEST_F(AccountLoopTest, EveryTunnelledRequestOfAPollGetsItsServingTask)
{
    start();
    sign_in_token("tok-me");
    service.set_tunnel_hold(50ms);
    service.set_answer_once("tunnel_poll", 200,
        R"({"requests":[{"id":"a","request":{"path":"/x"}},{"request":{"path":"/y"}},{"id":"c"},7]})");
    std::thread watcher([&] {
        EXPECT_TRUE(service.wait_for("tunnel_respond", 4));
        retire();
    });
    run_loop({});
    watcher.join();
    std::vector<std::string> ids;
    for (auto const& sent : service.requests("tunnel_respond")) {
        auto const part = *json::parse(sent.body);
        ids.emplace_back(part["id"].string());
        EXPECT_EQ(part["status"].u64(), 403U);
    }
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string> {"", "", "a", "c"}));
    auto const poll = *json::parse(service.requests("tunnel_poll").front().body);
    EXPECT_EQ(poll["node_id"].string(), "node-me");
    EXPECT_TRUE(sleeps().empty());
}

} // namespace
} // namespace qlm::account::test
