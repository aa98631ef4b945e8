/*
 * Opens one X connection for the process and lends it to one operation at a time, and converts
 * between screen and image sizes. with_display takes the lock, lets connect reuse or open the
 * connection, and runs the work on a Link. X errors reach the handlers, which only record them in
 * the shared state; Link::check later turns that record into the operation's error. A connection
 * marked lost is closed after the work, or by the next connect.
 */
#include "core/computer/display.hpp"

#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace qlm::computer {

namespace detail {

namespace {

// Xlib's handlers are the process's, shared with any other X client in it (the desktop window's
// GTK): ours take what happens on our connection and pass everything else to the handler they
// replaced. Xlib calls them from inside our own calls, with the state's lock held.
struct State {
    std::mutex mutex;
    // Atomic because the handlers read it for other clients' connections too, on threads that need
    // not hold the mutex.
    std::atomic<Display*> display {nullptr};
    std::string name;
    // Goes up by one with each opened connection, so anything remembered under an older number
    // belongs to a connection that is gone.
    std::uint64_t opened = 0;
    std::atomic<bool> lost {false};
    bool refused = false;
    XErrorEvent error {};
    XErrorHandler previous_error = nullptr;
    XIOErrorHandler previous_io = nullptr;
};

State& state()
{
    // Never destroyed: a job may still hold the display while the process ends.
    static State* held = new State();
    return *held;
}

int on_error(Display* display, XErrorEvent* event)
{
    auto& held = state();
    if (display != held.display.load())
        return held.previous_error != nullptr ? held.previous_error(display, event) : 0;
    // The first error stays until it is taken; later ones do not overwrite it.
    if (!held.refused) {
        held.refused = true;
        held.error = *event;
    }
    return 0;
}

int on_io_error(Display* display)
{
    auto& held = state();
    if (display != held.display.load())
        return held.previous_io != nullptr ? held.previous_io(display) : 0;
    held.lost = true;
    return 0;
}

// Xlib's default here ends the process; returning leaves the connection dead instead, and every
// later call on it fails at once.
void on_io_exit(Display*, void*)
{
    state().lost = true;
}

void install_handlers()
{
    static std::once_flag once;
    // Installing twice would save our own handlers as the previous ones, and an event of another
    // client's connection would then call itself without end.
    std::call_once(once, [] {
        auto& held = state();
        held.previous_error = detail::xlib().XSetErrorHandler(&on_error);
        held.previous_io = detail::xlib().XSetIOErrorHandler(&on_io_error);
    });
}

void close_display(State& held)
{
    if (Display* display = held.display.load()) {
        // Closed while the state still names this display, so that an error raised by closing is
        // taken as ours. The flags are cleared afterwards for the same reason: the next connection
        // must not inherit them.
        detail::xlib().XCloseDisplay(display);
        held.display = nullptr;
    }
    held.name.clear();
    held.lost = false;
    held.refused = false;
}

// Reads what the server sent since the last operation: a server that hung up meanwhile is noticed
// before the operation starts, and the events every client gets (keyboard map changes) do not
// pile up.
void drain(Display* display)
{
    while (detail::xlib().XPending(display) > 0) {
        XEvent event;
        detail::xlib().XNextEvent(display, &event);
    }
}

Result<Display*> connect(State& held)
{
    char const* variable = std::getenv("DISPLAY");
    std::string wanted = variable != nullptr ? variable : "";
    // Draining can discover that the server hung up and set the lost flag, so it comes before the
    // test that decides whether to close.
    if (Display* open = held.display.load(); open != nullptr && !held.lost)
        drain(open);
    if (held.display.load() != nullptr && (held.lost || held.name != wanted))
        close_display(held);
    if (Display* display = held.display.load())
        return display;
    if (wanted.empty())
        return fail(not_available());
    QLM_TRY(load_xlib());
    install_handlers();
    Display* display = detail::xlib().XOpenDisplay(wanted.c_str());
    if (display == nullptr)
        return fail(not_available());
    detail::xlib().XSetIOErrorExitHandler(display, &on_io_exit, nullptr);
    // Set before the extension is queried: the handlers recognise our connection by this pointer,
    // and an error during the query would otherwise go to the handlers they replaced.
    held.display = display;
    held.name = wanted;
    ++held.opened;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    bool const xtest = detail::xlib().XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    if (!xtest || held.lost) {
        close_display(held);
        return fail(not_available());
    }
    return display;
}

std::string error_text(Display* display, XErrorEvent const& event)
{
    char text[256] = {};
    detail::xlib().XGetErrorText(display, event.error_code, text, sizeof text);
    return text;
}

} // namespace

Result<Size> Link::screen_size()
{
    XWindowAttributes attributes {};
    // The attributes start at zero, so a failed call for which check finds no error still ends in
    // the empty screen failure below.
    if (detail::xlib().XGetWindowAttributes(m_display, root(), &attributes) == 0 || lost())
        QLM_TRY(check("reading the screen's size"));
    if (attributes.width <= 0 || attributes.height <= 0)
        return fail("the X display reports an empty screen");
    return Size {std::uint32_t(attributes.width), std::uint32_t(attributes.height)};
}

Result<> Link::check(std::string_view doing)
{
    auto& held = state();
    // Xlib buffers requests and errors come back later. Without this round trip a refused request
    // would go unnoticed here and be blamed on a later step.
    detail::xlib().XSync(m_display, False);
    if (held.lost)
        return failf(ErrorKind::Closed, "the X display went away while {}", doing);
    if (held.refused) {
        // Cleared on reporting, so the next check answers only for what came after this one.
        held.refused = false;
        return failf(
            ErrorKind::Other, "the X server refused {}: {}", doing, error_text(m_display, held.error));
    }
    return {};
}

bool Link::take_error()
{
    // Does not wait for the server: it sees just the errors that have already arrived. Returns
    // whether there was one.
    return std::exchange(state().refused, false);
}

bool Link::lost() const
{
    return state().lost;
}

std::uint64_t Link::connection() const
{
    return state().opened;
}

Result<> with_display(std::function<Result<>(Link&)> const& work)
{
    auto& held = state();
    // Held until the work returns. The mutex is not recursive, so work that calls with_display
    // again would block forever.
    std::lock_guard lock(held.mutex);
    Display* display = QLM_TRY(connect(held));
    // An error left over from an earlier operation is not charged to this one.
    held.refused = false;
    Link link(display);
    auto result = work(link);
    // Work that reported success on a connection that died is turned into a failure; work that
    // failed keeps its own, more exact error.
    if (held.lost) {
        close_display(held);
        if (result)
            return fail("the X display went away", ErrorKind::Closed);
    }
    return result;
}

Result<std::string> with_display_text(std::function<Result<std::string>(Link&)> const& work)
{
    std::string text;
    auto done = with_display([&](Link& link) -> Result<> {
        text = QLM_TRY(work(link));
        return {};
    });
    if (!done)
        return fail(std::move(done).error());
    return text;
}

// On a 3136x1764 screen the image is 1568x882, so x = 100 becomes 100 * 3136 / 1568 = 200. The
// right edge, x = 1568, maps to 3136 and is held at 3135, the last column.
Point screen_point(Size screen, double x, double y)
{
    auto const image = image_size(screen);
    auto place = [](double value, std::uint32_t screen_side, std::uint32_t image_side) {
        double const mapped = std::round(value * double(screen_side) / double(image_side));
        // Written as a negation so that NaN, for which each comparison is false, also gives 0 and
        // never reaches the conversion to int.
        if (!(mapped >= 0))
            return 0;
        return int(std::min(mapped, double(screen_side - 1)));
    };
    return {place(x, screen.width, image.width), place(y, screen.height, image.height)};
}

std::string point_text(double x, double y, Point on_screen)
{
    return fmt::format("{},{} (screen {},{})", x, y, on_screen.x, on_screen.y);
}

} // namespace detail

Error not_available()
{
    return Error(
        "Computer control is not available on this system yet. It works on Linux desktops (X11, such "
        "as Linux Mint's default session).",
        ErrorKind::Unsupported);
}

bool available()
{
    // Empty work is enough, since connect does the testing. A connection opened here stays open
    // for the next operation.
    return detail::with_display([](detail::Link&) -> Result<> { return {}; }).has_value();
}

Size image_size(Size screen)
{
    auto const side = std::max(screen.width, screen.height);
    if (side <= IMAGE_SIDE)
        return screen;
    // A 3840x2160 screen has the ratio 1568 / 3840, which gives 1568x882.
    double const ratio = double(IMAGE_SIDE) / double(side);
    auto scaled = [&](std::uint32_t length) {
        // A very narrow screen could round to 0 on its short side; at least one pixel keeps later
        // divisions by the image's size valid.
        return std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(length) * ratio)));
    };
    return {scaled(screen.width), scaled(screen.height)};
}

} // namespace qlm::computer
