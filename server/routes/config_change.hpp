#pragma once

#include "core/base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/engine/engine.hpp"

#include <functional>

// Changing the settings from a route: the change is made on a copy under the write lock, and the
// copy replaces the running AppConfig only once config.toml holds it. A failed save leaves the
// running settings as they were, so a later save never writes a change that was answered as
// failed.
namespace qlm::api {

using ConfigChange = std::function<Result<>(config::AppConfig& config)>;

// Applies `change` to a copy, saves it and puts it in place; a failing change or save changes
// nothing in memory.
Result<> change_config(engine::Engine& engine, ConfigChange const& change);

} // namespace qlm::api
