#include "core/computer/xlib.hpp"

#include "core/base/shared_library.hpp"

namespace qlm::computer::detail {

namespace {

Result<XLibrary> bind_xlib()
{
    XLibrary table;
    {
        auto const library = QLM_TRY(SharedLibrary::open("libX11.so.6"));
        QLM_X11_FUNCTIONS(QLM_LIBRARY_BIND)
    }
    {
        auto const library = QLM_TRY(SharedLibrary::open("libXtst.so.6"));
        QLM_XTST_FUNCTIONS(QLM_LIBRARY_BIND)
    }
    {
        auto const library = QLM_TRY(SharedLibrary::open("libXext.so.6"));
        QLM_XEXT_FUNCTIONS(QLM_LIBRARY_BIND)
    }
    return table;
}

} // namespace

Result<XLibrary const*> load_xlib()
{
    return load_once<XLibrary, bind_xlib>();
}

} // namespace qlm::computer::detail
