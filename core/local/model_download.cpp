#include "core/local/model_hub.hpp"

#include "core/fs/fs.hpp"
#include "core/gguf/gguf.hpp"
#include "core/local/models.hpp"
#include "core/runtime/runtime.hpp"

#include <fmt/format.h>

namespace qlm::local {

namespace stdfs = std::filesystem;

namespace {

// The last event waits for room; a closed channel drops it.
void send_done(ChannelSender<json::Value> const& progress, std::string status)
{
    (void)progress.send(json::Object {{"done", true}, {"status", std::move(status)}});
}

// Downloads into the partial file, checks that it reads as a model and renames it into place: the
// rename alone makes a file visible under its own name.
Result<> fetch_checked(
    runtime::Download const& download, stdfs::path const& target, ChannelSender<json::Value> const& progress)
{
    QLM_TRY(runtime::download_resumable(download, progress));
    if (auto header = gguf::read_meta(download.part_path); !header) {
        std::error_code code;
        stdfs::remove(download.part_path, code);
        return fail(
            Error(fmt::format("the download is not a readable model file: {}", header.error().full_text()),
                ErrorKind::Parse));
    }
    return fs::move_entry(download.part_path, target);
}

} // namespace

Result<> download_model(LocalState const& state, std::string_view url, std::string_view file,
    records::Origin const& origin, std::optional<std::string> const& display_name,
    std::uint64_t expected_size, ChannelSender<json::Value> const& progress)
{
    if (!is_model_file_name(file))
        return fail(NOT_A_MODEL_FILE_NAME, ErrorKind::InvalidInput);
    auto const models = models_dir(state);
    auto const target = models / file;
    if (path_exists(target)) {
        send_done(progress, "Already installed");
        return {};
    }
    auto const shown = display_name ? *display_name : std::string(file);
    QLM_TRY(fetch_checked(
        {std::string(url), models / fmt::format("{}.part", file), "Downloading " + shown, expected_size},
        target, progress));
    // The file is in place; without the record the model is listed by its file name.
    (void)save_model_meta(state, file, origin, display_name);
    send_done(progress, fmt::format("{} is ready", shown));
    return {};
}

Result<> download_picture_part(
    LocalState& state, std::string_view file, ChannelSender<json::Value> const& progress)
{
    if (!is_model_file_name(file))
        return fail(NOT_A_MODEL_FILE_NAME, ErrorKind::InvalidInput);
    auto url = picture_part_url(state, file);
    if (!url) {
        auto meta = model_info(state, file);
        auto const& hub_file = meta.origin.hub_file;
        if (hub_file && hub_file->find('/') != std::string::npos) {
            auto const repo = hub_file->substr(0, hub_file->rfind('/'));
            auto const files = QLM_TRY(hub_repo_files(state, repo));
            for (auto const& entry : files)
                if (auto address = entry["mmproj_url"].as_string()) {
                    url = std::string(*address);
                    break;
                }
            auto origin = meta.origin;
            origin.mmproj_url = url;
            origin.mmproj_none = !url;
            // The picture part's address is only remembered: unsaved, it is looked up in the library again
            // next time.
            (void)save_model_meta(state, file, origin, std::nullopt);
        }
        if (!url)
            return fail(NO_PICTURE_PART, ErrorKind::NotFound);
    }
    auto const target = image_part_path(state, file);
    if (path_exists(target)) {
        send_done(progress, "It can already see pictures");
        return {};
    }
    QLM_TRY(fs::create_folders(target.parent_path()));
    QLM_TRY(fetch_checked(
        {*url, target.parent_path() / with_part_extension(file), "Downloading the picture part", 0}, target,
        progress));
    stop_if_serving(state, file);
    send_done(progress, "It can see pictures now");
    return {};
}

} // namespace qlm::local
