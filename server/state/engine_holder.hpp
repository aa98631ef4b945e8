#pragma once

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/threads/rwlock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

// Which Engine the node serves now. The router takes the holder as its shared state; every request
// takes the Engine current when it begins and keeps it to its end, so an account switch never
// changes the ground under a request already running.
namespace qlm::api {

class EngineHolder {
public:
    // What a switch does for the new Engine before it is put in: start its background tasks.
    using StartTasks = std::function<void(engine::SharedEngine const& engine, std::uint16_t port)>;

    EngineHolder(engine::SharedEngine first, StartTasks start_tasks);

    EngineHolder(EngineHolder const&) = delete;
    EngineHolder& operator=(EngineHolder const&) = delete;

private:
    friend engine::SharedEngine current_state(EngineHolder const& holder);
    friend void replace_state(EngineHolder& holder, engine::SharedEngine engine);
    friend Result<engine::SharedEngine> switch_to_account(EngineHolder& holder, std::string_view folder);

    // Held only to copy or swap the handle, never across anything slow.
    mutable RwLock m_lock;
    engine::SharedEngine m_engine;
    StartTasks m_start_tasks;
    // Account switches run one at a time, so accounts/current always names the Engine served.
    std::mutex m_switch;
};

using SharedHolder = std::shared_ptr<EngineHolder>;

// A new handle of the current Engine.
engine::SharedEngine current_state(EngineHolder const& holder);

// Puts the Engine in; the handle it replaces is released.
void replace_state(EngineHolder& holder, engine::SharedEngine engine);

// Makes the account folder accounts/<folder> current: builds its Engine (sharing the runner table
// and local models of the current one and taking over its port), records the folder in
// accounts/current, retires the old Engine, starts the new one's background tasks, puts it in and
// logs "switched to account folder {} ({})". Fails with nothing changed when the name is bad
// ("bad account folder name"), the folder cannot be made, the Engine cannot be built or
// accounts/current cannot be written; from the retirement on, it runs to its end.
Result<engine::SharedEngine> switch_to_account(EngineHolder& holder, std::string_view folder);

} // namespace qlm::api
