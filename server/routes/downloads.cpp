/*
 * Both handlers leave the state to the downloads table, so neither uses the engine; one lists its
 * entries and the other asks it to pause a single key.
 */
#include "server/routes/downloads.hpp"

#include "core/downloads/downloads.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/local.hpp"

#include <vector>

namespace qlm::api {

Response get_downloads(engine::SharedEngine const&, Request&)
{
    std::vector<records::DownloadProgress> entries;
    for (auto& entry : downloads::list())
        entries.push_back(std::move(entry.progress));
    return json_record_response(entries);
}

Response post_downloads_pause(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DlKey>(request));
    // The request still succeeds when nothing was paused; only "ok" turns false.
    return json_response(json::Object {{"ok", downloads::request_pause(body.key)}});
}

} // namespace qlm::api
