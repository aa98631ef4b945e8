#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// /api/models: the models the interface can offer, this computer's first, then those the
// account's other computers lend it.
namespace qlm::api {

// GET, optional query `own` (its presence alone counts): this computer's models with "tools" and
// "vision", then, without `own`, the stored list of the other computers' models, fresh or not; a
// stale or missing list is refreshed in the background, never waited for.
server::http::Response get_models(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/models/elsewhere, optional query `fresh`: the other computers whose models are missing,
// each with the reason; waits for a listing when the stored one is not fresh.
server::http::Response get_models_elsewhere(
    engine::SharedEngine const& engine, server::http::Request& request);

// POST /api/models/find-gguf {"dir"}: the first 200 model files found under the folder, each
// {"path", "size"}; paths are taken from every caller holding a key, as imports take them.
server::http::Response post_models_find_gguf(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
