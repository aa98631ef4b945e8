/*
 * Checks the numbering of second windows, the address of the node's page and the test for a
 * configured display. The numbering test takes two numbers alone and then many from several
 * threads at once, all from one counter, so its expected range depends on that order.
 */
#include "desktop/display.hpp"
#include "desktop/window_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace qlm::desktop {
namespace {

TEST(DesktopWindows, SecondWindowNumbersAreNeverReused)
{
    SecondWindowCounter counter;
    EXPECT_EQ(second_window_config(counter.take()).label, "pop-1");
    EXPECT_EQ(second_window_config(counter.take()).label, "pop-2");

    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 1000;
    std::vector<std::vector<std::uint32_t>> taken(THREADS);
    {
        // Each thread writes only to its own vector, and the jthreads join at the end of this
        // block, so the results are read without a lock.
        std::vector<std::jthread> threads;
        for (auto& mine : taken) {
            threads.emplace_back([&mine, &counter] {
                for (int i = 0; i < PER_THREAD; ++i)
                    mine.push_back(counter.take());
            });
        }
    }
    std::set<std::uint32_t> all;
    for (auto const& mine : taken)
        all.insert(mine.begin(), mine.end());
    // A number handed out twice would leave the set smaller than 8000. As 1 and 2 were taken
    // above, the rest must run from 3 to 8002 without a gap.
    EXPECT_EQ(all.size(), std::size_t {THREADS * PER_THREAD});
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 2u + THREADS * PER_THREAD);
}

TEST(DesktopWindows, NodePageAddress)
{
    EXPECT_EQ(node_page_url(7788), "http://127.0.0.1:7788/");
    EXPECT_EQ(node_page_url(40123), "http://127.0.0.1:40123/");
}

TEST(DesktopWindows, DisplayConfigured)
{
    struct Case {
        char const* display;
        char const* wayland;
        bool configured;
    };
    // An empty value counts as unset, and either variable is enough by itself.
    Case const cases[] = {
        {nullptr, nullptr, false},
        {"", "", false},
        {":0", nullptr, true},
        {nullptr, "wayland-0", true},
        {"", "wayland-0", true},
        {":99", "", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(
            std::string(c.display ? c.display : "(unset)") + " " + (c.wayland ? c.wayland : "(unset)"));
        EXPECT_EQ(display_configured(c.display, c.wayland), c.configured);
    }
}

} // namespace
} // namespace qlm::desktop
