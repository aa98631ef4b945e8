/*
 * Checks that handling a sign-in answer starts a sync through the installed hook, which here runs
 * a real cycle and reports the engine it was given through a promise.
 */
#include "tests/unit/account/fixture.hpp"

#include "core/sync/round/round.hpp"

#include <future>

namespace qlm::account::test {
namespace {

class AccountSyncStartTest : public AccountTest {
protected:
    void TearDown() override
    {
        // The hook refers to a promise local to the test, so it must not stay installed after it.
        install_sync_start({});
        AccountTest::TearDown();
    }
};

TEST_F(AccountSyncStartTest, ASignInStartsOneCycleAtOnceWithItsEngine)
{
    service.set_account("acc-7", "Ann", "ann@example.org", true);
    start();
    std::promise<std::pair<engine::Engine*, bool>> ran;
    auto done = ran.get_future();
    install_sync_start([&ran](engine::SharedEngine const& started) -> Result<> {
        auto cycle = sync::run_cycle(started);
        // A promise takes one value, so a second start would throw here.
        ran.set_value({started.get(), cycle.has_value()});
        return cycle;
    });
    auto const answer = call(*engine, "login", json::Object {{"email", "ann@example.org"}}, false);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(handle_sign_in_answer(engine, *answer, "pw-1"));
    ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto const [which, succeeded] = done.get();
    EXPECT_EQ(which, engine.get());
    EXPECT_TRUE(succeeded);
    // The round asked the service for the account's computers afresh: the sign-in emptied the list.
    EXPECT_FALSE(service.requests("nodes").empty());
}

} // namespace
} // namespace qlm::account::test
