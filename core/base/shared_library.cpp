/*
 * Opens a shared library through the dynamic loader and looks up addresses in it, reporting each
 * failure as NotFound with the loader's reason.
 */
#include "core/base/shared_library.hpp"

#include <dlfcn.h>

namespace qlm {

Result<SharedLibrary> SharedLibrary::open(char const* soname)
{
    // RTLD_NOW: a missing function fails here, not in the middle of a call.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* reason = ::dlerror();
        return failf(
            ErrorKind::NotFound, "{} could not be loaded: {}", soname, reason ? reason : "not found");
    }
    return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::lookup(char const* name) const
{
    ::dlerror();
    // The call before this clears any older error, so a reason read below belongs to this look-up.
    void* address = ::dlsym(m_handle, name);
    if (address == nullptr) {
        char const* reason = ::dlerror();
        return failf(
            ErrorKind::NotFound, "{} has no {}: {}", m_soname, name, reason ? reason : "null address");
    }
    return address;
}

} // namespace qlm
