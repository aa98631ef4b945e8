#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// Taking in a file or folder that is already on this computer instead of downloading it.
namespace qlm::api {

inline constexpr char LOAD_FILE_ELSEWHERE[] = "files are loaded on the computer itself";

// POST /api/load-file (a LoadReq): the load's event stream, for callers on this computer only;
// any other peer gets 403 whatever key it holds, and nothing is read from disk.
server::http::Response post_load_file(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
