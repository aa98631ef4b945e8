/*
 * Decides where a media file is made and returns the result in one form. make prefers a cloud
 * service, then the computer set for the kind, and otherwise uses the local engine. For another
 * computer the request travels as JSON with its pictures inside, and the finished file comes back
 * as base64 text.
 */
#include "core/media_make/make.hpp"

#include "core/account/nodes.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"

#include <fmt/format.h>

namespace qlm::media {

namespace {

// A make on another computer answers only once the file is made: up to its limit and a minute.
constexpr std::chrono::seconds OTHER_COMPUTER_SLACK {60};

// Collects pieces until the reply has no more. An error part way drops what had arrived.
Result<std::string> whole_answer(account::NodeReply& reply)
{
    std::string body;
    while (auto piece = QLM_TRY(reply.next()))
        body += *piece;
    return body;
}

} // namespace

Result<MadeFiles> make(engine::Engine const& engine, std::string_view kind, json::Value const& request)
{
    config::MediaConfig media;
    {
        auto config = engine.config.read();
        media = clone_media_config(config->media);
    }
    if (uses_cloud_service(media, kind)) {
        auto const secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
        return make_cloud(media, secrets, kind, request);
    }
    auto const on = media.on.find(std::string(kind));
    // An empty entry counts as no other computer, so the make stays local.
    if (on != media.on.end() && !on->second.empty())
        return make_on_other_computer(engine, on->second, kind, request);
    return make_local(engine, kind, request);
}

Result<MadeFiles> make_on_other_computer(
    engine::Engine const& engine, std::string_view node_id, std::string_view kind, json::Value const& request)
{
    json::Object body = request.is_object() ? request.object() : json::Object {};
    if (auto const* images = body.find("images")) {
        // Copied before the erase, because `images` points into the body and would be left
        // dangling.
        auto const listed = *images;
        body.erase("images");
        if (auto const* list = listed.as_array()) {
            json::Array pictures;
            // Paths from this computer mean nothing on the other one, so the contents are sent.
            // Entries that are not text are skipped, but one unreadable file ends the make.
            for (auto const& element : *list) {
                auto path = element.as_string();
                if (!path)
                    continue;
                auto const bytes = QLM_TRY(fs::read_file(std::filesystem::path(*path)));
                pictures.push_back(json::Object {{"name", std::filesystem::path(*path).filename().string()},
                    {"b64", encoding::base64_encode(bytes)}});
            }
            body.insert_or_assign("pictures_b64", std::move(pictures));
        }
    }
    // Set after the request was copied, so a "kind" inside the request cannot replace the one
    // asked for.
    body.insert_or_assign("kind", std::string(kind));
    std::uint64_t limit = 0;
    {
        auto config = engine.config.read();
        limit = make_limit_secs(config->media);
    }
    // The idle limit is the make limit plus the slack: 600 s becomes 660 s, so the other computer
    // can report its own timeout first.
    auto reply = QLM_TRY(account::call_node_with_idle_limit(std::chrono::seconds(limit) + OTHER_COMPUTER_SLACK,
        engine, node_id, "POST", "/api/media/make", {{"content-type", "application/json"}},
        json::to_string(json::Value(std::move(body)))));
    auto const text = QLM_TRY(whole_answer(reply));
    auto const answer = json::parse(text);
    if (!answer)
        return fail("The other computer answered, but not with a finished file.", ErrorKind::Http);
    if (auto error = (*answer)["error"].as_string())
        return fail(std::string(*error), ErrorKind::Http);
    auto decoded = encoding::base64_decode((*answer)["b64"].as_string().value_or(""));
    if (!decoded)
        return fail("The file from the other computer arrived damaged. Try again.", ErrorKind::Http);
    MadeFiles made;
    // The content is held in memory and no path is set, so take_bytes hands it over without
    // touching the disk.
    made.push_back(MadeFile {std::string((*answer)["name"].as_string().value_or("result")),
        std::string((*answer)["mime"].as_string().value_or("application/octet-stream")),
        std::string(decoded->begin(), decoded->end())});
    return made;
}

} // namespace qlm::media
