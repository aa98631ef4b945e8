#include "core/threads/spawn.hpp"

#include "core/threads/oneshot.hpp"
#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

std::string current_thread_name()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SyncSpawn, ThreadCarriesItsNameCutToFifteenBytes)
{
    struct Case {
        char const* name;
        std::string given;
        std::string kept;
    };
    Case const cases[] = {
        {"short", "qlm-sync", "qlm-sync"},
        {"exactly fifteen", "abcdefghijklmno", "abcdefghijklmno"},
        {"long", "background-loop-of-sync", "background-loop"},
        // Nine two-byte characters: the cut backs off to the seventh rather than split the eighth.
        {"not splitting a character",
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<std::string>();
        ASSERT_TRUE(spawn_detached(
            // A receiver that has gone fails the test on its own side.
            c.given, [sender = std::move(tx)]() mutable { (void)sender.send(current_thread_name()); }));
        EXPECT_EQ(rx.wait_for(HANG_LIMIT).value(), c.kept);
    }
}

// Sends when destroyed: proof that the stack of the throwing body was unwound into a handler.
struct SignalOnUnwind {
    OneshotSender<bool> sender;
    // A receiver that has gone fails the test on its own side.
    ~SignalOnUnwind() { (void)sender.send(true); }
};

TEST(SyncSpawn, ExceptionEscapingTheBodyEndsOnlyThatThread)
{
    struct Case {
        char const* name;
        std::function<void()> fail;
    };
    Case const cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }},
        {"anything else", [] { throw 42; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<bool>();
        ASSERT_TRUE(spawn_detached("qlm-thrower", [sender = std::move(tx), &c]() mutable {
            SignalOnUnwind signal {std::move(sender)};
            c.fail();
        }));
        EXPECT_TRUE(rx.wait_for(HANG_LIMIT).value());
    }

    // The process goes on and can start threads.
    auto [tx, rx] = make_oneshot<int>();
    // A receiver that has gone fails the test on its own side.
    ASSERT_TRUE(spawn_detached("qlm-after", [sender = std::move(tx)]() mutable { (void)sender.send(1); }));
    EXPECT_EQ(rx.wait_for(HANG_LIMIT).value(), 1);
}

TEST(SyncSpawn, ThreadGetsTheStackSizeAskedFor)
{
    constexpr std::size_t EIGHT_MIB = 8 * 1024 * 1024;
    auto [tx, rx] = make_oneshot<std::size_t>();
    ASSERT_TRUE(spawn_detached(
        "qlm-big-stack",
        [sender = std::move(tx)]() mutable {
            pthread_attr_t attributes;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            // A receiver that has gone fails the test on its own side.
            (void)sender.send(size);
        },
        EIGHT_MIB));
    EXPECT_GE(rx.wait_for(HANG_LIMIT).value(), EIGHT_MIB);
}

TEST(SyncSpawn, ThreadThatCannotStartIsAnError)
{
    struct Case {
        char const* name;
        std::size_t stack_size;
    };
    Case const cases[] = {
        {"stack below the minimum", 1},
        {"stack beyond the address space", SIZE_MAX / 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        auto started = spawn_detached(
            "qlm-never", [&ran] { ran = true; }, c.stack_size);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().full_text().find("starting thread qlm-never"), std::string::npos)
            << started.error().full_text();
        EXPECT_FALSE(ran);
    }
}

} // namespace
} // namespace qlm
