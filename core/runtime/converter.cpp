/*
 * Installs the model converter, one script and two folders, into the llama runtime's folder.
 * ensure_converter downloads it when a piece is missing, choosing the installed runtime's build,
 * while check_converter_archive takes a local archive and insists that the tag in its name equals
 * that build. Both hand over to unpack_converter, which extracts into a scratch folder and then
 * moves the pieces across one at a time.
 */
#include "core/runtime/runtime.hpp"

#include "core/process/process.hpp"
#include "core/runtime/install_steps.hpp"
#include "core/util/paths.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

// The order matters: converter_script_path takes the first as the script, and ensure_converter
// expects the other two to be folders.
constexpr std::array<std::string_view, 3> PIECES {"convert_hf_to_gguf.py", "conversion", "gguf-py"};

bool is_tag(std::string_view text)
{
    // "b4567" is a tag; "b" and "4567" are not. Nothing but digits after the b also means that the
    // tag cannot bring a slash into the paths built from it.
    return text.size() >= 2 && text.front() == 'b'
        && std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first word of the installed runtime's VERSION: its build.
std::string installed_build(stdfs::path const& data_root)
{
    auto const version = llama_version(data_root);
    // "b4567 extra" gives "b4567", and text without white space is taken whole. An empty result is
    // read by the callers as no runner installed.
    return version.substr(0, version.find_first_of(" \t\r\n"));
}

} // namespace

stdfs::path converter_script_path(stdfs::path const& data_root)
{
    return llama_dir(data_root) / PIECES[0];
}

std::string converter_source_address(std::string_view tag)
{
    return fmt::format("{}/ggml-org/llama.cpp/archive/refs/tags/{}.tar.gz", base_address(Base::Llama), tag);
}

Result<> unpack_converter(stdfs::path const& data_root, stdfs::path const& archive, std::string_view tag)
{
    auto const unpack = runtime_dir(data_root) / "convert.unpack";
    QLM_TRY(fresh_folder(unpack));
    // Looking at the content first gives a file of the wrong kind its own error, instead of a
    // failed tar run.
    if (archive_kind(archive) != ArchiveKind::Gzip) {
        remove_tree(unpack);
        return fail(NOT_CONVERTER_SOURCE, ErrorKind::InvalidInput);
    }
    // Members are asked for by full name, such as "llama.cpp-b4567/gguf-py", so the tag must be
    // the one the archive was made for, or tar finds none of them.
    auto const prefix = fmt::format("llama.cpp-{}", tag);
    ProcessOptions options;
    options.program = "tar";
    options.args = {"-xzf", archive.string(), "-C", unpack.string()};
    for (auto piece : PIECES)
        options.args.push_back(fmt::format("{}/{}", prefix, piece));
    auto ran = QLM_TRY(Process::run(std::move(options), {.time_limit = std::chrono::hours(1)}));
    if (!ran.status.success()) {
        remove_tree(unpack);
        return fail("could not unpack the converter (the file may be damaged or cut short)");
    }
    auto const llama = llama_dir(data_root);
    for (auto piece : PIECES) {
        // The old piece has to go first, because rename does not replace a folder that has
        // content.
        remove_tree(llama / piece);
        std::error_code code;
        stdfs::rename(unpack / prefix / piece, llama / piece, code);
        if (code)
            return fail(
                Error::from_error_code(code, fmt::format("moving {} into {}", piece, llama.string())));
    }
    remove_tree(unpack);
    if (!entry_exists(converter_script_path(data_root)))
        return fail("the converter was not in the archive", ErrorKind::NotFound);
    return {};
}

Result<stdfs::path> check_converter_archive(stdfs::path const& data_root, stdfs::path const& archive)
{
    constexpr std::string_view SUFFIX = ".tar.gz";
    constexpr std::string_view SOURCE_PREFIX = "llama.cpp-";
    auto const name = util::file_name_text(archive);
    if (!name.ends_with(SUFFIX))
        return fail(NOT_CONVERTER_FILE, ErrorKind::InvalidInput);
    std::string_view tag = std::string_view(name).substr(0, name.size() - SUFFIX.size());
    // Both "llama.cpp-b4567.tar.gz" and "b4567.tar.gz" lead to the tag b4567.
    while (tag.starts_with(SOURCE_PREFIX))
        tag.remove_prefix(SOURCE_PREFIX.size());
    if (!is_tag(tag))
        return fail(NOT_CONVERTER_FILE, ErrorKind::InvalidInput);
    // The build is compared before anything is unpacked, so a mismatch leaves the present
    // converter untouched.
    auto const runner = installed_build(data_root);
    if (runner.empty())
        return fail("Load the model runner first; the converter has to match it.", ErrorKind::NotFound);
    if (runner != tag)
        return failf(ErrorKind::InvalidInput,
            "This converter is for {}, but the runner here is {}. Load the converter of the same build.", tag,
            runner);
    QLM_TRY(unpack_converter(data_root, archive, tag));
    return converter_script_path(data_root);
}

Result<> ensure_converter(
    stdfs::path const& data_root, ChannelSender<json::Value> const& progress, DownloadWaits const& waits)
{
    auto const llama = llama_dir(data_root);
    std::error_code code;
    if (entry_exists(llama / PIECES[0]) && stdfs::is_directory(llama / PIECES[1], code)
        && stdfs::is_directory(llama / PIECES[2], code))
        return {};
    auto tag = installed_build(data_root);
    // Without an installed runtime there is no build to match, so the built-in one is fetched.
    if (tag.empty())
        tag = BUILTIN_BUILD;
    send_step(progress, "Fetching the model converter");
    // The fixed name lets a later call resume from the bytes already here; the file is removed
    // only once unpacking has succeeded.
    auto const part = runtime_dir(data_root) / "convert.part";
    QLM_TRY(download_resumable(
        {.url = converter_source_address(tag), .part_path = part, .label = "Downloading the model converter"},
        progress, waits));
    QLM_TRY(unpack_converter(data_root, part, tag));
    remove_tree(part);
    return {};
}

} // namespace qlm::runtime
