/*
 * Drives the desktop operations against private Xvfb servers and checks what an X client on the
 * same server sees: pixels, button and key events, pointer position, focus and window properties.
 * The operations take no server argument; they find it through the DISPLAY variable, which is
 * shared by the whole process, so Desktop::start must set it before an operation is called. The
 * fixture keeps its own connection for looking at the server independently of the code under test.
 * Points are given in coordinates of the possibly scaled-down screenshot, so expected positions go
 * through on_screen before they are compared with events. Events reach the test windows in their
 * own time, hence the waits before each look at what arrived.
 */
#include "core/computer/computer.hpp"

#include "tests/support/x_window.hpp"
// After GoogleTest, which the window's header takes in before Xlib.
#include "core/computer/display.hpp"
#include "tests/support/xvfb.hpp"

#include "core/process/process.hpp"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace qlm::computer {
namespace {

using test_support::Xvfb;
using test_support::XWindow;

// Compared as a whole, both without a display and after a server has died, so a change of wording
// in the product must be repeated here.
std::string const NOT_AVAILABLE = "Computer control is not available on this system yet. It works on Linux "
                                  "desktops (X11, such as Linux Mint's default session).";

// Every operation with arguments that would work on a desktop.
std::vector<std::pair<std::string, std::function<Error()>>> every_operation()
{
    // Turns an unexpected success into an error whose text cannot equal NOT_AVAILABLE, so the
    // comparison fails with a readable message. It is generic because screenshot and the
    // text-answering operations have different result types.
    auto error_of = [](auto result) { return result ? Error("it succeeded") : result.error(); };
    // The lambdas copy error_of instead of referring to it, because they are run after this
    // function has returned.
    return {
        {"screenshot", [=] { return error_of(screenshot()); }},
        {"click", [=] { return error_of(click(10, 10, "left", false)); }},
        {"move_mouse", [=] { return error_of(move_mouse(10, 10)); }},
        {"drag", [=] { return error_of(drag(1, 1, 20, 20)); }},
        {"scroll", [=] { return error_of(scroll(10, 10, "down", 3)); }},
        {"type_text", [=] { return error_of(type_text("hello")); }},
        {"key", [=] { return error_of(key("Return")); }},
        {"list_windows", [=] { return error_of(list_windows()); }},
        {"focus_window", [=] { return error_of(focus_window("x")); }},
    };
}

TEST(Computer, NotAvailableWithoutAnX11Display)
{
    EXPECT_EQ(not_available().message(), NOT_AVAILABLE);
    EXPECT_EQ(NOT_AVAILABLE.size(), 125U);
    EXPECT_TRUE(not_available().is(ErrorKind::Unsupported));
    struct Case {
        char const* name;
        char const* display;
    };
    // A null display means the variable is removed, which is a different state from being set to
    // an empty text. The last value stays in the environment after the loop; the Desktop tests
    // overwrite it in start.
    for (auto const& place : {Case {"no DISPLAY", nullptr}, Case {"empty DISPLAY", ""},
             Case {"a display that does not open", ":4093"}}) {
        SCOPED_TRACE(place.name);
        if (place.display == nullptr)
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", place.display, 1);
        for (auto const& [name, run] : every_operation()) {
            SCOPED_TRACE(name);
            EXPECT_EQ(run().full_text(), NOT_AVAILABLE);
        }
    }
}

TEST(Computer, ImageSizeFitsTheLongSide)
{
    struct Case {
        Size screen;
        Size image;
    };
    // The long side is limited to 1568 and the other side follows in proportion: 2560x1440 gives
    // 1440 * 1568 / 2560 = 882. Smaller screens are not enlarged. 1569x10 would give a height of
    // 9.99, which is rounded to 10 and not cut to 9, and 100000x1 would round to 0 but is kept at
    // 1, so an image has no empty side.
    for (auto const& [screen, image] :
        {Case {{2560, 1440}, {1568, 882}}, Case {{1280, 800}, {1280, 800}}, Case {{1568, 1568}, {1568, 1568}},
            Case {{1569, 10}, {1568, 10}}, Case {{1440, 2560}, {882, 1568}}, Case {{3840, 2160}, {1568, 882}},
            Case {{100000, 1}, {1568, 1}}}) {
        SCOPED_TRACE(fmt::format("{}x{}", screen.width, screen.height));
        EXPECT_EQ(image_size(screen), image);
    }
}

// A private display of the given size for one test, named by DISPLAY.
class Desktop : public testing::Test {
protected:
    // May be called more than once in a test. The caller must close query first and set it to
    // null, since it is overwritten here without being closed.
    void start(std::string const& size, std::optional<int> number = std::nullopt)
    {
        auto started = Xvfb::start(size, number);
        ASSERT_TRUE(started) << started.error().full_text();
        // On a repeated call this assignment destroys the earlier Xvfb object, after the new
        // server has already started.
        xvfb = std::make_unique<Xvfb>(std::move(*started));
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        // A connection of the test's own, so that what it reads comes from the server and not from
        // any state of the operations.
        query = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(query, nullptr);
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the connection is closed
        // while the Xvfb object still exists. Null means that the test closed it already; closing
        // it twice would use freed memory.
        if (query != nullptr)
            XCloseDisplay(query);
    }

    // Where a point of the screen's image lies on the screen, as a person measuring it would say.
    static std::pair<int, int> on_screen(Size screen, double x, double y)
    {
        // Each axis is scaled by its own ratio and rounded to the nearest pixel. On 2560x1440 the
        // image point 120,80.4 becomes 120 * 2560 / 1568 = 195.9 and 80.4 * 1440 / 882 = 131.3, so
        // 196,131.
        auto const image = image_size(screen);
        return {int(std::lround(x * screen.width / image.width)),
            int(std::lround(y * screen.height / image.height))};
    }

    // Asks the server for the position relative to the root window, which is the position on the
    // screen. The remaining outputs are there because Xlib requires a place for each.
    std::pair<int, int> pointer() const
    {
        Window root = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        int window_x = 0;
        int window_y = 0;
        unsigned int mask = 0;
        XQueryPointer(query, DefaultRootWindow(query), &root, &child, &x, &y, &window_x, &window_y, &mask);
        return {x, y};
    }

    std::vector<KeySym> keyboard_map() const
    {
        int min = 0;
        int max = 0;
        XDisplayKeycodes(query, &min, &max);
        int per = 0;
        // Xlib returns one flat array with `per` symbols for each key code, from min up to and
        // including max. It is copied into a vector so that two maps can be compared by value
        // after the Xlib buffer is freed.
        KeySym* map = XGetKeyboardMapping(query, KeyCode(min), max - min + 1, &per);
        std::vector<KeySym> copy(map, map + std::size_t(max - min + 1) * std::size_t(per));
        XFree(map);
        return copy;
    }

    // With no window manager running, nothing else gives a new window the keyboard. The window
    // must already be viewable, or the X server refuses the request.
    void give_focus(XWindow const& window)
    {
        XSetInputFocus(query, window.id(), RevertToParent, CurrentTime);
        // Waits until the server has handled the request. Keys sent afterwards come over another
        // connection, and without this they could be handled before the focus has moved.
        XSync(query, False);
    }

    std::unique_ptr<Xvfb> xvfb;
    // Null whenever no connection is open; start, TearDown and the tests that close it early keep
    // to this.
    Display* query = nullptr;
};

TEST_F(Desktop, ScreenshotsHaveBothSizesAndShowTheScreen)
{
    struct Case {
        char const* size;
        Size screen;
        Size image;
    };
    for (auto const& [size, screen, image] :
        {Case {"2560x1440", {2560, 1440}, {1568, 882}}, Case {"1280x800", {1280, 800}, {1280, 800}}}) {
        SCOPED_TRACE(size);
        start(size);
        // A red square well inside the screen; its middle is where the image must be red too.
        XWindow red(xvfb->display(), "Red", 1000, 500, 200, 200, 0xff0000);
        auto shot = screenshot();
        ASSERT_TRUE(shot) << shot.error().full_text();
        EXPECT_EQ(Size(shot->width, shot->height), image);
        EXPECT_EQ(Size(shot->screen_width, shot->screen_height), screen);
        int width = 0;
        int height = 0;
        int channels = 0;
        // The final argument 3 asks for red, green and blue whatever the file holds, which is why
        // the offset below counts three bytes a pixel. The buffer belongs to stb and is given back
        // through its own function.
        std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
            stbi_load_from_memory(reinterpret_cast<stbi_uc const*>(shot->jpeg.data()), int(shot->jpeg.size()),
                &width, &height, &channels, 3),
            &stbi_image_free);
        ASSERT_TRUE(pixels);
        // The decoded picture must have the size that the screenshot reports about itself, not
        // just a correct pair of numbers beside it.
        EXPECT_EQ(Size(std::uint32_t(width), std::uint32_t(height)), image);
        // The square covers 1000 to 1200 across and 500 to 700 down, so its middle is 1100,600. On
        // the larger screen that is image point 674,368 (from 673.75 and 367.5); on the smaller
        // one it stays 1100,600.
        auto const x = std::lround(1100.0 * image.width / screen.width);
        auto const y = std::lround(600.0 * image.height / screen.height);
        auto const* middle = pixels.get() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        // JPEG is lossy, so the colour is checked with a margin instead of against exactly 255, 0,
        // 0.
        EXPECT_GT(middle[0], 230);
        EXPECT_LT(middle[1], 25);
        EXPECT_LT(middle[2], 25);
        // The next round's start overwrites query and replaces the server, so the connection is
        // closed here, and set to null for TearDown after the last round.
        XCloseDisplay(query);
        query = nullptr;
    }
}

TEST_F(Desktop, ClicksAndDragsArriveAtTheMappedScreenPoints)
{
    start("2560x1440");
    Size const screen {2560, 1440};
    // The window covers the whole screen from 0,0, so the coordinates in its events equal screen
    // coordinates.
    XWindow window(xvfb->display(), "Target", 0, 0, 2560, 1440);
    struct Case {
        char const* button;
        bool twice;
        unsigned int number;
    };
    // X numbers the buttons 1 for left, 2 for middle and 3 for right, so right and middle are not
    // in the order a reader may expect.
    for (auto const& [button, twice, number] : {Case {"left", false, 1}, Case {"right", false, 3},
             Case {"middle", false, 2}, Case {"left", true, 1}}) {
        SCOPED_TRACE(fmt::format("{}{}", button, twice ? " twice" : ""));
        // Drops the events of the round before; otherwise the wait below could be satisfied by old
        // ones.
        window.forget();
        auto clicked = click(120, 80.4, button, twice);
        ASSERT_TRUE(clicked) << clicked.error().full_text();
        auto const [x, y] = on_screen(screen, 120, 80.4);
        // The answer repeats the caller's image point unrounded and adds the screen point, for
        // example "clicked left at 120,80.4 (screen 196,131)".
        EXPECT_EQ(*clicked,
            fmt::format(
                "{} {} at 120,80.4 (screen {},{})", twice ? "double-clicked" : "clicked", button, x, y));
        // A click is one press and one release. A double click is two such pairs, so presses stand
        // at the even indexes.
        std::size_t const events = twice ? 4 : 2;
        ASSERT_TRUE(window.wait_for_buttons(events));
        auto const seen = window.buttons();
        // The wait shows that enough events came; this also catches surplus ones that have arrived
        // by then.
        ASSERT_EQ(seen.size(), events);
        for (std::size_t index = 0; index < events; ++index) {
            EXPECT_EQ(seen[index].button, number);
            EXPECT_EQ(seen[index].pressed, index % 2 == 0);
            EXPECT_EQ(std::pair(seen[index].x, seen[index].y), std::pair(x, y));
        }
    }

    window.forget();
    // A fractional image point is allowed here too: 1500.5,800 lands on 2450,1306. The window sees
    // just two button events, the press where the drag starts and the release where it ends.
    auto dragged = drag(100, 100, 1500.5, 800);
    ASSERT_TRUE(dragged) << dragged.error().full_text();
    ASSERT_TRUE(window.wait_for_buttons(2));
    auto const seen = window.buttons();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_TRUE(seen[0].pressed);
    EXPECT_EQ(std::pair(seen[0].x, seen[0].y), on_screen(screen, 100, 100));
    EXPECT_FALSE(seen[1].pressed);
    EXPECT_EQ(std::pair(seen[1].x, seen[1].y), on_screen(screen, 1500.5, 800));

    auto moved = move_mouse(1567, 881);
    ASSERT_TRUE(moved) << moved.error().full_text();
    EXPECT_EQ(pointer(), on_screen(screen, 1567, 881));
    // The image's last pixel does not reach the screen's last pixel: 1567 * 2560 / 1568 = 2558.4
    // and 881 * 1440 / 882 = 1438.4.
    EXPECT_EQ(*moved, "moved the pointer to 1567,881 (screen 2558,1438)");
    // Past the image's edge the pointer stays on the screen.
    ASSERT_TRUE(move_mouse(-50, 5000));
    // The left edge is 0 and the bottom row of a 1440 pixel high screen is 1439. Each axis is
    // limited separately.
    EXPECT_EQ(pointer(), std::pair(0, 1439));
}

TEST_F(Desktop, ScrollTurnsTheWheelBothWays)
{
    start("1280x800");
    XWindow window(xvfb->display(), "Scrolled", 0, 0, 1280, 800);
    struct Case {
        char const* direction;
        std::int32_t amount;
        unsigned int button;
        std::string answer;
    };
    // X reports wheel steps as buttons: 4 up, 5 down, 6 left, 7 right. A negative amount turns the
    // direction round, and the answer then names the direction really taken with a positive count,
    // so "up" with -2 is button 5 and "scrolled down 2 steps". On this screen the image is not
    // scaled, so both points in the answer are equal.
    for (auto const& [direction, amount, button, answer] :
        {Case {"up", 3, 4, "scrolled up 3 steps at 300,200 (screen 300,200)"},
            Case {"down", 3, 5, "scrolled down 3 steps at 300,200 (screen 300,200)"},
            Case {"left", 3, 6, "scrolled left 3 steps at 300,200 (screen 300,200)"},
            Case {"right", 3, 7, "scrolled right 3 steps at 300,200 (screen 300,200)"},
            Case {"up", -2, 5, "scrolled down 2 steps at 300,200 (screen 300,200)"},
            Case {"down", -2, 4, "scrolled up 2 steps at 300,200 (screen 300,200)"},
            Case {"left", -2, 7, "scrolled right 2 steps at 300,200 (screen 300,200)"},
            Case {"right", -2, 6, "scrolled left 2 steps at 300,200 (screen 300,200)"}}) {
        SCOPED_TRACE(fmt::format("{} {}", direction, amount));
        window.forget();
        auto scrolled = scroll(300, 200, direction, amount);
        ASSERT_TRUE(scrolled) << scrolled.error().full_text();
        EXPECT_EQ(*scrolled, answer);
        // Each step is a press and a release of the wheel button: 3 steps make 6 events, all at
        // the same point.
        auto const steps = std::size_t(std::abs(amount));
        ASSERT_TRUE(window.wait_for_buttons(steps * 2));
        auto const seen = window.buttons();
        ASSERT_EQ(seen.size(), steps * 2);
        for (auto const& event : seen) {
            EXPECT_EQ(event.button, button);
            EXPECT_EQ(std::pair(event.x, event.y), std::pair(300, 200));
        }
    }
}

TEST_F(Desktop, TypedTextArrivesAndTheKeyboardMapIsKept)
{
    start("1280x800");
    XWindow window(xvfb->display(), "Editor", 0, 0, 600, 400);
    give_focus(window);
    // Must be read before typing, as it is the state that the map is compared with at the end.
    auto const before = keyboard_map();
    // ASCII with capitals and shifted signs, a line end, and letters the US map has no key for.
    std::string const text = "Hi, you!\n\xc3\xa9\xe2\x82\xac\xd0\x96";
    auto typed = type_text(text);
    ASSERT_TRUE(typed) << typed.error().full_text();
    // Characters are counted, not bytes: the line end counts as one and the last three letters as
    // one each, though the text is 16 bytes long.
    EXPECT_EQ(*typed, "typed 12 characters");
    // The line end arrives as Return. X has a named symbol for the accented Latin letter; the last
    // two use the general form, 0x01000000 plus the Unicode code point, here 20ac and 0416.
    std::vector<KeySym> const expected {XK_H, XK_i, XK_comma, XK_space, XK_y, XK_o, XK_u, XK_exclam,
        XK_Return, XK_eacute, 0x010020ac, 0x01000416};
    ASSERT_TRUE(window.wait_for_presses(expected.size()));
    std::vector<KeySym> symbols;
    // Capitals and signs such as the exclamation mark need Shift, whose own presses are left out
    // here so that one symbol remains for each character.
    for (auto const& key : window.keys())
        if (key.pressed && !IsModifierKey(key.plain))
            symbols.push_back(key.typed);
    EXPECT_EQ(symbols, expected);
    // Typing letters that have no key must leave no changed key behind for other programs on the
    // display.
    EXPECT_EQ(keyboard_map(), before);
}

TEST_F(Desktop, KeyCombinationsHoldTheirModifiers)
{
    start("1280x800");
    XWindow window(xvfb->display(), "Keys", 0, 0, 600, 400);
    give_focus(window);
    struct Case {
        char const* keys;
        KeySym modifier;
        KeySym key;
        unsigned int state;
    };
    // Modifier names are taken in different letter cases, while the answer repeats the caller's
    // spelling. The masks are the modifier bits that the key's press must carry.
    for (auto const& [keys, modifier, pressed, state] : {Case {"ctrl+s", XK_Control_L, XK_s, ControlMask},
             Case {"shift+Tab", XK_Shift_L, XK_Tab, ShiftMask}, Case {"ALT+F4", XK_Alt_L, XK_F4, Mod1Mask},
             Case {"Super+Return", XK_Super_L, XK_Return, Mod4Mask}}) {
        SCOPED_TRACE(keys);
        window.forget();
        auto answer = key(keys);
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(*answer, fmt::format("pressed {}", keys));
        // Two keys, each pressed and released, make four events. They must be nested: modifier
        // down, key down, key up, modifier up.
        ASSERT_TRUE(window.wait_for_keys(4));
        auto const seen = window.keys();
        ASSERT_EQ(seen.size(), 4U);
        EXPECT_EQ(seen[0].plain, modifier);
        EXPECT_TRUE(seen[0].pressed);
        EXPECT_EQ(seen[1].plain, pressed);
        EXPECT_TRUE(seen[1].pressed);
        // X reports the modifiers as they were just before the event, so the modifier shows on the
        // second press and not on its own. Masking ignores other bits that may be set.
        EXPECT_EQ(seen[1].state & state, state);
        EXPECT_EQ(seen[2].plain, pressed);
        EXPECT_EQ(seen[3].plain, modifier);
        EXPECT_FALSE(seen[2].pressed || seen[3].pressed);
    }
}

TEST_F(Desktop, UnknownNamesAreRefusedByName)
{
    start("1280x800");
    struct Case {
        char const* name;
        Result<std::string> answer;
        std::string error;
    };
    // The operations run while this array is being built, so start has to come first; the loop
    // below just compares stored answers. Key names depend on letter case: "Return" works in other
    // tests, "return" is refused. An empty part is reported with the whole combination, because
    // the part itself would show nothing.
    Case const cases[] = {
        {"key name", key("ctrl+Flurb"), "unknown key name 'Flurb'"},
        {"lower-case keysym", key("return"), "unknown key name 'return'"},
        {"empty key name", key("ctrl++"), "'ctrl++' holds an empty key name"},
        {"no keys", key(""), "say which keys to press, for example ctrl+s"},
        {"button", click(1, 1, "fourth", false), "unknown button 'fourth': say left, right or middle"},
        {"empty button", click(1, 1, "", false), "unknown button '': say left, right or middle"},
        {"direction", scroll(1, 1, "sideways", 3),
            "unknown direction 'sideways': say up, down, left or right"},
        {"title", focus_window("Nowhere"), "no window's title contains 'Nowhere'"},
    };
    for (auto const& [name, answer, error] : cases) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().full_text(), error);
    }
}

// Two windows of the test: listed one line each, and the second brought to the front.
void check_windows(XWindow const& alpha, XWindow const& beta, Display* query, bool managed)
{
    // Looks for each window's text inside the list, so neither the order nor further windows
    // matter. Identifiers are written in hexadecimal with 0x.
    auto listed = list_windows();
    ASSERT_TRUE(listed) << listed.error().full_text();
    EXPECT_NE(listed->find(fmt::format("{:#x}: Alpha notes", alpha.id())), std::string::npos) << *listed;
    EXPECT_NE(listed->find(fmt::format("{:#x}: Beta \xc3\xa9mail", beta.id())), std::string::npos) << *listed;

    // Part of a title is enough, and the accented letter shows that matching works on UTF-8 titles
    // as well.
    auto focused = focus_window("Beta \xc3\xa9");
    ASSERT_TRUE(focused) << focused.error().full_text();
    EXPECT_EQ(*focused, fmt::format("brought {:#x}: Beta \xc3\xa9mail to the front", beta.id()));
    // Without a window manager the front window is taken to be the one with the input focus. A
    // manager instead publishes its choice in a property of the root window, which is read here.
    auto active = [&] {
        if (!managed) {
            Window window = 0;
            int revert = 0;
            XGetInputFocus(query, &window, &revert);
            return window;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(query, DefaultRootWindow(query), XInternAtom(query, "_NET_ACTIVE_WINDOW", False),
            0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
        // Xlib hands out 32-bit property items as unsigned long, even where that type has 64 bits.
        // The data is read only when exactly one item came; otherwise 0 stands for no window.
        Window window = count == 1 ? Window(*reinterpret_cast<unsigned long*>(data)) : 0;
        if (data != nullptr)
            XFree(data);
        return window;
    };
    // The window manager acts on the request in its own time.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on success or after the time limit without reporting anything; the check after the loop
    // decides and prints both identifiers.
    while (active() != beta.id() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(active(), beta.id());
}

TEST_F(Desktop, WindowsWithoutAWindowManager)
{
    start("1280x800");
    XWindow alpha(xvfb->display(), "Alpha notes", 10, 10, 300, 200);
    XWindow beta(xvfb->display(), "Beta \xc3\xa9mail", 400, 10, 300, 200);
    check_windows(alpha, beta, query, false);
}

TEST_F(Desktop, WindowsUnderOpenbox)
{
    start("1280x800");
    ProcessOptions options;
    options.program = "openbox";
    // Its start-up command runs once it manages windows.
    options.args = {"--startup", "echo ready"};
    options.env = {{"DISPLAY", xvfb->display()}};
    // The pipe is needed to read the "ready" line. Standard error is discarded, so there is no
    // second pipe that would have to be emptied.
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    auto openbox = Process::create(std::move(options));
    ASSERT_TRUE(openbox) << openbox.error().full_text();
    // Its own messages come first.
    for (std::string line; line != "ready";) {
        // The time limit holds for each line, not for the whole start.
        auto next = openbox->read_line(OutputStream::Stdout, std::chrono::seconds(60));
        ASSERT_TRUE(next) << next.error().full_text();
        line = next->text;
    }
    // Despite its name this answers the property's items, not a yes or no. A missing property has
    // format 0, so the list stays empty and its data is not read.
    auto has_property = [&](Window window, char const* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(query, window, XInternAtom(query, name, False), 0, 1024, False, AnyPropertyType,
            &type, &format, &count, &after, &data);
        std::vector<unsigned long> items;
        if (format == 32)
            items.assign(
                reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data != nullptr)
            XFree(data);
        return items;
    };
    auto wait_for = [&](std::function<bool()> const& done) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asks once more after the loop, so the condition may be evaluated again after it was true
        // and must have no side effects.
        return done();
    };
    XWindow alpha(xvfb->display(), "Alpha notes", 10, 10, 300, 200);
    XWindow beta(xvfb->display(), "Beta \xc3\xa9mail", 400, 10, 300, 200);
    // The manager lists a window here once it manages it. Waiting for both keeps the check below
    // from running while one is still being taken over.
    ASSERT_TRUE(wait_for([&] {
        auto clients = has_property(DefaultRootWindow(query), "_NET_CLIENT_LIST");
        return std::ranges::count(clients, alpha.id()) == 1 && std::ranges::count(clients, beta.id()) == 1;
    }));
    check_windows(alpha, beta, query, true);
    // The test is done; a window manager that does not end in time is killed with its group.
    (void)openbox->terminate(std::chrono::seconds(5));
}

// A display number far above those that other tests' servers are handed (the lowest free ones):
// a killed server leaves its number free, and another test's server must not take it before this
// test starts the next server on it.
int display_number_of_its_own()
{
    // Starts between 1000 and 4999 depending on the process, for example 1345 for process 12345,
    // and goes upwards past numbers whose X lock file exists.
    for (int number = 1000 + ::getpid() % 4000;; ++number)
        if (!std::filesystem::exists(fmt::format("/tmp/.X{}-lock", number)))
            return number;
}

TEST_F(Desktop, AServerThatDiesLeavesTheProcessAndTheNextServerWorks)
{
    start("1280x800", display_number_of_its_own());
    // Shows that the server works before it is killed, so the later failure comes from the kill.
    ASSERT_TRUE(screenshot());
    // Screenshots one after another while the server is killed: one of them is cut off half-way
    // or the next finds no server; either way each answers an error and the process lives on.
    std::atomic<bool> failed {false};
    // A plain string is enough: the thread writes it before it ends, and the test reads it only
    // after join.
    std::string failure;
    std::thread shooter([&] {
        // The upper bound ends the thread even if no screenshot fails, so join returns and the
        // check on failed reports it.
        for (int round = 0; round < 100000 && !failed; ++round)
            if (auto shot = screenshot(); !shot) {
                failure = shot.error().full_text();
                failed = true;
            }
    });
    int const number = xvfb->number();
    // Must happen before the kill. Xlib's default reaction to a lost connection is to end the
    // process, and closing this one later would touch the dead server.
    XCloseDisplay(query);
    query = nullptr;
    xvfb->kill();
    shooter.join();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failure.empty());
    // DISPLAY still names the dead server, so this is the same case as a display that does not
    // open.
    auto const after = move_mouse(1, 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().full_text(), NOT_AVAILABLE);

    // Uses the same number, so DISPLAY gets its old value back; an operation must open the new
    // server under a name that failed a moment ago.
    start("1280x800", number);
    auto again = screenshot();
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->screen_width, 1280U);
}

TEST_F(Desktop, AnXErrorIsTheOperationsErrorAndTheNextOperationWorks)
{
    start("1280x800");
    // Xlib's own handler would end the process here.
    auto refused = detail::with_display([](detail::Link& link) -> Result<> {
        // This just queues the request. The server's refusal comes back later, and link.check is
        // where it becomes an error of this operation.
        XRaiseWindow(link.display(), 0x7fffffff);
        return link.check("raising a window that does not exist");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
        "the X server refused raising a window that does not exist: BadWindow (invalid Window parameter)");
    // The earlier error must not be carried over into an operation that did nothing wrong.
    auto moved = move_mouse(5, 5);
    EXPECT_TRUE(moved) << moved.error().full_text();
}

} // namespace
} // namespace qlm::computer
