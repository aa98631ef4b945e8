/*
 * Answers the media catalog request with what media_catalog gathers from the engine, as JSON.
 */
#include "server/routes/media_catalog.hpp"

#include "server/api/answer.hpp"
#include "server/jobs/jobs.hpp"

namespace qlm::api {

server::http::Response get_media_catalog(engine::SharedEngine const& engine, server::http::Request&)
{
    return json_response(media_catalog(*engine));
}

} // namespace qlm::api
