#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstddef>
#include <string_view>

// Routes that touch this computer rather than the account: handing a link to the desktop's own
// handler, the person's own picture, and what the data folder holds with the two removals that
// belong to no other family.
namespace qlm::api {

inline constexpr std::size_t OWN_PICTURE_LIMIT = 5'242'880;
inline constexpr std::size_t MAX_LINK_BYTES = 2000;

// Whether the interface may hand this link on: http, https, mailto or tel (any case), at most
// 2000 bytes, no C0 or C1 control character. The link as given, already trimmed.
bool is_openable_link(std::string_view link);

// POST /api/open-url {"url"}: loopback callers only; xdg-open gets the trimmed link as its one
// argument, never through a shell.
server::http::Response post_open_url(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/me/avatar: me/avatar.{png,jpg,jpeg,webp,svg}, the first that is a file.
server::http::Response get_me_avatar(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/me/avatar: a PNG, JPEG or WebP body of at most 5 MiB. The new picture is written
// before the others go, so a failed write keeps the old one.
server::http::Response post_me_avatar(engine::SharedEngine const& engine, server::http::Request& request);
// GET /api/storage: the storage overview of the Engine's folders.
server::http::Response get_storage(engine::SharedEngine const& engine, server::http::Request& request);
// POST /api/storage/clear {"dir"} or {"leftover"}: {"freed", "ok"}.
server::http::Response post_storage_clear(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
