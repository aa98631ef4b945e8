/*
 * Runs sync rounds on detached tasks after a delay, so callers never wait for one. SyncNudge
 * merges calls through a flag it shares with its waiting task, while start_delayed_sync makes a
 * task per call. The Engine overloads capture the handle, which keeps that Engine until the round
 * is over.
 */
#include "server/state/sync_nudge.hpp"

#include "core/log/log.hpp"
#include "core/sync/round/round.hpp"
#include "core/threads/spawn.hpp"

#include <thread>

namespace qlm::server {

namespace {

constexpr std::string_view TARGET = "zk_core::account";

} // namespace

SyncNudge::SyncNudge(std::chrono::milliseconds delay)
    : m_pending(std::make_shared<std::atomic<bool>>(false))
    , m_delay(delay)
{
}

bool SyncNudge::nudge(SyncRound round)
{
    // The exchange tests and sets in one step, so of two calls at once only one sees false; the
    // other's round is dropped.
    if (m_pending->exchange(true))
        return false;
    auto started = spawn_detached(
        "qlm-sync-nudge", [pending = m_pending, delay = m_delay, round = std::move(round)]() mutable {
            std::this_thread::sleep_for(delay);
            // Cleared before the round runs: the round may miss a change made while it works, so
            // that change's nudge must be able to start another.
            pending->store(false);
            if (auto ran = round(); !ran)
                log::warn(TARGET, "sync after a change: {}", ran.error());
        });
    if (!started) {
        // Left set with no task to clear it, the flag would swallow every later nudge.
        m_pending->store(false);
        log::warn(TARGET, "sync after a change: {}", started.error());
        return false;
    }
    return true;
}

bool SyncNudge::pending() const
{
    return m_pending->load();
}

SyncNudge& process_sync_nudge()
{
    static SyncNudge nudge;
    return nudge;
}

void start_delayed_sync(SyncRound round, std::chrono::milliseconds delay)
{
    auto started = spawn_detached("qlm-sync-later", [delay, round = std::move(round)]() mutable {
        std::this_thread::sleep_for(delay);
        // Its outcome is the sync loop's business; nobody waits for it here.
        [[maybe_unused]] auto ran = round();
    });
    if (!started)
        log::warn(TARGET, "delayed sync round: {}", started.error());
}

void nudge_sync(engine::SharedEngine engine)
{
    process_sync_nudge().nudge([engine = std::move(engine)] { return sync::run_cycle(engine); });
}

void start_delayed_sync(engine::SharedEngine engine)
{
    start_delayed_sync([engine = std::move(engine)] { return sync::run_cycle(engine); });
}

} // namespace qlm::server
