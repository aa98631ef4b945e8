#pragma once

#include "core/base/result.hpp"
#include "desktop/desktop.hpp"

// Showing the program's windows through the window module, so that a start without a window never
// loads GTK and WebKitGTK (some 180 shared libraries, most of a headless start's time and memory).
namespace qlm::desktop {

// What the module's entry answers.
inline constexpr int WINDOW_CLOSED = 0;
inline constexpr int WINDOW_FAILED = 1;
inline constexpr int WINDOW_NO_DISPLAY = 2;

// The module's file name; it lies beside the program.
inline constexpr char WINDOW_MODULE[] = "quillmere-window.so";

// Loads the module and runs the windows until the last has closed: true then, false when no
// display could be opened. An error when the module cannot be loaded or the window fails.
Result<bool> show_windows(RunOptions const& options);

} // namespace qlm::desktop
