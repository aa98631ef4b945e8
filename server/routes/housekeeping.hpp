#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/route_common.hpp"

#include <map>
#include <string>
#include <string_view>

// The routes that look after the node itself: whether callers from other computers need a key,
// removing the person's avatar, the names of the stored secrets, re-reading the settings files, a
// line of the interface in the node's log, and the desktop window's microphone self-test report.
namespace qlm::api {

// How many characters of an interface line reach the log.
inline constexpr std::size_t INTERFACE_LINE_CHARS = 400;
// How many characters of a self-test report reach the log: any page can send one.
inline constexpr std::size_t SELFTEST_CHARS = 1000;

// GET /api/auth/check: {"auth_required": require_auth on, or a bind other than exactly
// "127.0.0.1", "localhost" or "::1"; "ok": true}. The same answer whoever asks.
server::http::Response get_auth_check(engine::SharedEngine const& engine, server::http::Request& request);
// DELETE /api/me/avatar: removes me/avatar.{png,jpg,jpeg,webp,svg} of the account folder; a file
// that is missing or cannot be removed is passed over. Always {"ok": true}.
server::http::Response delete_me_avatar(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/secrets: the names of the stored secrets in byte order, never a value.
server::http::Response get_secrets(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/reload: config.toml and secrets.toml read again; a file that does not load leaves the
// settings in use as they were.
server::http::Response post_reload(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/log {"line"}: "interface: " and the line's first 400 characters, at warning level.
server::http::Response post_log(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/selftest?...: "selftest: " and the first 1000 characters of the query as a debug map,
// at information level.
server::http::Response get_selftest(engine::SharedEngine const& engine, server::http::Request& request);

// The log's text of an interface line: its first 400 characters, with line breaks and other
// control characters written as escapes so that a line of the interface stays one line of the log.
std::string interface_log_text(std::string_view line);

// {"name": "value", ...} in the map's order; inside the quotes a double quote and a backslash get
// a backslash before them, and control characters are written as \n, \r, \t or \u{hex}.
std::string debug_map(std::map<std::string, std::string> const& values);

} // namespace qlm::api
