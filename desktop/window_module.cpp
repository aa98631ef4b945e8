// The entry of the window module: the GTK and WebKitGTK layer built as a shared module that the
// program loads only when it shows a window. Everything else it calls (the window rules, logging,
// processes) is the program's own, found in the program when the module is loaded.

#include "desktop/desktop.hpp"
#include "desktop/window_loader.hpp"

#include <string>

extern "C" __attribute__((visibility("default"))) int qlm_window_show(
    qlm::desktop::RunOptions const* options, std::string* error)
{
    if (!qlm::desktop::init_gtk())
        return qlm::desktop::WINDOW_NO_DISPLAY;
    auto ran = qlm::desktop::run(*options);
    if (!ran) {
        *error = ran.error().full_text();
        return qlm::desktop::WINDOW_FAILED;
    }
    return qlm::desktop::WINDOW_CLOSED;
}
