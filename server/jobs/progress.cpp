#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "server/api/answer.hpp"
#include "server/http/sse.hpp"
#include "server/jobs/jobs.hpp"

namespace qlm::api {

void send_progress(Progress const& progress, json::Value event)
{
    // The caller went away: the work carries on and its events go nowhere.
    (void)progress.send(std::move(event));
}

server::http::Response progress_stream(std::string name, ProgressBody body)
{
    auto [sender, receiver] = make_channel<json::Value>(PROGRESS_ROOM);
    // The job holds the only sending end: the stream ends once the job and its copies are done.
    auto spawned = spawn_detached(name, [body = std::move(body), sender = std::move(sender)]() mutable {
        if (auto done = body(sender); !done)
            send_progress(sender, json::Object {{"error", done.error().message()}});
    });
    if (!spawned)
        return error_response(spawned.error());
    return sse_response(std::move(receiver));
}

} // namespace qlm::api
