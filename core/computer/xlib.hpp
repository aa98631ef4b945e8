#pragma once

#include "core/base/result.hpp"
#include "core/base/shared_library.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

// Xlib, XTest and XShm (libXext), opened when desktop control first connects to a display rather
// than at the program's start, which most runs never do.
namespace qlm::computer::detail {

// clang-format off
#define QLM_X11_FUNCTIONS(X) \
    X(XOpenDisplay) X(XCloseDisplay) X(XSetErrorHandler) X(XSetIOErrorHandler) \
    X(XSetIOErrorExitHandler) X(XGetErrorText) X(XPending) X(XNextEvent) X(XSync) X(XFree) \
    X(XFreeStringList) X(XGetWindowAttributes) X(XGetImage) X(XGetKeyboardMapping) \
    X(XChangeKeyboardMapping) X(XDisplayKeycodes) X(XStringToKeysym) X(XInternAtom) \
    X(XGetWindowProperty) X(XGetWMName) X(Xutf8TextPropertyToTextList) X(XQueryTree) X(XRaiseWindow) \
    X(XSetInputFocus) X(XSendEvent)
#define QLM_XTST_FUNCTIONS(X) \
    X(XTestQueryExtension) X(XTestFakeKeyEvent) X(XTestFakeButtonEvent) X(XTestFakeMotionEvent)
#define QLM_XEXT_FUNCTIONS(X) \
    X(XShmQueryExtension) X(XShmCreateImage) X(XShmAttach) X(XShmDetach) X(XShmGetImage)
// clang-format on

struct XLibrary {
    QLM_X11_FUNCTIONS(QLM_LIBRARY_MEMBER)
    QLM_XTST_FUNCTIONS(QLM_LIBRARY_MEMBER)
    QLM_XEXT_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

// The three libraries opened once for the process; their failure stays the answer.
Result<XLibrary const*> load_xlib();

// The libraries once load_xlib has succeeded (every connection to a display begins with it).
inline XLibrary const& xlib()
{
    return **load_xlib();
}

} // namespace qlm::computer::detail
