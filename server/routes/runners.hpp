#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <chrono>

// The person's background programs: the ready-made presets, the configured runners with their
// state, adding, replacing and deleting one (config.toml), starting and stopping it (the Engine's
// runner table), and its output.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// How long a start waits before it reports the program's state, so that a program that fails at
// once shows as ended with its first lines.
inline constexpr std::chrono::milliseconds RUNNER_START_SETTLE {600};

Response get_runners_presets(engine::SharedEngine const& engine, Request& request);
Response get_runners(engine::SharedEngine const& engine, Request& request);
// Any id of the runner table answers, configured or not.
Response get_runners_log(engine::SharedEngine const& engine, Request& request);
Response post_runners_stop(engine::SharedEngine const& engine, Request& request);
Response post_runners_start(engine::SharedEngine const& engine, Request& request);
// Stops the program first, then removes the entry and saves.
Response delete_runners(engine::SharedEngine const& engine, Request& request);
// Adds or replaces the entry (at the end of the list) under the slug of its id, its command with
// "~" expanded; a program that runs keeps its old settings until it is started again.
Response post_runners(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
