/*
 * Downloads a llama.cpp release archive and puts it in place as the runtime's llama folder. The
 * download in install_llama ends in install_llama_archive, which can also be given an archive
 * directly. That step unpacks beside the installed build and checks the result before
 * replace_part_folder swaps it in, so a bad archive leaves the working build alone. VERSION is
 * written into the new folder after the swap.
 */
#include "core/runtime/runtime.hpp"

#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/runtime/install_steps.hpp"

#include <system_error>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

constexpr auto START_TEST_LIMIT = std::chrono::seconds(60);

// The folder that holds the build: the unpacking folder itself when llama-server is at its top,
// else its first folder that is not a link (release archives hold one top folder).
Result<stdfs::path> build_folder(stdfs::path const& unpack)
{
    if (entry_exists(unpack / PLATFORM.llama_server))
        return unpack;
    auto top = QLM_TRY(first_subfolder(unpack));
    if (!top)
        return fail(ARCHIVE_EMPTY, ErrorKind::NotFound);
    return *top;
}

// False when the program cannot be run, exceeds the time limit or exits with a failure.
bool starts_here(stdfs::path const& folder)
{
    ProcessOptions options;
    options.program = (folder / PLATFORM.llama_server).string();
    options.args = {"--version"};
    options.cwd = folder;
    auto ran = Process::run(std::move(options), {.time_limit = START_TEST_LIMIT});
    return ran && ran->status.success();
}

} // namespace

std::string llama_archive_name(std::string_view build)
{
    // The pattern comes from the platform table, hence fmt::runtime; build b11669 gives
    // llama-b11669-bin-ubuntu-vulkan-x64.tar.gz.
    return fmt::format(fmt::runtime(PLATFORM.llama_archive), build);
}

std::string llama_release_address(std::string_view build)
{
    return fmt::format("{}/ggml-org/llama.cpp/releases/download/{}/{}", base_address(Base::Llama), build,
        llama_archive_name(build));
}

Result<> install_llama_archive(
    stdfs::path const& data_root, LlamaArchive const& archive, ChannelSender<json::Value> const& progress)
{
    send_step(progress, "Unpacking\u2026");
    auto const unpack = runtime_dir(data_root) / "llama.unpack";
    QLM_TRY(fresh_folder(unpack));
    QLM_TRY(unpack_archive(archive.archive, unpack));
    auto const build = QLM_TRY(build_folder(unpack));
    // build_folder may return a subfolder without looking inside it, so the server is looked for
    // here.
    if (!entry_exists(build / PLATFORM.llama_server))
        return fail(SERVER_MISSING, ErrorKind::NotFound);
    if (archive.start_test && !starts_here(build)) {
        remove_tree(unpack);
        return fail(RUNNER_DOES_NOT_START, ErrorKind::Unsupported);
    }
    auto const part = llama_dir(data_root);
    QLM_TRY(replace_part_folder(build, part));
    // Clears the outer folder left when the build was a subfolder; when the build was the
    // unpacking folder itself, it has already been moved away.
    remove_tree(unpack);
    QLM_TRY(fs::write_unshared_file(part / "VERSION", fmt::format("{} {}", archive.build, archive.variant)));
    send_finished(progress, "Text model runtime ready");
    return {};
}

Result<> install_llama(stdfs::path const& data_root, std::string_view build,
    ChannelSender<json::Value> const& progress, DownloadWaits const& waits)
{
    auto const part = runtime_dir(data_root) / "llama.part";
    send_step(progress, fmt::format("Downloading the text model runtime ({})", build));
    QLM_TRY(download_resumable({.url = llama_release_address(build),
                                   .part_path = part,
                                   .label = "Downloading the text model runtime"},
        progress, waits));
    QLM_TRY(install_llama_archive(data_root, {.archive = part, .build = std::string(build)}, progress));
    std::error_code ignored;
    // Comes after a successful install only. While this file exists, parts_status reports the
    // runtime as downloading.
    stdfs::remove(part, ignored);
    return {};
}

} // namespace qlm::runtime
