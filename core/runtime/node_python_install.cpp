/*
 * Installs Node.js from an archive, and unpacks a standalone Python that the engine's environment
 * is built on. Node.js is unpacked into a side folder, found in its top folder and run once before
 * it replaces the installed part. Python goes straight into runtime/python, and the path of its
 * interpreter is returned for install_engine_env to hand to uv.
 */
#include "core/runtime/runtime.hpp"

#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/runtime/install_steps.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

// A program for another kind of computer fails here, as does one that exits with a failure or
// exceeds the limit.
bool answers_version(stdfs::path const& program)
{
    ProcessOptions options;
    options.program = program.string();
    options.args = {"--version"};
    auto ran = Process::run(std::move(options), {.time_limit = VERSION_LIMIT});
    return ran && ran->status.success();
}

bool is_python_archive(std::string_view name)
{
    // All four tests must hold: the 3.12 series, this computer's triple, the install_only kind and
    // the gzip ending.
    return name.starts_with("cpython-3.12.") && name.find(PLATFORM.python_triple) != std::string_view::npos
        && name.find("install_only") != std::string_view::npos && name.ends_with(".tar.gz");
}

} // namespace

Result<> install_node_archive(stdfs::path const& data_root, stdfs::path const& archive,
    std::string_view version, ChannelSender<json::Value> const& events)
{
    send_step(events, "Unpacking\u2026");
    auto const unpack = runtime_dir(data_root) / "node.unpack";
    QLM_TRY(fresh_folder(unpack));
    QLM_TRY(unpack_archive(archive, unpack));
    auto top = QLM_TRY(first_subfolder(unpack));
    if (!top)
        return fail("empty Node.js archive", ErrorKind::NotFound);
    auto const node = *top / PLATFORM.node_programs / "node";
    if (!entry_exists(node)) {
        remove_tree(unpack);
        return fail("node was not in the archive", ErrorKind::NotFound);
    }
    // Runs the copy in the unpacking folder, so a Node.js that does not work never takes the place
    // of one that does.
    if (!answers_version(node)) {
        remove_tree(unpack);
        return fail("That Node.js does not run on this computer.", ErrorKind::Unsupported);
    }
    auto const folder = node_dir(data_root);
    QLM_TRY(replace_part_folder(*top, folder));
    remove_tree(unpack);
    // Records the version the caller passed in, not the program's own answer.
    QLM_TRY(fs::write_unshared_file(folder / "VERSION", version));
    send_finished(events, "Node.js ready");
    return {};
}

Error not_node_archive_error()
{
    return Error::format(ErrorKind::InvalidInput,
        "That is not Node.js for this computer. Its file is named like node-v22.21.1{}.",
        PLATFORM.node_archive_suffix);
}

Result<stdfs::path> install_python_from_folder(stdfs::path const& data_root, stdfs::path const& folder)
{
    std::optional<stdfs::path> archive;
    std::error_code code;
    stdfs::directory_iterator listing(folder, code);
    for (; !code && listing != stdfs::directory_iterator(); listing.increment(code)) {
        if (is_python_archive(util::file_name_text(listing->path()))) {
            archive = listing->path();
            break;
        }
    }
    // A match leaves the loop before the listing moves on, so an error here means that the listing
    // broke off before an archive was found.
    if (code)
        return fail(Error::from_error_code(code, "listing " + folder.string()));
    if (!archive)
        return failf(ErrorKind::NotFound,
            "That folder has no Python for this computer (a file named like "
            "cpython-3.12.x-{}-install_only.tar.gz).",
            PLATFORM.python_triple);
    auto const target = runtime_dir(data_root) / "python";
    // Empties an earlier runtime/python, which is why the archive is looked for first: a folder
    // without one changes nothing.
    QLM_TRY(fresh_folder(target));
    QLM_TRY(unpack_archive(*archive, target));
    // The archive brings its own top folder named python, so the program ends up at
    // runtime/python/python/bin/python3.
    auto const python = target / "python" / PLATFORM.python_program;
    if (!entry_exists(python))
        return failf(ErrorKind::NotFound, "Python was not in {}", util::file_name_text(*archive));
    return python;
}

} // namespace qlm::runtime
