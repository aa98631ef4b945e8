#include "core/threads/spawn.hpp"

#include "core/threads/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(SpawnStress, ManyDetachedThreadsSomeThrowing)
{
    constexpr int THREADS = 64;
    auto [tx, rx] = make_channel<int>(8);
    for (int i = 0; i < THREADS; ++i) {
        ASSERT_TRUE(spawn_detached("qlm-stress-" + std::to_string(i), [sender = tx, i] {
            // A receiver that has gone fails the test on its own side.
            (void)sender.send(i);
            if (i % 2 == 1)
                throw std::runtime_error("odd one out");
        }));
    }
    // The last detached thread to finish drops the last sender and so ends the channel.
    {
        auto ours = std::move(tx);
    }
    int count = 0;
    long sum = 0;
    while (true) {
        auto value = rx.recv_for(30s);
        if (!value) {
            EXPECT_TRUE(value.error().is(ErrorKind::Closed)) << value.error().full_text();
            break;
        }
        ++count;
        sum += *value;
    }
    EXPECT_EQ(count, THREADS);
    EXPECT_EQ(sum, THREADS * (THREADS - 1) / 2);
}

} // namespace
} // namespace qlm
