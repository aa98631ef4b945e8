/*
 * Empties an unpacking folder and finds the top folder of what was unpacked, reporting failures as
 * results instead of exceptions.
 */
#include "core/runtime/install_steps.hpp"

#include "core/fs/fs.hpp"

namespace qlm::runtime {

Result<> fresh_folder(std::filesystem::path const& path)
{
    remove_tree(path);
    return fs::create_folders(path);
}

Result<std::optional<std::filesystem::path>> first_subfolder(std::filesystem::path const& folder)
{
    std::error_code code;
    std::filesystem::directory_iterator listing(folder, code);
    for (; !code && listing != std::filesystem::directory_iterator(); listing.increment(code)) {
        std::error_code ignored;
        // Uses symlink_status because is_directory on the path would follow a link.
        if (std::filesystem::is_directory(listing->symlink_status(ignored)))
            return std::optional(listing->path());
    }
    // Tells a failed listing from a folder without subfolders.
    if (code)
        return fail(Error::from_error_code(code, "listing " + folder.string()));
    return std::optional<std::filesystem::path>();
}

} // namespace qlm::runtime
