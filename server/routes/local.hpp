#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// This computer's own models: the runtime and models overview, stopping the served model, the
// model files in the models folder and their variants, and finding models in the model hub.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// GET /api/local: the local-models overview, as the local module builds it.
Response get_local(engine::SharedEngine const& engine, Request& request);
// POST /api/local/unload: stops llama-server and forgets what it served; never fails.
Response post_local_unload(engine::SharedEngine const& engine, Request& request);
// POST /api/local/runtime/install: the llama.cpp build installed again, as an event stream.
Response post_local_runtime_install(engine::SharedEngine const& engine, Request& request);
// POST /api/runtime/install (a RuntimeInstall): one runtime part installed, as an event stream.
Response post_runtime_install(engine::SharedEngine const& engine, Request& request);
// GET /api/runtime: the runtime parts, the engine parts installed, and whether an NVIDIA card answers.
Response get_runtime(engine::SharedEngine const& engine, Request& request);

// The event streams of a catalogue model by its id (POST /api/local/models/get {"id"}), of a file
// or the pieces of a model in the model library (/get-url, refused with 400 for an address outside
// the library or a piece outside its repository) and of a model's picture part (/see-images).
Response post_local_models_get(engine::SharedEngine const& engine, Request& request);
Response post_local_models_get_url(engine::SharedEngine const& engine, Request& request);
Response post_local_models_see_images(engine::SharedEngine const& engine, Request& request);

// POST /api/local/models/meta, /delete, /discard (body {"file"}) and /import (body {"path"}).
Response post_local_models_meta(engine::SharedEngine const& engine, Request& request);
Response post_local_models_delete(engine::SharedEngine const& engine, Request& request);
Response post_local_models_discard(engine::SharedEngine const& engine, Request& request);
Response post_local_models_import(engine::SharedEngine const& engine, Request& request);

// POST /api/local/variants (a Variant): saved, then the settings reloaded in the background, so
// the model lists pick it up; DELETE /api/local/variants/:name.
Response post_local_variants(engine::SharedEngine const& engine, Request& request);
Response delete_local_variants(engine::SharedEngine const& engine, Request& request);

// GET /api/local/search?q=, /api/local/cards?repos= and /api/local/hub-files?repo=.
Response get_local_search(engine::SharedEngine const& engine, Request& request);
Response get_local_cards(engine::SharedEngine const& engine, Request& request);
Response get_local_hub_files(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
