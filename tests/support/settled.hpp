#pragma once

#include "core/fs/stamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qlm::test_support {

// Until the clock has moved far enough past the file's last change for a read of it to be kept:
// the wait is for the clock alone, so it ends on any machine (for a file not dated ahead of it).
inline void wait_until_settled(std::filesystem::path const& path)
{
    auto stamp = fs::stamp_of(path);
    ASSERT_TRUE(stamp) << path;
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::settled(*stamp, fs::stamp_clock_now())) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << path << " is dated ahead of the clock";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace qlm::test_support
