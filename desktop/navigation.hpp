#pragma once

#include "desktop/url.hpp"

// Where an address that the main window meets goes: addresses of this computer's own services and
// the web view's internal pages stay in the program's windows; the person's own programs get the
// rest, as far as they are the kind a person opens (web pages, mail, phone numbers).
namespace qlm::desktop {

// http, https, ws and wss addresses on "127.0.0.1" or "localhost" (any port, any path), and
// about:, data: and blob: addresses. Other loopback spellings ([::1], 127.0.0.2) are not.
bool is_internal_url(Url const& url);

// tel:, http:, https: and mailto: addresses; no other scheme is ever handed to the system.
bool is_system_openable(Url const& url);

enum class Destination {
    Window, // load it in the window that asked
    SecondWindow, // open a second program window on it
    System, // hand it to the person's default program
    Nowhere, // refuse it, and nothing else happens
};

// A navigation of the main window: Window, System or Nowhere.
Destination navigation_destination(Url const& url);
// A request of the main window's page for a new window: SecondWindow, System or Nowhere. The page
// never gets a window of its own.
Destination new_window_destination(Url const& url);

} // namespace qlm::desktop
