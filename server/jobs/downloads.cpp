#include "core/base/time.hpp"
#include "core/fs/fs.hpp"
#include "core/gguf/gguf.hpp"
#include "core/local/catalog.hpp"
#include "core/local/install.hpp"
#include "core/local/model_hub.hpp"
#include "core/local/models.hpp"
#include "core/local/names.hpp"
#include "core/runtime/runtime.hpp"
#include "core/threads/spawn.hpp"
#include "server/jobs/jobs.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace qlm::api {

namespace {

namespace stdfs = std::filesystem;

std::string picture_part_note(Error const& error)
{
    return fmt::format(
        "The model is ready; its picture part did not download ({}). Try again from Your models.", error.message());
}

// The picture part after the model: its failure is a note, not a failed job.
void fetch_picture_part(engine::Engine const& engine, std::string const& file, Progress const& progress)
{
    if (auto fetched = local::download_picture_part(*engine.local, file, progress); !fetched)
        send_progress(progress, json::Object {{"status", picture_part_note(fetched.error())}});
}

records::Origin new_origin(std::string source)
{
    records::Origin origin;
    origin.source = std::move(source);
    origin.created = time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric);
    return origin;
}

bool is_piece_file_name(std::string_view file)
{
    return local::is_model_file_name(file) && local::parse_shard_suffix(file).has_value();
}

// Every piece into the models folder, each through its ".part" file, skipping those on disk; the
// events of a piece count from the bytes before it towards the whole model's total.
Result<> download_pieces(engine::Engine const& engine, bodies::GetUrl const& request, records::Origin const& origin,
    std::string const& name, Progress const& progress)
{
    std::uint64_t total = 0;
    for (auto const& piece : request.parts)
        total += piece.size_bytes;
    std::uint64_t done_before = 0;
    auto const models = local::models_dir(*engine.local);
    auto const count = request.parts.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto const& piece = request.parts[i];
        if (!is_piece_file_name(piece.file))
            return fail(Error::format(ErrorKind::InvalidInput, "not a piece of a split model: {}", piece.file));
        auto const target = models / piece.file;
        auto const part = models / (piece.file + ".part");
        std::error_code error;
        if (stdfs::exists(target, error)) {
            done_before += piece.size_bytes;
            continue;
        }
        auto [piece_sender, piece_receiver] = make_channel<json::Value>(PROGRESS_ROOM);
        // The relay never waits on the request's channel: a slow reader never slows the download.
        std::thread relay(runtime::relay_progress, std::move(piece_receiver), progress, done_before, total);
        auto downloaded = runtime::download_resumable(
            runtime::Download {
                .url = piece.url,
                .part_path = part,
                .label = fmt::format("Downloading {} (piece {} of {})", name, i + 1, count),
                .expected_size = piece.size_bytes,
            },
            piece_sender);
        { auto const drop = std::move(piece_sender); }
        relay.join();
        QLM_TRY(std::move(downloaded));
        if (i == 0) {
            if (auto meta = gguf::read_meta(part); !meta) {
                stdfs::remove(part, error);
                return fail(Error::format(ErrorKind::InvalidInput, "the first piece is not a readable model file: {}",
                    meta.error().message()));
            }
        }
        QLM_TRY(fs::move_entry(part, target));
        done_before += piece.size_bytes;
    }
    // The files are in place; without the record the model is listed by its file name.
    (void)local::save_model_meta(*engine.local, request.parts.front().file, origin, name);
    send_progress(progress, json::Object {{"done", true}, {"status", name + " is ready"}});
    return {};
}

} // namespace

Result<> picture_part_job(engine::SharedEngine const& engine, std::string const& file, Progress const& progress)
{
    return local::download_picture_part(*engine->local, file, progress);
}

Result<> runner_reinstall_job(engine::SharedEngine const& engine, Progress const& progress)
{
    return local::install_llama(*engine->local, progress);
}

Result<> catalogue_download_job(engine::SharedEngine const& engine, std::string const& id, Progress const& progress)
{
    auto const entry = local::catalog_entry_by_id(id);
    if (!entry)
        return fail(UNKNOWN_CATALOGUE_MODEL, ErrorKind::NotFound);
    auto origin = new_origin("catalog");
    origin.hf_repo = entry->base_repo;
    if (!entry->mmproj_url.empty())
        origin.mmproj_url = entry->mmproj_url;
    QLM_TRY(local::download_model(
        *engine->local, entry->url, entry->file, origin, entry->name, entry->size_bytes, progress));
    if (!entry->mmproj_url.empty())
        fetch_picture_part(*engine, entry->file, progress);
    return {};
}

std::string address_display_name(std::string_view file)
{
    if (auto const piece = local::parse_shard_suffix(file))
        return piece->base;
    while (file.ends_with(".gguf"))
        file.remove_suffix(5);
    return std::string(file);
}

Result<> address_download_job(
    engine::SharedEngine const& engine, bodies::GetUrl const& request, Progress const& progress)
{
    auto origin = new_origin("hub");
    origin.hub_file = request.repo + "/" + request.file;
    auto const library = runtime::base_address(runtime::Base::Hub) + "/" + request.repo + "/";
    if (request.mmproj_url && request.mmproj_url->starts_with(library))
        origin.mmproj_url = request.mmproj_url;
    auto const name = address_display_name(request.file);
    if (request.parts.size() > 1) {
        QLM_TRY(download_pieces(*engine, request, origin, name, progress));
    } else {
        QLM_TRY(local::download_model(
            *engine->local, request.url, request.file, origin, name, request.size_bytes, progress));
    }
    if (origin.mmproj_url)
        fetch_picture_part(*engine, request.file, progress);
    // The model is ready either way; a failed reload lists it at the next one.
    (void)engine::reload_config(*engine);
    return {};
}

} // namespace qlm::api
