#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// What guards the API and a few node-wide settings: access keys, stored secrets, the listener
// settings with the compaction threshold, and the default model of new chats. Every change of
// secrets.toml goes through config::update_secrets, so two changes at once never lose one.
namespace qlm::api {

// GET /api/auth/keys: [{"hint", "label"}] in the secrets' name order.
server::http::Response get_auth_keys(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/auth/keys {"label"}: a new key under "api_key_" and the label's slug, replacing one of
// the same label; {"key", "label", "ok"}. The key is shown only here.
server::http::Response post_auth_keys(engine::SharedEngine const& engine, server::http::Request& request);
// DELETE /api/auth/keys/:label: the label as written, no slug; {"ok": true} also for none.
server::http::Response delete_auth_keys(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/secrets {"name", "value"}: stored exactly as sent, then the settings reloaded.
server::http::Response post_secrets(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/config/server {bind, port, compact_at (at most 95), require_auth}: the server section
// is written whole; bind and port apply on the next start.
server::http::Response post_config_server(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/config/default-model {"model": "provider/model"}.
server::http::Response post_config_default_model(
    engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
