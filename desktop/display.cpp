/*
 * Tells from two environment values whether a display is named; an empty value counts as unset,
 * and no connection is tried.
 */
#include "desktop/display.hpp"

#include <cstdlib>

namespace qlm::desktop {

bool display_configured(char const* display, char const* wayland_display)
{
    auto set = [](char const* value) { return value != nullptr && *value != '\0'; };
    return set(display) || set(wayland_display);
}

bool display_configured()
{
    return display_configured(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
}

} // namespace qlm::desktop
