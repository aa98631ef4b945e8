/*
 * Moves the pointer and works its buttons and wheel through XTest events. Each operation runs with
 * the display held, looks up any button or direction name before it touches the screen, sends its
 * motion and button events, and calls check before it reports success. Sending alone proves
 * nothing, because the server's refusal arrives only later.
 */
#include "core/computer/computer.hpp"
#include "core/computer/display.hpp"

#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>

namespace qlm::computer {

namespace {

using detail::Link;
using detail::Point;

struct Named {
    std::string_view name;
    unsigned int button;
};

constexpr std::array<Named, 3> BUTTONS {{{"left", 1}, {"middle", 2}, {"right", 3}}};
// The wheel is buttons 4 to 7; the opposite of each direction is its pair's other half.
constexpr std::array<Named, 4> DIRECTIONS {{{"up", 4}, {"down", 5}, {"left", 6}, {"right", 7}}};

std::optional<unsigned int> find(std::span<Named const> names, std::string_view name)
{
    for (auto const& named : names)
        if (named.name == name)
            return named.button;
    return std::nullopt;
}

// The reverse of find; a number not in the table gives an empty name.
std::string_view name_of(std::span<Named const> names, unsigned int button)
{
    for (auto const& named : names)
        if (named.button == button)
            return named.name;
    return {};
}

// Asks for the screen's size on each call, so a resize between two moves is followed. The motion
// is only sent here; the caller has to check the link to learn whether the server accepted it.
Result<Point> move_to(Link& link, double x, double y)
{
    auto const screen = QLM_TRY(link.screen_size());
    auto const point = detail::screen_point(screen, x, y);
    // Screen -1 means the one the pointer is on now.
    detail::xlib().XTestFakeMotionEvent(link.display(), -1, point.x, point.y, CurrentTime);
    return point;
}

void press(Link& link, unsigned int button, bool down)
{
    detail::xlib().XTestFakeButtonEvent(link.display(), button, down ? True : False, CurrentTime);
}

} // namespace

Result<std::string> click(double x, double y, std::string_view button, bool double_click)
{
    // Off an X11 desktop every call answers that first, whatever it asks.
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        // Looked up before the pointer moves, so an unknown name changes nothing on the screen.
        auto const pressed = find(BUTTONS, button);
        if (!pressed)
            return failf(ErrorKind::InvalidInput, "unknown button '{}': say left, right or middle", button);
        auto const point = QLM_TRY(move_to(link, x, y));
        // A double click is two full press and release pairs sent without a pause, at one
        // position, so that programs see them within their double-click time.
        for (int time = 0; time < (double_click ? 2 : 1); ++time) {
            press(link, *pressed, true);
            press(link, *pressed, false);
        }
        QLM_TRY(link.check("the click"));
        return fmt::format("{} {} at {}", double_click ? "double-clicked" : "clicked", button,
            detail::point_text(x, y, point));
    });
}

Result<std::string> move_mouse(double x, double y)
{
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        auto const point = QLM_TRY(move_to(link, x, y));
        QLM_TRY(link.check("moving the pointer"));
        return fmt::format("moved the pointer to {}", detail::point_text(x, y, point));
    });
}

Result<std::string> drag(double from_x, double from_y, double to_x, double to_y)
{
    // Programs start a drag only once the pointer moves with the button down, and some only after
    // it has moved a few pixels: the way there is given in steps.
    constexpr int STEPS = 10;
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        auto const from = QLM_TRY(move_to(link, from_x, from_y));
        press(link, 1, true);
        // Reports a refused press before the pointer sets off.
        QLM_TRY(link.check("pressing the button for the drag"));
        // From x = 100 to 200 these steps go to 110, 120 and so on up to 190. The move after the
        // loop goes to the end point itself, whose screen position is reported.
        for (int step = 1; step < STEPS; ++step)
            // The steps in between only carry the pointer; their positions are not reported.
            (void)QLM_TRY(move_to(
                link, from_x + (to_x - from_x) * step / STEPS, from_y + (to_y - from_y) * step / STEPS));
        auto const to = QLM_TRY(move_to(link, to_x, to_y));
        // Sent after the last move, since the drop happens where the pointer is at the release.
        press(link, 1, false);
        QLM_TRY(link.check("the drag"));
        return fmt::format("dragged from {} to {}", detail::point_text(from_x, from_y, from),
            detail::point_text(to_x, to_y, to));
    });
}

Result<std::string> scroll(double x, double y, std::string_view direction, std::int32_t amount)
{
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        auto wheel = find(DIRECTIONS, direction);
        if (!wheel)
            return failf(
                ErrorKind::InvalidInput, "unknown direction '{}': say up, down, left or right", direction);
        // Each pair is an even number and the odd one after it, so 4 and 5 swap, as do 6 and 7.
        // Scrolling "up" by -3 turns button 5 three times and is reported as "scrolled down 3
        // steps".
        if (amount < 0)
            *wheel = *wheel % 2 == 0 ? *wheel + 1 : *wheel - 1;
        // Widened first because the lowest 32-bit amount has no positive counterpart in 32 bits;
        // its size, 2147483648, does fit the unsigned result.
        auto const steps = std::uint32_t(std::abs(std::int64_t(amount)));
        auto const point = QLM_TRY(move_to(link, x, y));
        // One press and release is one notch of the wheel. An amount of 0 just moves the pointer.
        for (std::uint32_t step = 0; step < steps; ++step) {
            press(link, *wheel, true);
            press(link, *wheel, false);
        }
        QLM_TRY(link.check("scrolling"));
        return fmt::format("scrolled {} {} {} at {}", name_of(DIRECTIONS, *wheel), steps,
            steps == 1 ? "step" : "steps", detail::point_text(x, y, point));
    });
}

} // namespace qlm::computer
