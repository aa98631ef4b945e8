#include "core/computer/xlib.hpp"

#include "core/base/shared_library.hpp"

namespace qlm::computer::detail {

namespace {

Result<XLibrary> bind_xlib()
{
    auto const xlib = QLM_TRY(SharedLibrary::open("libX11.so.6"));
    auto const xtst = QLM_TRY(SharedLibrary::open("libXtst.so.6"));
    auto const xext = QLM_TRY(SharedLibrary::open("libXext.so.6"));
    XLibrary f;
    QLM_TRY(xlib.bind(f.XOpenDisplay, "XOpenDisplay"));
    QLM_TRY(xlib.bind(f.XCloseDisplay, "XCloseDisplay"));
    QLM_TRY(xlib.bind(f.XSetErrorHandler, "XSetErrorHandler"));
    QLM_TRY(xlib.bind(f.XSetIOErrorHandler, "XSetIOErrorHandler"));
    QLM_TRY(xlib.bind(f.XSetIOErrorExitHandler, "XSetIOErrorExitHandler"));
    QLM_TRY(xlib.bind(f.XGetErrorText, "XGetErrorText"));
    QLM_TRY(xlib.bind(f.XPending, "XPending"));
    QLM_TRY(xlib.bind(f.XNextEvent, "XNextEvent"));
    QLM_TRY(xlib.bind(f.XSync, "XSync"));
    QLM_TRY(xlib.bind(f.XFree, "XFree"));
    QLM_TRY(xlib.bind(f.XFreeStringList, "XFreeStringList"));
    QLM_TRY(xlib.bind(f.XGetWindowAttributes, "XGetWindowAttributes"));
    QLM_TRY(xlib.bind(f.XGetImage, "XGetImage"));
    QLM_TRY(xlib.bind(f.XGetKeyboardMapping, "XGetKeyboardMapping"));
    QLM_TRY(xlib.bind(f.XChangeKeyboardMapping, "XChangeKeyboardMapping"));
    QLM_TRY(xlib.bind(f.XDisplayKeycodes, "XDisplayKeycodes"));
    QLM_TRY(xlib.bind(f.XStringToKeysym, "XStringToKeysym"));
    QLM_TRY(xlib.bind(f.XInternAtom, "XInternAtom"));
    QLM_TRY(xlib.bind(f.XGetWindowProperty, "XGetWindowProperty"));
    QLM_TRY(xlib.bind(f.XGetWMName, "XGetWMName"));
    QLM_TRY(xlib.bind(f.Xutf8TextPropertyToTextList, "Xutf8TextPropertyToTextList"));
    QLM_TRY(xlib.bind(f.XQueryTree, "XQueryTree"));
    QLM_TRY(xlib.bind(f.XRaiseWindow, "XRaiseWindow"));
    QLM_TRY(xlib.bind(f.XSetInputFocus, "XSetInputFocus"));
    QLM_TRY(xlib.bind(f.XSendEvent, "XSendEvent"));
    QLM_TRY(xtst.bind(f.XTestQueryExtension, "XTestQueryExtension"));
    QLM_TRY(xtst.bind(f.XTestFakeKeyEvent, "XTestFakeKeyEvent"));
    QLM_TRY(xtst.bind(f.XTestFakeButtonEvent, "XTestFakeButtonEvent"));
    QLM_TRY(xtst.bind(f.XTestFakeMotionEvent, "XTestFakeMotionEvent"));
    QLM_TRY(xext.bind(f.XShmQueryExtension, "XShmQueryExtension"));
    QLM_TRY(xext.bind(f.XShmCreateImage, "XShmCreateImage"));
    QLM_TRY(xext.bind(f.XShmAttach, "XShmAttach"));
    QLM_TRY(xext.bind(f.XShmDetach, "XShmDetach"));
    QLM_TRY(xext.bind(f.XShmGetImage, "XShmGetImage"));
    return f;
}

} // namespace

Result<XLibrary const*> load_xlib()
{
    return load_once<XLibrary, bind_xlib>();
}

} // namespace qlm::computer::detail
