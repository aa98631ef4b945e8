#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace qlm::api {

// GET /api/media/catalog: the media models fitted to this computer, the cloud services, the
// hearing and voice choices, what is chosen, the local engine and the speech settings.
server::http::Response get_media_catalog(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
