#include "core/threads/blocking.hpp"

#include "core/threads/oneshot.hpp"
#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

TEST(SyncBlocking, BodyValueReachesTheJoiner)
{
    auto text = spawn_blocking([input = std::string("abc")] { return input + "def"; });
    EXPECT_EQ(text.join().value(), "abcdef");

    auto owned = spawn_blocking([] { return std::make_unique<int>(4); });
    EXPECT_EQ(*owned.join().value(), 4);

    bool ran = false;
    auto nothing = spawn_blocking([&ran] { ran = true; });
    EXPECT_TRUE(nothing.join());
    EXPECT_TRUE(ran);
}

TEST(SyncBlocking, BodyThatThrowsIsAJoinFailureNamingTheTask)
{
    struct Case {
        char const* name;
        std::function<int()> body;
        std::string expected; // {} is the task's id
    };
    Case const cases[] = {
        {"standard exception", []() -> int { throw std::runtime_error("disk on fire"); },
            "task {} panicked with message \"disk on fire\""},
        {"text thrown as such", []() -> int { throw std::string("no route"); },
            "task {} panicked with message \"no route\""},
        {"empty message", []() -> int { throw std::runtime_error(""); },
            "task {} panicked with message \"\""},
        {"no message at all", []() -> int { throw 42; }, "task {} panicked"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = spawn_blocking(c.body);
        auto outcome = handle.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().full_text(), fmt::format(fmt::runtime(c.expected), handle.id()));
    }
}

TEST(SyncBlocking, BodiesDroppedBeforeTheyRunAreCancelled)
{
    BlockingPool pool(1);
    auto [started_tx, started_rx] = make_oneshot<bool>();
    auto [gate_tx, gate_rx] = make_oneshot<bool>();
    auto running = pool.spawn([started = std::move(started_tx), gate = std::move(gate_rx)]() mutable {
        // A receiver that has gone fails the test on its own side.
        (void)started.send(true);
        return gate.wait_for(HANG_LIMIT).value_or(false);
    });
    ASSERT_TRUE(started_rx.wait_for(HANG_LIMIT).value());

    bool queued_ran = false;
    auto queued = pool.spawn([&queued_ran] { queued_ran = true; });
    pool.shutdown();
    auto late = pool.spawn([] { return 1; });

    auto expect_cancelled = [](auto& handle) {
        auto outcome = handle.join();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().is(ErrorKind::Cancelled));
        EXPECT_EQ(outcome.error().full_text(), fmt::format("task {} was cancelled", handle.id()));
    };
    expect_cancelled(queued);
    expect_cancelled(late);

    // The body that had started runs to its end.
    ASSERT_TRUE(gate_tx.send(true));
    EXPECT_EQ(running.join().value(), true);
    EXPECT_FALSE(queued_ran);
}

// Runs `check` in a child process that can start no thread: the process limit, which binds every
// user but root, is set to none (root's child becomes the user "nobody" first). The child's exit
// code is check's.
int in_process_without_threads(std::function<int()> const& check)
{
    constexpr uid_t NOBODY = 65534;
    pid_t const child = ::fork();
    if (child == 0) {
        rlimit const no_processes {0, 0};
        if (::geteuid() == 0
            && (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
            ::_exit(100);
        if (::setrlimit(RLIMIT_NPROC, &no_processes) != 0)
            ::_exit(101);
        ::_exit(check());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(SyncBlocking, TrySpawnSaysWhenItsBodyCannotRun)
{
    // A shut-down pool runs nothing.
    BlockingPool closed(1);
    closed.shutdown();
    auto refused = closed.try_spawn([] { return 1; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Cancelled));

    // A full pool queues the body: it runs once the running one ends.
    BlockingPool full(1);
    auto [gate_tx, gate_rx] = make_oneshot<bool>();
    auto running = full.spawn(
        [gate = std::move(gate_rx)]() mutable { return gate.wait_for(HANG_LIMIT).value_or(false); });
    auto queued = full.try_spawn([] { return 2; });
    ASSERT_TRUE(queued);
    ASSERT_TRUE(gate_tx.send(true));
    EXPECT_EQ(running.join().value(), true);
    EXPECT_EQ(queued->join().value(), 2);

    // No thread can be started and none runs: the starter hears the thread error, and a body
    // spawned without asking is cancelled rather than left waiting for ever.
    EXPECT_EQ(in_process_without_threads([] {
        BlockingPool pool(2);
        auto started = pool.try_spawn([] { return 3; });
        if (started || started.error().is(ErrorKind::Cancelled)
            || started.error().full_text().find("starting thread qlm-blocking") == std::string::npos)
            return 1;
        auto dropped = pool.spawn([] { return 4; });
        auto outcome = dropped.join();
        return !outcome && outcome.error().is(ErrorKind::Cancelled) ? 0 : 2;
    }),
        0);
}

TEST(SyncBlocking, BodyRunsToItsEndWhenTheHandleIsDropped)
{
    auto [gate_tx, gate_rx] = make_oneshot<bool>();
    auto [done_tx, done_rx] = make_oneshot<std::string>();
    {
        auto dropped = spawn_blocking([gate = std::move(gate_rx), done = std::move(done_tx)]() mutable {
            // The gate never opens: the body only has to outlive its dropped handle.
            (void)gate.wait_for(HANG_LIMIT);
            // A receiver that has gone fails the test on its own side.
            (void)done.send("written");
            return 1;
        });
    }
    ASSERT_TRUE(gate_tx.send(true));
    EXPECT_EQ(done_rx.wait_for(HANG_LIMIT).value(), "written");
}

TEST(SyncBlocking, JoinFlatGivesEitherFailure)
{
    struct Case {
        char const* name;
        std::function<Result<int>()> body;
        Result<int> expected; // "{}" in an error text is the task's id
    };
    Case const cases[] = {
        {"value", [] { return Result<int>(5); }, 5},
        {"body's own error", [] { return Result<int>(fail("mailbox is gone", ErrorKind::NotFound)); },
            fail("mailbox is gone", ErrorKind::NotFound)},
        {"join failure", []() -> Result<int> { throw std::runtime_error("bad"); },
            fail("task {} panicked with message \"bad\"")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = spawn_blocking(c.body);
        auto const id = handle.id();
        auto outcome = handle.join_flat();
        ASSERT_EQ(outcome.has_value(), c.expected.has_value());
        if (outcome) {
            EXPECT_EQ(*outcome, *c.expected);
        } else {
            EXPECT_EQ(
                outcome.error().full_text(), fmt::format(fmt::runtime(c.expected.error().full_text()), id));
            EXPECT_EQ(outcome.error().kind(), c.expected.error().kind());
        }
    }
}

} // namespace
} // namespace qlm
