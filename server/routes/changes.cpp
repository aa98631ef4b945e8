#include "server/routes/changes.hpp"

#include "server/api/answer.hpp"
#include "core/live/live.hpp"

namespace qlm::api {

server::http::Response get_changes(engine::SharedEngine const&, server::http::Request&)
{
    return json_response(json::Object {{"stamp", live::change_stamp()}});
}

} // namespace qlm::api
