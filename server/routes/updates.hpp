#pragma once

#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <string_view>

// What the download service offers this node: interface packs and newer program versions.
namespace qlm::api {

// GET /api/ui-pack: the pack status.
server::http::Response get_ui_pack(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/ui-pack: one check of the download service now; the status after it.
server::http::Response post_ui_pack(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/update/check: whether version.json names a newer version, and its download address.
server::http::Response get_update_check(engine::SharedEngine const& engine, server::http::Request& request);

// The answer to a version file read from `version_url`:
// {current, file, latest, newer, notes, runtime_build, url}.
json::Value update_answer(json::Value const& version_file, std::string_view version_url);

} // namespace qlm::api
