#include "server/routes/load_file.hpp"

#include "core/config/load_request.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/jobs/jobs.hpp"

namespace qlm::api {

server::http::Response post_load_file(engine::SharedEngine const& engine, server::http::Request& request)
{
    auto body = QLM_API_TRY(json_body<loadfile::LoadReq>(request));
    // The path names a place on the serving computer: only its own callers may point at it.
    if (!request.from_this_computer())
        return error_response(403, LOAD_FILE_ELSEWHERE);
    return progress_stream("load-file", [engine, body = std::move(body)](Progress const& progress) {
        return load_file_job(engine, body, progress);
    });
}

} // namespace qlm::api
