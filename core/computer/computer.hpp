#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The person's screen, mouse and keyboard, on an X11 desktop: the display named by DISPLAY that
// opens and offers the XTest extension. Anywhere else every operation fails at once with
// `not_available()`.
//
// Each operation blocks (run it on the blocking pool) and holds the process's one display
// connection for its length; a connection that lost its server is dropped, and the next operation
// opens the display afresh. No X error ends the process: it becomes the operation's error.
//
// Coordinates are pixels of the image `screenshot` gives, mapped to the screen by the two ratios
// of the screen's size to the image's.
namespace qlm::computer {

// The long side the screen image is fitted to: the size pictures are sent to models at.
inline constexpr std::uint32_t IMAGE_SIDE = 1568;
inline constexpr int JPEG_QUALITY = 75;

struct ScreenShot {
    std::string jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};

// "Computer control is not available on this system yet. ..."
Error not_available();
// Whether the display opens and offers XTest, so that the operations below can work here.
bool available();

// The whole screen, scaled to fit IMAGE_SIDE on its long side (a smaller screen stays as it is).
Result<ScreenShot> screenshot();
// `button` left, right or middle.
Result<std::string> click(double x, double y, std::string_view button, bool double_click);
Result<std::string> move_mouse(double x, double y);
// Presses the first button at the first point, moves to the second and releases it there.
Result<std::string> drag(double from_x, double from_y, double to_x, double to_y);
// `direction` up, down, left or right; a negative amount turns the wheel the other way.
Result<std::string> scroll(double x, double y, std::string_view direction, std::int32_t amount);
// Into whatever has the keyboard focus; "\n" presses Return.
Result<std::string> type_text(std::string_view text);
// Names joined by "+": ctrl, alt, shift and super in any letter case, else X keysym names.
Result<std::string> key(std::string_view keys);
// One line "{id}: {title}" per window.
Result<std::string> list_windows();
// The first window whose title contains the text, byte for byte.
Result<std::string> focus_window(std::string_view title);

// The size of the image of a screen of this size.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(Size const&) const = default;
};
Size image_size(Size screen);

} // namespace qlm::computer
