#include "core/computer/computer.hpp"
#include "core/computer/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qlm::computer {

namespace {

using detail::Link;

struct Listed {
    Window id = 0;
    std::string title;
};

// A property's items: 32-bit ones as longs (as Xlib hands them), 8-bit ones as bytes; none when
// the window has no such property or went away.
struct Property {
    std::vector<unsigned long> items;
    std::string bytes;
};

std::optional<Property> read_property(Link& link, Window window, Atom name, Atom type)
{
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int const status = detail::xlib().XGetWindowProperty(
        link.display(), window, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data);
    if (link.take_error() || status != Success || actual == None) {
        if (data != nullptr)
            detail::xlib().XFree(data);
        return std::nullopt;
    }
    Property property;
    if (format == 32) {
        auto const* items = reinterpret_cast<unsigned long const*>(data);
        property.items.assign(items, items + count);
    } else if (format == 8)
        property.bytes.assign(reinterpret_cast<char const*>(data), count);
    detail::xlib().XFree(data);
    return property;
}

Atom atom(Link& link, char const* name)
{
    return detail::xlib().XInternAtom(link.display(), name, False);
}

// The window's title: _NET_WM_NAME, else WM_NAME as UTF-8.
std::string title_of(Link& link, Window window)
{
    if (auto name = read_property(link, window, atom(link, "_NET_WM_NAME"), atom(link, "UTF8_STRING")))
        if (!name->bytes.empty())
            return name->bytes;
    XTextProperty text {};
    if (detail::xlib().XGetWMName(link.display(), window, &text) == 0 || link.take_error()
        || text.value == nullptr)
        return {};
    std::string title;
    char** lines = nullptr;
    int count = 0;
    if (detail::xlib().Xutf8TextPropertyToTextList(link.display(), &text, &lines, &count) >= Success
        && lines != nullptr) {
        for (int line = 0; line < count; ++line)
            title += lines[line];
        detail::xlib().XFreeStringList(lines);
    }
    detail::xlib().XFree(text.value);
    return title;
}

// A window manager that runs names its check window on the root, and the window names itself.
bool manager_runs(Link& link)
{
    Atom const check = atom(link, "_NET_SUPPORTING_WM_CHECK");
    auto const named = read_property(link, link.root(), check, XA_WINDOW);
    if (!named || named->items.empty())
        return false;
    auto const own = read_property(link, Window(named->items[0]), check, XA_WINDOW);
    return own && !own->items.empty() && own->items[0] == named->items[0];
}

Result<std::vector<Listed>> windows(Link& link, bool managed)
{
    std::vector<Listed> listed;
    if (managed) {
        auto const clients = read_property(link, link.root(), atom(link, "_NET_CLIENT_LIST"), XA_WINDOW);
        if (clients)
            for (unsigned long id : clients->items)
                listed.push_back({Window(id), title_of(link, Window(id))});
    } else {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (detail::xlib().XQueryTree(link.display(), link.root(), &root, &parent, &children, &count) == 0) {
            QLM_TRY(link.check("listing the windows"));
            return fail("the X server listed no windows");
        }
        std::vector<Window> const tops(children, children + count);
        if (children != nullptr)
            detail::xlib().XFree(children);
        for (Window window : tops) {
            XWindowAttributes attributes {};
            bool const shown = detail::xlib().XGetWindowAttributes(link.display(), window, &attributes) != 0
                && attributes.map_state == IsViewable && !attributes.override_redirect;
            if (link.take_error() || !shown)
                continue;
            auto title = title_of(link, window);
            if (!title.empty())
                listed.push_back({window, std::move(title)});
        }
    }
    QLM_TRY(link.check("listing the windows"));
    return listed;
}

std::string line_of(Listed const& window)
{
    return fmt::format("{:#x}: {}", window.id, window.title);
}

} // namespace

Result<std::string> list_windows()
{
    return detail::with_display_text([](Link& link) -> Result<std::string> {
        auto const listed = QLM_TRY(windows(link, manager_runs(link)));
        if (listed.empty())
            return std::string("no windows are open");
        std::string text;
        for (auto const& window : listed) {
            if (!text.empty())
                text += '\n';
            text += line_of(window);
        }
        return text;
    });
}

Result<std::string> focus_window(std::string_view title)
{
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        bool const managed = manager_runs(link);
        auto const listed = QLM_TRY(windows(link, managed));
        auto const found = std::ranges::find_if(
            listed, [&](Listed const& window) { return window.title.find(title) != std::string::npos; });
        if (found == listed.end())
            return failf(ErrorKind::NotFound, "no window's title contains '{}'", title);
        Display* display = link.display();
        if (managed) {
            // Asked of the window manager as a pager asks, on the person's behalf.
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = found->id;
            event.xclient.message_type = atom(link, "_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            detail::xlib().XSendEvent(
                display, link.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        } else {
            detail::xlib().XRaiseWindow(display, found->id);
            detail::xlib().XSetInputFocus(display, found->id, RevertToParent, CurrentTime);
        }
        QLM_TRY(link.check("bringing the window to the front"));
        return fmt::format("brought {} to the front", line_of(*found));
    });
}

} // namespace qlm::computer
