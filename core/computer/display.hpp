#pragma once

#include "core/base/result.hpp"
#include "core/computer/computer.hpp"
#include "core/computer/xlib.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The process's one connection to the X display, lent to one operation at a time.
namespace qlm::computer::detail {

// The display an operation works on, valid while the operation holds it.
class Link {
public:
    explicit Link(Display* display)
        : m_display(display)
    {
    }

    Display* display() const { return m_display; }
    Window root() const { return DefaultRootWindow(m_display); }
    // The screen's size as it is now (a resize since the connection opened included).
    Result<Size> screen_size();

    // Waits until the server has handled everything sent so far: the first X error it answered
    // since the last check, or the loss of the display, as the error of `doing`.
    Result<> check(std::string_view doing);
    // Forgets an X error the operation expects (a window that went away while it was read).
    bool take_error();
    bool lost() const;
    // Tells one connection from the next, for what is kept for a connection's life.
    std::uint64_t connection() const;

private:
    Display* m_display;
};

// Runs `work` with the display held: opens it first when no connection is open (or DISPLAY
// names another one now), and drops the connection when the server went away during the work.
// The work hands its value out through what it captures.
Result<> with_display(std::function<Result<>(Link&)> const& work);
// The same for work that answers a text.
Result<std::string> with_display_text(std::function<Result<std::string>(Link&)> const& work);

// The screen point of a point of the screen's image, rounded, kept on the screen.
struct Point {
    int x = 0;
    int y = 0;
};
Point screen_point(Size screen, double x, double y);

// How a point is named in the success texts: "120,80 (screen 240,160)".
std::string point_text(double x, double y, Point on_screen);

} // namespace qlm::computer::detail
