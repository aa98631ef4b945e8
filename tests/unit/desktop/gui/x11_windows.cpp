#include "tests/unit/desktop/gui/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <ranges>
#include <unordered_set>

namespace qlm::test_support {

namespace {

Display* x_display()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The property's items, none when the window lacks it or it has another type or format.
template <typename Item>
std::optional<std::vector<Item>> read_property(Display* display, Window window, char const* name, Atom type)
{
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int const status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
        type, &actual_type, &actual_format, &count, &after, &data);
    std::optional<std::vector<Item>> items;
    constexpr int FORMAT = sizeof(Item) == 1 ? 8 : 32;
    if (status == Success && actual_type == type && actual_format == FORMAT && data != nullptr) {
        // Xlib hands 32-bit items back as longs.
        if constexpr (FORMAT == 32) {
            auto const* values = reinterpret_cast<long const*>(data);
            items.emplace(values, values + count);
        } else {
            items.emplace(data, data + count);
        }
    }
    if (data != nullptr)
        XFree(data);
    return items;
}

// Windows of other programs come and go while they are looked at; an error about one that just
// went is expected, not a fault of the test.
class ErrorTrap {
public:
    ErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;
    ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

} // namespace

std::vector<ProgramWindow> program_windows(int pid)
{
    ErrorTrap trap;
    Display* display = x_display();
    XSync(display, False);
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<ProgramWindow> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        Window const window = children[i];
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        auto owner = read_property<long>(display, window, "_NET_WM_PID", XA_CARDINAL);
        if (!owner || owner->empty() || owner->front() != pid)
            continue;
        auto role = read_property<unsigned char>(display, window, "WM_WINDOW_ROLE", XA_STRING);
        found.push_back({
            .id = window,
            .role = role ? std::string(role->begin(), role->end()) : std::string(),
            .x = attributes.x,
            .y = attributes.y,
            .width = attributes.width,
            .height = attributes.height,
        });
    }
    if (children != nullptr)
        XFree(children);
    std::ranges::sort(found, {}, &ProgramWindow::role);
    return found;
}

std::vector<std::string> program_window_roles(int pid)
{
    std::vector<std::string> roles;
    for (auto const& window : program_windows(pid))
        roles.push_back(window.role);
    return roles;
}

std::optional<ProgramWindow> program_window(int pid, std::string_view role)
{
    for (auto const& window : program_windows(pid)) {
        if (window.role == role)
            return window;
    }
    return std::nullopt;
}

bool has_icon(ProgramWindow const& window)
{
    ErrorTrap trap;
    auto icon = read_property<long>(x_display(), window.id, "_NET_WM_ICON", XA_CARDINAL);
    return icon && !icon->empty();
}

void close_window(ProgramWindow const& window)
{
    ErrorTrap trap;
    Display* display = x_display();
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window.id, False, NoEventMask, &event);
    XFlush(display);
}

std::size_t Screenshot::colours() const
{
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        seen.insert(std::uint32_t {rgb[i]} << 16 | std::uint32_t {rgb[i + 1]} << 8 | rgb[i + 2]);
    return seen.size();
}

Result<> Screenshot::save_png(std::filesystem::path const& path) const
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<unsigned char*>(rgb.data()), GDK_COLORSPACE_RGB,
        FALSE, 8, width, height, width * 3, nullptr, nullptr);
    GError* error = nullptr;
    bool const saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
        Error failure(error != nullptr ? error->message : "the picture could not be written");
        g_clear_error(&error);
        return fail(std::move(failure));
    }
    return {};
}

Result<Screenshot> take_screenshot(ProgramWindow const& window)
{
    ErrorTrap trap;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, window.x, window.y, window.width, window.height);
    if (pixbuf == nullptr)
        return fail("the screen could not be read");
    Screenshot shot {.width = gdk_pixbuf_get_width(pixbuf), .height = gdk_pixbuf_get_height(pixbuf)};
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    shot.rgb.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            guchar const* pixel = pixels + y * stride + x * channels;
            shot.rgb.insert(shot.rgb.end(), pixel, pixel + 3);
        }
    }
    g_object_unref(pixbuf);
    return shot;
}

} // namespace qlm::test_support
