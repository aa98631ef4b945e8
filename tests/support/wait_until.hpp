#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qlm::test_support {

// Polls until `done` holds, a minute at most: state the test controls, never a guess at time.
inline bool wait_until(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace qlm::test_support
