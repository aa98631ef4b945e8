#include "server/routes/media.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/media_make/make.hpp"
#include "core/threads/channel.hpp"
#include "core/threads/spawn.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/media.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qlm::api {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MAKE_PICTURES = 4;
// The made file's bytes encoded into one piece of the answer: a multiple of three, so that only
// the last piece has padding.
constexpr std::size_t B64_PIECE_BYTES = 3 * 65536;
// Encoded pieces waiting for the connection: enough to keep it busy, little memory.
constexpr std::size_t B64_PIECES_AHEAD = 4;

// The engine's own requests carry the token of its start.
http::Request to_engine(std::string method, std::string_view path, std::chrono::milliseconds limit)
{
    http::Request request {.method = std::move(method), .url = media::engine_base_url() + std::string(path)};
    request.options = media::cloud_client(limit);
    request.options.follow_redirects = false;
    request.headers.set(media::ENGINE_TOKEN_HEADER, media::engine_token());
    return request;
}

using B64Piece = Result<std::optional<std::string>>;

// Reads the made file and writes its answer text piece by piece into `pieces`, none after the
// last; stops early once the answer's receiver is gone.
void encode_made_file(media::MadeBytes source, std::string rest, ChannelSender<B64Piece> const& pieces)
{
    std::string input;
    input.resize(B64_PIECE_BYTES);
    std::string_view opening = R"({"b64":")";
    for (;;) {
        auto const got = source.read(input);
        if (!got) {
            // A reader that went away takes no error; there is nobody to tell.
            (void)pieces.send(std::unexpected(got.error()));
            return;
        }
        std::string piece;
        piece.reserve(opening.size() + (*got + 2) / 3 * 4 + rest.size());
        piece += opening;
        opening = {};
        encoding::base64_append(piece, encoding::bytes_of(std::string_view(input).substr(0, *got)));
        bool const last = *got < input.size();
        if (last)
            piece += rest;
        if (!pieces.send(std::optional<std::string>(std::move(piece))) || last)
            break;
    }
    // A reader that went away takes no end; there is nobody to tell.
    (void)pieces.send(std::optional<std::string>());
}

// The first made file as {"b64", "mime", "name"}; the others' engine files go.
Response first_made_file(Result<media::MadeFiles> made)
{
    if (!made)
        return error_response(made.error());
    if (made->empty())
        return error_response(400, "the engine made nothing");
    for (std::size_t i = 1; i < made->size(); ++i)
        // Opened and dropped unread, each other file's engine output is removed.
        (void)media::open_bytes((*made)[i]);
    auto& first = made->front();
    auto source = QLM_API_TRY(media::open_bytes(first));
    auto rest = R"(","mime":)" + json::to_string(json::Value(first.mime)) + R"(,"name":)"
        + json::to_string(json::Value(first.name)) + "}";
    // Neither a clip nor its base64 is ever held whole, and a thread of its own reads and encodes
    // the next pieces while the connection sends the last ones.
    auto [sender, receiver] = make_channel<B64Piece>(B64_PIECES_AHEAD);
    QLM_API_TRY(spawn_detached("qlm-media-b64",
        [source = std::move(source), rest = std::move(rest), sender = std::move(sender)]() mutable {
            encode_made_file(std::move(source), std::move(rest), sender);
        }));
    qlm::http::Headers headers;
    headers.add("content-type", std::string(JSON_CONTENT_TYPE));
    return Response::streamed(200, std::move(headers),
        [receiver = std::move(receiver)](std::stop_token const&) mutable -> B64Piece {
            if (auto piece = receiver.recv())
                return std::move(*piece);
            return fail("the made file's reading ended early");
        });
}

// The pictures of the request written into the scratch folder, at most four: their paths.
Result<json::Array> write_pictures(json::Value const& pictures, std::filesystem::path const& scratch)
{
    json::Array paths;
    auto const* list = pictures.as_array();
    if (!list)
        return paths;
    for (std::size_t place = 0; place < std::min(list->size(), MAKE_PICTURES); ++place) {
        auto const& entry = (*list)[place];
        auto const name = attachments::safe_file_name(entry["name"].as_string().value_or("picture.png"));
        auto decoded = encoding::base64_decode(entry["b64"].as_string().value_or(""));
        std::string const bytes = decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
        auto const file = scratch / fmt::format("{}-{}", place, name);
        QLM_TRY(fs::write_unshared_file(file, bytes));
        paths.push_back(file.string());
    }
    return paths;
}

} // namespace

Response get_media_engine_status(engine::SharedEngine const&, Request&)
{
    std::optional<json::Value> health;
    if (auto answer = http::send(to_engine("GET", "/health", 3s)))
        if (auto parsed = json::parse(answer->body))
            health = std::move(*parsed);
    return json_response(json::Object {{"download", media::engine_download_status()},
        {"health", health ? *health : json::Value(nullptr)}, {"running", health.has_value()}});
}

Response post_media_engine_download(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::EngineDl>(request));
    QLM_API_TRY(media::ensure_engine(*engine));
    auto const media = media::clone_media_config(engine->config.read()->media);
    auto const catalogue = media::model_catalog(media);
    json::Value allow(nullptr);
    if (auto entry = std::ranges::find(catalogue, body.model, &media::MediaModel::repo);
        entry != catalogue.end()) {
        json::Array patterns;
        for (auto const& pattern : entry->allow)
            patterns.push_back(pattern);
        allow = std::move(patterns);
    }
    auto fetch = to_engine("POST", "/download", 20s);
    fetch.headers.set("content-type", "application/json");
    fetch.body = json::to_string(
        json::Value(json::Object {{"allow", std::move(allow)}, {"kind", body.kind}, {"model", body.model}}));
    auto const answer = QLM_API_TRY(http::send(fetch));
    if (answer.status >= 200 && answer.status <= 299)
        return ok_response();
    auto const refusal = json::parse(answer.body).value_or(json::Value());
    if (auto text = refusal["error"].as_string())
        return error_response(400, *text);
    return error_response(400, "the engine refused the download");
}

Response post_media_make(engine::SharedEngine const& engine, Request& request)
{
    auto const media = media::clone_media_config(engine->config.read()->media);
    if (!media.share)
        return error_response(400,
            "That computer does not share its engine with your other devices. Switch it on there in Settings "
            "› "
            "Picture, video, music.");
    auto asked = QLM_API_TRY(json_body<json::Value>(request));
    json::Object body = asked.is_object() ? asked.object() : json::Object {};
    std::string kind = "image";
    if (auto const* given = body.find("kind"); given && given->is_string())
        kind = std::string(given->string());
    body.erase("kind");
    if (kind != "image" && kind != "video" && kind != "music")
        return error_response(400, "unknown kind " + kind);
    if (auto on = media.on.find(kind); on != media.on.end() && !on->second.empty())
        return error_response(
            400, "That computer sends this kind of work on to yet another computer, so it cannot take it.");
    auto const scratch = engine->paths.data_root / "tmp" / ("from-device-" + ids::new_uuid_v4());
    if (auto made = fs::create_folders(scratch); !made)
        return error_response(400, made.error().message());
    auto answer = [&] {
        json::Value const pictures
            = body.contains("pictures_b64") ? *body.find("pictures_b64") : json::Value();
        body.erase("pictures_b64");
        auto paths = write_pictures(pictures, scratch);
        if (!paths)
            return error_response(paths.error());
        body.insert_or_assign("images", std::move(*paths));
        return first_made_file(media::make_local(*engine, kind, json::Value(std::move(body))));
    }();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return answer;
}

Response post_media_try(engine::SharedEngine const& engine, Request& request)
{
    auto const asked = QLM_API_TRY(json_body<json::Value>(request));
    return json_response(QLM_API_TRY(media::try_media(*engine, asked)));
}

} // namespace qlm::api
