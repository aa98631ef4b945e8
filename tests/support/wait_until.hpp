#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qlm::test_support {

// Polls until `done` holds, a minute at most unless told: state the test controls, never a guess
// at time. A `done` that does work of its own (a sync round) is asked less often.
inline bool wait_until(std::function<bool()> const& done,
    std::chrono::milliseconds limit = std::chrono::minutes(1),
    std::chrono::milliseconds every = std::chrono::milliseconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace qlm::test_support
