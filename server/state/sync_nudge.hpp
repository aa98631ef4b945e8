#pragma once

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// Sync rounds that follow a change made through the API, a little later so that a burst of changes
// travels in one round.
namespace qlm::server {

// One sync round with the account's other computers, bound to the Engine it runs for.
using SyncRound = std::move_only_function<Result<>()>;

inline constexpr std::chrono::milliseconds SYNC_DELAY {2'000};

// At most one nudged round waits at a time: a nudge while one waits is carried by that round, a
// nudge once its wait is over asks for a new one.
class SyncNudge {
public:
    explicit SyncNudge(std::chrono::milliseconds delay = SYNC_DELAY);

    // Sets the pending flag; when it was clear, starts a detached task that waits, clears the flag,
    // runs the round and logs its failure as "sync after a change: {}". Returns at once; true when
    // this call started the task.
    bool nudge(SyncRound round);

    bool pending() const;

private:
    std::shared_ptr<std::atomic<bool>> m_pending;
    std::chrono::milliseconds m_delay;
};

// The process-wide nudge of the change-tracking layer (and of the handlers that ask for the same
// round), shared by every Engine of the process.
SyncNudge& process_sync_nudge();

// A detached task that waits, runs one round and ends, whatever its outcome; every call makes one
// task. For handlers whose change another computer should see soon.
void start_delayed_sync(SyncRound round, std::chrono::milliseconds delay = SYNC_DELAY);

// The process-wide nudge with a round for the Engine (the change-tracking layer; POST /api/defaults).
void nudge_sync(engine::SharedEngine engine);

// A delayed round for the Engine (the chat, agent and trash handlers, and chats and sends that go to
// another computer).
void start_delayed_sync(engine::SharedEngine engine);

} // namespace qlm::server
