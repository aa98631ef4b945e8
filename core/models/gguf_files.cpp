/*
 * Settles the root first, which may be missing, a single file or a folder, and walks only a
 * folder. The root file and the walked entries pass the same test in the same order: regular file,
 * extension, then size.
 */
#include "core/models/gguf_files.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/loadfile/loadfile.hpp"

#include <system_error>

namespace qlm::models {

namespace {

namespace stdfs = std::filesystem;

// The extension after the name's last "." (a leading "." starts no extension) is "gguf" in any case.
bool has_gguf_extension(std::string const& name)
{
    // "model.Q4.GGUF" has its last dot at 8 and so the extension "GGUF"; ".gguf" has its dot at 0
    // and counts as having none.
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return false;
    auto const extension = std::string_view(name).substr(dot + 1);
    if (extension.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = extension[i];
        // Only A to Z are folded, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != "gguf"[i])
            return false;
    }
    return true;
}

// The entry as a result when it is a model file.
std::optional<FoundModelFile> found(stdfs::path const& path, stdfs::file_type type)
{
    if (type != stdfs::file_type::regular)
        return std::nullopt;
    if (!has_gguf_extension(path.filename().native()))
        return std::nullopt;
    std::error_code code;
    // On failure file_size returns the largest value of its type, so the error code decides and 0
    // is given instead.
    auto size = stdfs::file_size(path, code);
    return FoundModelFile {text::to_valid_utf8(path.native()), code ? 0 : size};
}

} // namespace

std::vector<FoundModelFile> find_gguf_files(std::string_view dir, std::size_t limit)
{
    auto const root = config::expand_home(dir);
    std::vector<FoundModelFile> files;
    if (limit == 0)
        return files;
    std::error_code code;
    // This call follows a link, so a root that links to a folder is walked like the folder itself.
    auto const status = stdfs::status(root, code);
    if (code)
        return files;
    if (status.type() != stdfs::file_type::directory) {
        if (auto file = found(root, status.type()))
            files.push_back(std::move(*file));
        return files;
    }
    loadfile::walk_while(loadfile::Walk {root}, [&](loadfile::WalkEntry const& entry) {
        // Tested before the entry is looked at: with a limit of 2, the first entry after the
        // second match ends the walk.
        if (files.size() >= limit)
            return false;
        if (auto file = found(entry.path, entry.type))
            files.push_back(std::move(*file));
        return true;
    });
    return files;
}

} // namespace qlm::models
