#pragma once

#include "core/base/result.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

// Xlib, XTest and XShm (libXext), opened when desktop control first connects to a display rather
// than at the program's start, which most runs never do. Each member is typed as the library's
// header declares the function of that name.
namespace qlm::computer::detail {

struct XLibrary {
    decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
    decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
    decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
    decltype(&::XSetIOErrorHandler) XSetIOErrorHandler = nullptr;
    decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
    decltype(&::XGetErrorText) XGetErrorText = nullptr;
    decltype(&::XPending) XPending = nullptr;
    decltype(&::XNextEvent) XNextEvent = nullptr;
    decltype(&::XSync) XSync = nullptr;
    decltype(&::XFree) XFree = nullptr;
    decltype(&::XFreeStringList) XFreeStringList = nullptr;
    decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
    decltype(&::XGetImage) XGetImage = nullptr;
    decltype(&::XGetKeyboardMapping) XGetKeyboardMapping = nullptr;
    decltype(&::XChangeKeyboardMapping) XChangeKeyboardMapping = nullptr;
    decltype(&::XDisplayKeycodes) XDisplayKeycodes = nullptr;
    decltype(&::XStringToKeysym) XStringToKeysym = nullptr;
    decltype(&::XInternAtom) XInternAtom = nullptr;
    decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
    decltype(&::XGetWMName) XGetWMName = nullptr;
    decltype(&::Xutf8TextPropertyToTextList) Xutf8TextPropertyToTextList = nullptr;
    decltype(&::XQueryTree) XQueryTree = nullptr;
    decltype(&::XRaiseWindow) XRaiseWindow = nullptr;
    decltype(&::XSetInputFocus) XSetInputFocus = nullptr;
    decltype(&::XSendEvent) XSendEvent = nullptr;
    decltype(&::XTestQueryExtension) XTestQueryExtension = nullptr;
    decltype(&::XTestFakeKeyEvent) XTestFakeKeyEvent = nullptr;
    decltype(&::XTestFakeButtonEvent) XTestFakeButtonEvent = nullptr;
    decltype(&::XTestFakeMotionEvent) XTestFakeMotionEvent = nullptr;
    decltype(&::XShmQueryExtension) XShmQueryExtension = nullptr;
    decltype(&::XShmCreateImage) XShmCreateImage = nullptr;
    decltype(&::XShmAttach) XShmAttach = nullptr;
    decltype(&::XShmDetach) XShmDetach = nullptr;
    decltype(&::XShmGetImage) XShmGetImage = nullptr;
};

// The three libraries opened once for the process; their failure stays the answer.
Result<XLibrary const*> load_xlib();

// The libraries once load_xlib has succeeded (every connection to a display begins with it).
inline XLibrary const& xlib()
{
    return **load_xlib();
}

} // namespace qlm::computer::detail
