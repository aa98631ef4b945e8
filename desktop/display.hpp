#pragma once

// Whether a window can be shown at all, decided before anything of GTK is touched.
namespace qlm::desktop {

// DISPLAY or WAYLAND_DISPLAY set to a non-empty value.
bool display_configured(char const* display, char const* wayland_display);
// The same, read from the environment.
bool display_configured();

} // namespace qlm::desktop
