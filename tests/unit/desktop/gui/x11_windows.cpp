/*
 * Finds the windows of a process over X11, asks them to close, photographs them on the screen, and
 * plays file drags with synthetic pointer events. program_windows does the search, and its results
 * feed the role lookups, the icon check, the close request and the screenshot. A DragSource is a
 * window of the test's own: drag_to presses the button and leaves it down, move_back may follow,
 * and release ends the drag. Everything goes through GDK's default display, which has to be open
 * first.
 */
#include "tests/unit/desktop/gui/x11_windows.hpp"

#include "tests/unit/desktop/gui/gui_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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
    // Reads from the start at most 1024 units of 32 bits, that is 1024 longs or 4096 characters; a
    // longer property is cut there. The property itself is left in place.
    int const status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
        type, &actual_type, &actual_format, &count, &after, &data);
    std::optional<std::vector<Item>> items;
    // This is the width in the X protocol, not in memory: a long may take 8 bytes and still stands
    // for a 32-bit item.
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
    // Xlib can allocate a buffer even when the type did not match or there are no items, so it is
    // freed whatever the checks above said.
    if (data != nullptr)
        XFree(data);
    return items;
}

// Windows of other programs come and go while they are looked at; an error about one that just
// went is expected, not a fault of the test.
class ErrorTrap {
public:
    ErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    // A copy would pop a trap that was pushed once.
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;
    ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

} // namespace

std::vector<ProgramWindow> program_windows(int pid)
{
    ErrorTrap trap;
    Display* display = x_display();
    // Makes the server handle what was sent earlier, so the tree below reflects it.
    XSync(display, False);
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<ProgramWindow> found;
    // Looks at direct children of the root only, so a window inside a window manager's frame is
    // not found. It also means that x and y below are screen positions, which take_screenshot
    // relies on.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        Window const window = children[i];
        XWindowAttributes attributes {};
        // Zero means the window has gone since the tree was read; windows that are not showing are
        // passed over too.
        if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        auto owner = read_property<long>(display, window, "_NET_WM_PID", XA_CARDINAL);
        if (!owner || owner->empty() || owner->front() != pid)
            continue;
        auto role = read_property<unsigned char>(display, window, "WM_WINDOW_ROLE", XA_STRING);
        // A window without a role is still listed, with an empty one.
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
    // The tree comes in stacking order, which changes as windows are raised; sorting by role gives
    // callers a steady order. Windows with equal roles may come in either order.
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

// The result describes the window at the moment of the call; its position is not updated if the
// window moves later.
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

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, and this function does not wait for the outcome.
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
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(display, window.id, False, NoEventMask, &event);
    // No reply is awaited, so without the flush the event could stay in the local buffer.
    XFlush(display);
}

std::size_t Screenshot::colours() const
{
    std::unordered_set<std::uint32_t> seen;
    // Packs each pixel into one number: 255, 128, 0 becomes 0xFF8000. The bound leaves out an
    // incomplete pixel at the end.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        seen.insert(std::uint32_t {rgb[i]} << 16 | std::uint32_t {rgb[i + 1]} << 8 | rgb[i + 2]);
    return seen.size();
}

Result<> Screenshot::save_png(std::filesystem::path const& path) const
{
    // The pixbuf borrows the bytes of rgb without copying them, so rgb has to stay unchanged until
    // the unref. Rows are width * 3 bytes with no padding, just as take_screenshot stores them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<unsigned char*>(rgb.data()), GDK_COLORSPACE_RGB,
        FALSE, 8, width, height, width * 3, nullptr, nullptr);
    GError* error = nullptr;
    bool const saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
        // The message is read before g_clear_error frees it.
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
    // Reads the screen area under the window, not the window's own contents, so anything lying
    // over it is in the picture.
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
            // Rows may be padded and pixels may carry alpha, so positions come from the stride and
            // the channel count. With 5 pixels of 3 bytes and a stride of 16, the second row
            // starts at byte 16, not 15. Three bytes are kept, which drops any alpha.
            guchar const* pixel = pixels + y * stride + x * channels;
            shot.rgb.insert(shot.rgb.end(), pixel, pixel + 3);
        }
    }
    g_object_unref(pixbuf);
    return shot;
}

namespace {

constexpr int SOURCE_X = 1350;
constexpr int SOURCE_Y = 50;
constexpr int SOURCE_SIZE = 200;

} // namespace

DragSource::DragSource(std::vector<std::string> paths)
{
    for (auto const& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        // A path that cannot be turned into a URI, such as a relative one, leaves an empty entry.
        m_uris.emplace_back(uri != nullptr ? uri : "");
        g_free(uri);
    }
    // The pointers are taken once m_uris is complete, because growing it could move the strings
    // and leave earlier pointers dangling. GTK finds the end of the list by the closing null.
    for (auto& uri : m_uris)
        m_uri_list.push_back(uri.data());
    m_uri_list.push_back(nullptr);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(m_window), SOURCE_X, SOURCE_Y);
    gtk_window_set_default_size(GTK_WINDOW(m_window), SOURCE_SIZE, SOURCE_SIZE);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(m_window), area);
    GtkTargetEntry target {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // The handler keeps a bare pointer into m_uri_list, so neither vector may change while the
    // window exists. The destructor destroys the window before the members go.
    g_signal_connect(area, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
            gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
        }),
        m_uri_list.data());
    gtk_widget_show_all(m_window);
    // The pointer is aimed at fixed screen positions, so the window has to be showing before a
    // drag begins.
    pump_until([&] { return gtk_widget_get_mapped(m_window) != FALSE; }, std::chrono::seconds(30));
    pump_for(std::chrono::milliseconds(100));
}

DragSource::~DragSource()
{
    gtk_widget_destroy(m_window);
}

// Remembers the position for move_back, then pumps the loop, since the source window lives in this
// process and has to handle the motion itself.
void DragSource::move(int x, int y)
{
    Display* display = x_display();
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    m_x = x;
    m_y = y;
    pump_for(std::chrono::milliseconds(15));
}

// Presses at the centre of the source, 1450, 150, and moves in 40 steps. Towards x = 650 the first
// step lands on 1430; multiplying before dividing makes the last land exactly on 650. The button
// is still down on return, also when arrived never came true and the result is false.
bool DragSource::drag_to(int x, int y, std::function<bool()> const& arrived)
{
    int const from_x = SOURCE_X + SOURCE_SIZE / 2;
    int const from_y = SOURCE_Y + SOURCE_SIZE / 2;
    move(from_x, from_y);
    Display* display = x_display();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    constexpr int STEPS = 40;
    for (int i = 1; i <= STEPS; ++i)
        move(from_x + (x - from_x) * i / STEPS, from_y + (y - from_y) * i / STEPS);
    // A drop target answers positions as they come; a pointer at rest sends none.
    int wiggle = 0;
    return pump_until([&] {
        if (arrived())
            return true;
        // Alternates between x + 1 and x, so each turn is a real motion.
        move(x + (++wiggle % 2), y);
        return false;
    });
}

// Starts from the last recorded position, including any wiggle, and does not touch the button, so
// a drag in progress goes on.
void DragSource::move_back()
{
    int const to_x = SOURCE_X + SOURCE_SIZE / 2;
    int const to_y = SOURCE_Y + SOURCE_SIZE / 2;
    int const from_x = m_x;
    int const from_y = m_y;
    constexpr int STEPS = 40;
    for (int i = 1; i <= STEPS; ++i)
        move(from_x + (to_x - from_x) * i / STEPS, from_y + (to_y - from_y) * i / STEPS);
}

// Lets go wherever the pointer is; over a target that accepts the drag, this is the drop.
void DragSource::release()
{
    Display* display = x_display();
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    pump_for(std::chrono::milliseconds(50));
}

} // namespace qlm::test_support
