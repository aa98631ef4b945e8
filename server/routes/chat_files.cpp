#include "server/routes/chat_files.hpp"

#include "core/attachments/attachments.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "server/api/answer.hpp"
#include "server/api/percent.hpp"
#include "server/http/relay.hpp"
#include "server/routes/served_file.hpp"
#include "server/routes/sessions.hpp"

#include <algorithm>

namespace qlm::api {

namespace {

// The header counts only when every byte is visible ASCII or a tab.
std::optional<std::string> usable_file_name(Request const& request)
{
    auto const header = request.headers.get("x-filename");
    if (!header)
        return std::nullopt;
    bool const visible
        = std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    if (!visible)
        return std::nullopt;
    return std::string(*header);
}

} // namespace

Response post_sessions_files(engine::SharedEngine const& engine, Request& request)
{
    return upload_with(engine, request, account_nodes(*engine));
}

Response upload_with(engine::SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const raw_name = usable_file_name(request);
    auto const name = percent_decode(raw_name.value_or("file"));
    if (request.body_over_limit || request.body.size() > CHAT_FILE_LIMIT)
        return error_response(400, "file larger than 50 MB");

    auto const id = chat_id_of(request);
    auto stored = store::get_session(engine->store, id);
    bool const held_here = stored && *stored;
    if (auto home = place_chat(engine, id, nodes)) {
        qlm::http::Headers headers;
        headers.add("content-type", "application/octet-stream");
        headers.add("x-filename", raw_name.value_or("file"));
        auto answer = nodes.call(*home, "POST", "/api/sessions/" + id + "/files", std::move(headers),
            std::move(request.body), std::nullopt);
        if (!answer)
            return home_away_response(*engine, *home, held_here ? (*stored)->agent : std::string(), nodes);
        return relayed_response(answer->status, answer->headers, std::move(answer->body));
    }
    if (!held_here)
        return error_response(400, "no such session");
    auto const saved = QLM_API_TRY(
        attachments::save_file(engine->store, engine->paths.account_dir, id, name, request.body));
    return json_record_response(saved);
}

Response get_sessions_files(engine::SharedEngine const& engine, Request& request)
{
    return json_record_response(attachments::list_files(engine->paths.account_dir, chat_id_of(request)));
}

Response get_sessions_files_one(engine::SharedEngine const& engine, Request& request)
{
    auto folder = attachments::files_dir(engine->paths.account_dir, chat_id_of(request));
    if (!folder)
        return Response::empty(404);
    auto const name = attachments::safe_file_name(request.param("name").value_or(""));
    // A link that leads out of the folder is no file of the chat.
    auto const path = fs::contained_path(*folder, name);
    std::error_code failed;
    if (!path || !std::filesystem::is_regular_file(*path, failed))
        return Response::empty(404);
    // Read as it is sent: a file of 50 MB is never held whole.
    auto answer = streamed_file_response(attachments::mime_for(name), *path);
    if (!answer)
        return Response::empty(404);
    return std::move(*answer);
}

} // namespace qlm::api
