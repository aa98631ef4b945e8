/*
 * Puts the uv and uvx programs into uv_dir under the data root, next to a VERSION file that names
 * their version. The bytes come either from PyPI, where the newest wheel is looked up, downloaded
 * and checked against its SHA-256, or from a local file that is a wheel or the platform's release
 * archive. Both wheel routes meet in install_uv_wheel; the archive route unpacks, copies and then
 * asks the new program for its version. VERSION is written after both programs, so an install that
 * fails earlier does not record a new version.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "core/runtime/install_steps.hpp"
#include "core/runtime/zip_reader.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

bool names_this_computer(std::string_view name)
{
    for (auto tag : PLATFORM.uv_wheel_tags)
        if (name.find(tag) == std::string_view::npos)
            return false;
    return name.ends_with(".whl");
}

// A value that is not a string becomes empty text, so callers test for empty instead of handling
// an error.
std::string text_of(json::Value const& value)
{
    return std::string(value.as_string().value_or(""));
}

// What download_uv needs from one file entry. A size of 0 means that the entry gave no usable
// number.
struct WheelRecord {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// The first wheel for this computer among the newest version's files that publishes its checksum.
std::optional<WheelRecord> wheel_for_this_computer(json::Value const& files)
{
    auto const* list = files.as_array();
    // A version with no file list ends here and reaches the user as NotFound from download_uv.
    if (list == nullptr)
        return std::nullopt;
    for (auto const& file : *list) {
        WheelRecord record {.url = text_of(file["url"]),
            .sha256 = text_of(file["digests"]["sha256"]),
            .size = file["size"].as_u64().value_or(0)};
        if (names_this_computer(text_of(file["filename"])) && !record.sha256.empty())
            return record;
    }
    return std::nullopt;
}

Result<> write_version(stdfs::path const& folder, std::string_view version)
{
    return fs::write_unshared_file(folder / "VERSION", version);
}

} // namespace

Result<> download_uv(
    stdfs::path const& data_root, ChannelSender<json::Value> const& events, DownloadWaits const& waits)
{
    send_step(events, "Finding the current uv release");
    http::Request request {.url = base_address(Base::Pypi) + "/uv/json", .options = download_client()};
    auto answer = QLM_TRY(http::send(request));
    auto document = QLM_TRY(json::parse(answer.body));
    auto const version = text_of(document["info"]["version"]);
    auto record = wheel_for_this_computer(document["releases"][version]);
    if (!record)
        return fail("no build of uv for this computer on PyPI", ErrorKind::NotFound);
    // The name is fixed, so a later call finds whatever an interrupted download left. A failure in
    // download_resumable returns before either removal below.
    auto const part = runtime_dir(data_root) / "uv.part";
    QLM_TRY(download_resumable({.url = record->url,
                                   .part_path = part,
                                   .label = fmt::format("Downloading uv {}", version),
                                   .expected_size = record->size},
        events, waits));
    auto digest = QLM_TRY(file_sha256(part));
    if (digest != record->sha256) {
        // Bytes that failed the check must go, or the next call would try to resume from them.
        remove_tree(part);
        return fail("the uv download did not match its published checksum", ErrorKind::InvalidInput);
    }
    // The result is held back so that the wheel is removed whether or not the install worked;
    // returning on the error at once would skip the removal.
    auto installed = install_uv_wheel(data_root, part, version);
    remove_tree(part);
    QLM_TRY(std::move(installed));
    send_finished(events, "Python runner ready");
    return {};
}

// Walks the wheel once and writes the two programs as it meets them. The version must be the one
// inside the wheel, since it is part of the folder searched: 0.13.8 looks for
// uv-0.13.8.data/scripts/uv and the same path ending in uvx.
Result<> install_uv_wheel(stdfs::path const& data_root, stdfs::path const& wheel, std::string_view version)
{
    auto const folder = uv_dir(data_root);
    QLM_TRY(fs::create_folders(folder));
    auto reader = QLM_TRY(ZipReader::open(wheel));
    auto const prefix = fmt::format("uv-{}.data/scripts/", version);
    bool wrote_uv = false;
    bool wrote_uvx = false;
    while (auto entry = QLM_TRY(reader.next())) {
        if (!entry->path.starts_with(prefix))
            continue;
        auto const rest = entry->path.substr(prefix.size());
        // Compared whole, so only these two fixed names are ever joined to the folder, never a
        // longer path from the archive.
        if (rest != "uv" && rest != "uvx")
            continue;
        // This writes the entry that next() has just returned, so it must run before the loop asks
        // for another. The mode is fixed at 0755 and the one stored in the wheel is not used.
        QLM_TRY(reader.write_to(folder / rest, 0755));
        (rest == "uv" ? wrote_uv : wrote_uvx) = true;
    }
    if (!wrote_uv || !wrote_uvx)
        return fail("uv and uvx were not both in the package", ErrorKind::NotFound);
    return write_version(folder, version);
}

// The file name alone chooses the route: an exact match with the platform's release name is
// unpacked, and anything else must pass as a wheel name or is refused.
Result<> install_uv_archive(
    stdfs::path const& data_root, stdfs::path const& file, ChannelSender<json::Value> const& events)
{
    auto const name = util::file_name_text(file);
    if (name != PLATFORM.uv_release) {
        auto version = uv_wheel_version(file);
        if (!version)
            return fail(not_uv_archive_error(name));
        QLM_TRY(install_uv_wheel(data_root, file, *version));
        send_finished(events, "Python runner ready");
        return {};
    }
    // Unpacking happens outside uv_dir, so programs already installed there stay untouched until
    // both new ones have been found.
    auto const unpack = runtime_dir(data_root) / "uv.unpack";
    QLM_TRY(fresh_folder(unpack));
    QLM_TRY(unpack_archive(file, unpack));
    auto uv = find_program_in_tree(unpack, "uv");
    auto uvx = find_program_in_tree(unpack, "uvx");
    if (!uv || !uvx) {
        remove_tree(unpack);
        return fail("uv and uvx were not both in that archive", ErrorKind::NotFound);
    }
    auto const folder = uv_dir(data_root);
    QLM_TRY(fs::create_folders(folder));
    for (auto const& [from, to] : {std::pair {*uv, folder / "uv"}, std::pair {*uvx, folder / "uvx"}})
        QLM_TRY(fs::copy_regular_file(from, to));
    remove_tree(unpack);
    // The release name is not parsed for a version, so the installed program is asked. If it
    // cannot be run, VERSION is written empty and the install still counts as done.
    ProcessOptions options;
    options.program = (folder / "uv").string();
    options.args = {"--version"};
    auto ran = Process::run(std::move(options), {.time_limit = VERSION_LIMIT});
    auto version = version_word(ran ? std::optional(ran->stdout_bytes) : std::nullopt);
    QLM_TRY(write_version(folder, version.value_or("")));
    send_finished(events, "Python runner ready");
    return {};
}

// Takes the text between "uv-" and the next dash, so uv-0.13.8-py3-none-TAG.whl gives 0.13.8 when
// TAG fits this platform. Only the first character is checked to be a digit.
std::optional<std::string> uv_wheel_version(stdfs::path const& path)
{
    auto const name = util::file_name_text(path);
    if (!names_this_computer(name) || !name.starts_with("uv-"))
        return std::nullopt;
    auto rest = std::string_view(name).substr(3);
    auto version = rest.substr(0, rest.find('-'));
    if (version.empty() || version.front() < '0' || version.front() > '9')
        return std::nullopt;
    return std::string(version);
}

// Searches at any depth and returns the first match, so the archive's own folder layout does not
// matter. An error during the walk ends it and counts as not found.
std::optional<stdfs::path> find_program_in_tree(stdfs::path const& folder, std::string_view name)
{
    std::error_code code;
    for (auto it = stdfs::recursive_directory_iterator(
             folder, stdfs::directory_options::skip_permission_denied, code);
         !code && it != stdfs::end(it); it.increment(code)) {
        if (it->path().filename() == name)
            return it->path();
    }
    return std::nullopt;
}

// Returns the second word, so "uv 0.13.8" gives "0.13.8". No output gives none, while output with
// fewer than two words gives an empty string.
std::optional<std::string> version_word(std::optional<std::string> const& output)
{
    if (!output)
        return std::nullopt;
    auto const text = text::to_valid_utf8(*output);
    std::string_view rest = text;
    for (int word = 0;; ++word) {
        auto start = rest.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos)
            return std::string();
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\r\n\f\v");
        if (word == 1)
            return std::string(rest.substr(0, end));
        // A word that runs to the end empties the rest, so the next turn returns the empty string.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
}

Error not_uv_archive_error(std::string_view)
{
    return Error::format(ErrorKind::InvalidInput,
        "That is not uv for this computer. Its file is named like uv-0.13.8-py3-none-{}.whl, or {}.",
        PLATFORM.uv_wheel_example_tag, PLATFORM.uv_release);
}

} // namespace qlm::runtime
