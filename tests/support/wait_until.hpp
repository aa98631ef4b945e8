#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// Until only the caller holds `shared`. A turn runs to its end on a thread of its own and lets go
// of the engine only after its last event; the last holder closes the store, which removes its side
// files, so a fixture waits for this before its folder is removed.
template <typename T>
bool wait_sole_holder(std::shared_ptr<T> const& shared)
{
    return wait_until([&] { return shared.use_count() <= 1; });
}

} // namespace qlm::test_support
