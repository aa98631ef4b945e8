#include "core/threads/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace qlm {

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token const& token)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing else notifies this condition: the wait ends on the deadline or on the stop request.
    woken.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

} // namespace qlm
