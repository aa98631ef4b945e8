#pragma once

#include "core/base/result.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

// The desktop shell's entry: the program's windows around the node's page. Everything of GTK stays
// behind these calls, so a start without a window never loads it.
namespace qlm::desktop {

struct RunOptions {
    // The page of the main window: the node's own address.
    std::string address;
    // Runs on the main thread once the main window has been destroyed.
    std::function<void()> on_main_window_destroyed;
    // The application icon as PNG bytes, shown by every window; empty when the program has none.
    std::string_view icon_png {};
    // Asked from any thread: the event loop ends, and every window with it.
    std::stop_token stop {};
};

// Names the program to the desktop and initialises GTK on the calling thread, which becomes the
// main thread; false when no display can be opened.
bool init_gtk();

// Opens the main window on the address (with the microphone self-test when QLM_SELFTEST_MIC is
// "1") and runs the event loop on the calling thread until the last window has closed. GTK must
// have been initialised on it.
Result<> run(RunOptions options);

} // namespace qlm::desktop
