/*
 * Opens links through a detached xdg-open process, stores and serves the person's picture, and
 * reports or frees storage. A link has to pass the length, character and scheme checks before a
 * process is started. Upload and download of the picture meet in the account folder, where the
 * file is named avatar plus an extension; that name later yields the content type sent back.
 */
#include "server/routes/this_computer.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/process/process.hpp"
#include "core/storage/storage.hpp"
#include "core/threads/spawn.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/devices.hpp"
#include "server/http/content_type.hpp"
#include "server/http/web_dir.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace qlm::api {

namespace {

struct PictureType {
    std::string_view content_type;
    std::string_view extension;
};

constexpr std::array<PictureType, 3> PICTURE_UPLOAD_TYPES = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
}};
// Wider than the upload types: jpeg and svg are never written by an upload, but a file with such a
// name is still cleared away by one.
constexpr std::array<std::string_view, 5> PICTURE_EXTENSIONS = {"png", "jpg", "jpeg", "webp", "svg"};

constexpr std::array<std::string_view, 4> LINK_SCHEMES = {"https://", "http://", "mailto:", "tel:"};

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    return std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
        // Lowers A to Z by hand, so the result does not depend on the locale and other bytes must
        // match exactly.
        auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// Refuses spaces, control characters and bytes above 0x7e; the last fail whether char is signed
// (negative) or unsigned (too large). Empty text passes.
bool is_visible_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

} // namespace

bool is_openable_link(std::string_view link)
{
    if (link.size() > MAX_LINK_BYTES || text::has_control_character(link))
        return false;
    return std::ranges::any_of(LINK_SCHEMES, [&](auto scheme) { return starts_with_ascii_nocase(link, scheme); });
}

Response post_open_url(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::OpenUrl>(request));
    if (!request.from_this_computer())
        return error_response(403, "only this computer's own window can open links here");
    // The trimmed copy is both what is checked and what is passed on, since a leading space would
    // hide the scheme. A link that passes starts with a scheme, so xdg-open cannot take it for an
    // option.
    auto const link = std::string(text::trim(body.url));
    if (!is_openable_link(link))
        return error_response(400, "not a link this app opens");
    ProcessOptions options;
    options.program = "xdg-open";
    options.args = {link};
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto opener = Process::create(std::move(options));
    if (!opener)
        return error_response(500, fmt::format("could not open the browser: {}", opener.error().message()));
    // The handler ends the program when it is dropped: a short-lived thread waits for it instead.
    auto waited = spawn_detached("open-url", [opener = std::move(*opener)]() mutable {
        if (auto ended = opener.wait(); !ended)
            log::debug(API_LOG_TARGET, "open-url: {}", ended.error().message());
    });
    if (!waited)
        return error_response(500, fmt::format("could not open the browser: {}", waited.error().message()));
    // Says that xdg-open was started, not that the link opened: its end is awaited on the other
    // thread, after this answer may have gone out.
    return ok_response();
}

Response get_me_avatar(engine::SharedEngine const& engine, Request&)
{
    auto const file = find_my_avatar(engine->paths.account_dir);
    if (!file)
        return Response::empty(404);
    // The file can vanish between the search and this read, so a failed read answers 404 like a
    // missing picture.
    auto bytes = fs::read_file(*file);
    if (!bytes)
        return Response::empty(404);
    auto const extension = file->extension().string();
    Response response;
    response.headers.add("content-type", std::string(server::http::content_type_for(file->filename().string())));
    // The address stays the same when the picture changes, so a browser has to ask again before it
    // reuses its copy.
    response.headers.add("cache-control", "no-cache");
    // The picture is the person's own bytes, unexamined: never sniffed, and an svg runs no script.
    response.headers.add("x-content-type-options", "nosniff");
    if (extension == ".svg")
        response.headers.add("content-security-policy", "sandbox");
    response.body = std::move(*bytes);
    return response;
}

Response post_me_avatar(engine::SharedEngine const& engine, Request& request)
{
    auto const header = request.headers.get("content-type");
    // The match is exact: "image/png" is found, "IMAGE/PNG" or a type with parameters is not. A
    // missing header ends in the same refusal through end().
    auto const type = header && is_visible_ascii(*header)
        ? std::ranges::find(PICTURE_UPLOAD_TYPES, *header, &PictureType::content_type)
        : PICTURE_UPLOAD_TYPES.end();
    if (type == PICTURE_UPLOAD_TYPES.end())
        return error_response(400, "Use a PNG, JPEG or WebP picture");
    // Exactly 5242880 bytes still pass; one more is refused.
    if (request.body_over_limit || request.body.size() > OWN_PICTURE_LIMIT)
        return error_response(400, "That picture is larger than 5 MB");
    auto const folder = engine->paths.account_dir / "me";
    QLM_API_TRY(fs::create_folders(folder));
    QLM_API_TRY(fs::replace_file(folder / fmt::format("avatar.{}", type->extension), request.body));
    // Leaves one picture behind. After a webp upload an older avatar.png would otherwise still be
    // found first and hide the new file. The extension just written is skipped, and a file that
    // does not exist is no error for remove.
    for (auto const extension : PICTURE_EXTENSIONS) {
        if (extension == type->extension)
            continue;
        std::error_code ignored;
        std::filesystem::remove(folder / fmt::format("avatar.{}", extension), ignored);
    }
    return ok_response();
}

Response get_storage(engine::SharedEngine const& engine, Request&)
{
    // Copied, so the config's read handle is released before the folders are examined.
    auto const media = engine->config.read()->media;
    auto const overview = QLM_API_TRY(storage::overview(engine->paths, *engine->local, media));
    return json_response(overview);
}

Response post_storage_clear(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::StorageClear>(request));
    // When both fields are given, leftover wins and dir is ignored.
    auto const freed = body.leftover.empty() ? storage::clear(engine->paths, body.dir)
                                             : storage::remove_leftover(engine->paths, body.leftover);
    if (!freed)
        return error_response(freed.error());
    return json_response(json::Object {{"freed", *freed}, {"ok", true}});
}

} // namespace qlm::api
