#include "core/storage/storage.hpp"

#include <system_error>

namespace qlm::storage {

namespace {

namespace stdfs = std::filesystem;

// A link goes as itself, a folder with everything below it (remove_all follows no link inside),
// anything else as a file.
Result<> remove_entry(stdfs::path const& path)
{
    std::error_code error;
    auto const status = stdfs::symlink_status(path, error);
    if (error)
        return fail(Error::from_error_code(error, path.string()));
    if (status.type() == stdfs::file_type::directory)
        stdfs::remove_all(path, error);
    else
        stdfs::remove(path, error);
    if (error)
        return fail(Error::from_error_code(error, path.string()));
    return {};
}

bool is_plain_leftover_name(std::string_view name)
{
    if (!name.ends_with(".part") && !name.ends_with(".unpack"))
        return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    // "C:x.part" names a place on a drive elsewhere; "." and ".." are no names of their own.
    return name.find(':') == std::string_view::npos && name != "." && name != "..";
}

} // namespace

Result<std::uint64_t> clear(config::DataPaths const& paths, std::string_view dir)
{
    if (dir != "tmp" && dir != "hf-cache")
        return fail(NOT_CLEARABLE, ErrorKind::InvalidInput);
    auto const folder = paths.data_root / dir;
    auto const bytes = path_size(folder);
    std::error_code error;
    // Not a folder of its own (missing, a file, a link to elsewhere): nothing is touched.
    if (stdfs::symlink_status(folder, error).type() != stdfs::file_type::directory)
        return bytes;
    stdfs::directory_iterator it(folder, error);
    if (error)
        return fail(Error::from_error_code(error, folder.string()));
    std::vector<stdfs::path> entries;
    for (; !error && it != stdfs::directory_iterator(); it.increment(error))
        entries.push_back(it->path());
    for (auto const& entry : entries)
        QLM_TRY(remove_entry(entry));
    return bytes;
}

Result<std::uint64_t> remove_leftover(config::DataPaths const& paths, std::string_view name)
{
    if (!is_plain_leftover_name(name))
        return fail(NOT_A_LEFTOVER, ErrorKind::InvalidInput);
    auto const path = paths.data_root / "runtime" / name;
    std::error_code error;
    auto const status = stdfs::symlink_status(path, error);
    if (status.type() == stdfs::file_type::not_found)
        return std::uint64_t {0};
    // A link frees only itself.
    auto const bytes = status.type() == stdfs::file_type::symlink ? 0 : path_size(path);
    QLM_TRY(remove_entry(path));
    return bytes;
}

} // namespace qlm::storage
