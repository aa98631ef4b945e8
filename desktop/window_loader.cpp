/*
 * Finds the window module beside the running executable, resolves its C entry at run time and
 * turns the number that entry answers into a Result.
 */
#include "desktop/window_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace qlm::desktop {

namespace {

using Entry = int (*)(RunOptions const*, std::string*);

std::filesystem::path module_path()
{
    std::error_code ignored;
    // The link names the executable itself, so the module is found whatever the current directory
    // is.
    auto const program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return program.parent_path() / WINDOW_MODULE;
}

} // namespace

Result<bool> show_windows(RunOptions const& options)
{
    auto const path = module_path();
    // Kept loaded for the rest of the process: GTK cannot be unloaded.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return failf(ErrorKind::NotFound, "cannot load the window module: {}", ::dlerror());
    // The cast is unchecked, so Entry has to match the signature of qlm_window_show in the module.
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "qlm_window_show"));
    if (!entry)
        return failf(ErrorKind::NotFound, "cannot load the window module: {}", ::dlerror());
    std::string error;
    switch (entry(&options, &error)) {
    case WINDOW_CLOSED: return true;
    case WINDOW_NO_DISPLAY: return false;
    default: return fail(Error(error));
    }
}

} // namespace qlm::desktop
