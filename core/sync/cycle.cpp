#include "core/sync/sync.hpp"

#include "core/engine/state.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <mutex>

namespace qlm::sync {

Result<> run_rounds(engine::SyncState& state, std::function<Result<>()> const& round)
{
    {
        std::lock_guard lock(state.round_mutex);
        if (state.round_running) {
            state.rerun_requested.store(true);
            return {};
        }
        state.round_running = true;
    }
    Result<> result;
    do {
        result = round();
    } while (state.rerun_requested.exchange(false));
    std::lock_guard lock(state.round_mutex);
    state.round_running = false;
    return result;
}

std::chrono::seconds loop_pause(std::uint64_t interval_secs)
{
    return std::chrono::seconds(std::max<std::uint64_t>(interval_secs, MIN_LOOP_PAUSE.count()));
}

void sync_loop(LoopSteps const& steps)
{
    using namespace std::chrono_literals;
    steps.wait(1s);
    steps.record_addresses();
    steps.wait(5s);
    while (!steps.retired()) {
        auto const pause = loop_pause(steps.interval_secs());
        if (auto ran = steps.run_cycle(); !ran)
            log::warn(LOG_TARGET, "sync cycle: {}", ran.error().message());
        steps.wait(pause);
    }
}

} // namespace qlm::sync
