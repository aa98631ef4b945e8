#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// /api/providers: the model services of config.toml, their keys in secrets.toml, and their tests.
// No answer ever holds a stored key.
namespace qlm::api {

// POST: saves a provider (a new one when its id is empty or not configured, its id made from its
// service), its key under its secret name, shares the public ones with the account's other
// computers, and reloads. {"ok": true, "id"}.
server::http::Response post_providers(engine::SharedEngine const& engine, server::http::Request& request);
// DELETE /api/providers/:id: the key stays stored. {"ok": true}.
server::http::Response delete_providers(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/providers/:id/test: the saved provider as the registry holds it.
server::http::Response post_providers_one_test(
    engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/providers/test: unsaved settings. A stored key is used only for an address on the same
// host as the saved provider's, so that a typed address cannot collect it.
server::http::Response post_providers_test(
    engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
