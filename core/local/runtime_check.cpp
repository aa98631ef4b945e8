/*
 * Keeps the llama-server runtime checked from a background thread for as long as the process runs.
 * spawn_runtime_check starts that thread at most once, and runtime_check_task then alternates
 * between sleeping and calling ensure_runtime, with the length of the next sleep chosen by the
 * last result.
 */
#include "core/local/install.hpp"

#include "core/local/log_target.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "core/threads/stop.hpp"
#include "core/util/numbers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace qlm::local {

RuntimeCheckWaits runtime_check_waits(std::optional<std::string_view> first_ms)
{
    RuntimeCheckWaits waits;
    // A wait past a hundred years, in the clock's nanoseconds, would overflow into no wait at all.
    constexpr std::uint64_t LONGEST = std::chrono::milliseconds(std::chrono::years(100)).count();
    // A missing or unreadable setting leaves the default first wait in place.
    if (auto first = util::parse_u64_opt(first_ms))
        waits.first = std::chrono::milliseconds(std::min(*first, LONGEST));
    return waits;
}

namespace {

std::optional<std::string_view> first_wait_setting()
{
    char const* text = std::getenv("QLM_RUNTIME_CHECK_FIRST_MS");
    return text ? std::optional<std::string_view>(text) : std::nullopt;
}

} // namespace

void runtime_check_task(std::shared_ptr<LocalState> state, RuntimeCheckWaits waits, std::stop_token stop)
{
    auto wait = waits.first;
    // The sleep comes before the check, so the first check waits too, and a false result from
    // sleep_for ends the task.
    while (sleep_for(wait, stop)) {
        Result<> checked;
        {
            // Before the install lock, so that no start of llama-server overlaps the install.
            std::lock_guard start(state->start_lock);
            checked = ensure_runtime(*state);
        }
        if (checked) {
            wait = waits.after_success;
        } else {
            log::warn(TARGET, "local model runtime: {}", checked.error().full_text());
            wait = waits.after_failure;
        }
        log::debug(TARGET, "the next local model runtime check in {} s",
            std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
}

void spawn_runtime_check(std::shared_ptr<LocalState> state)
{
    static std::once_flag spawned;
    // Later calls do nothing, even with another state. A failed start is logged and not tried
    // again, because the flag is already spent.
    std::call_once(spawned, [&] {
        auto started = spawn_detached(
            "runtime-check", [state = std::move(state), waits = runtime_check_waits(first_wait_setting())] {
                runtime_check_task(state, waits);
            });
        if (!started)
            log::error(
                TARGET, "the local model runtime check did not start: {}", started.error().full_text());
    });
}

} // namespace qlm::local
