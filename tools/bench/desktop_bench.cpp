// The screen's picture against the least it has to do:
//   desktop-screenshot  computer::screenshot of a 2560x1440 screen (capture, fitting to 1568 pixels,
//                       JPEG encoding) over XGetImage of the same screen alone
// The screen is a private Xvfb display filled with a picture as busy as a desktop's, so that the
// JPEG encoder has work to do.
#include "core/computer/computer.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/bench/bench.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int WIDTH = 2560;
constexpr int HEIGHT = 1440;
constexpr int RUNS = 15;

// Bands of colour with fine text-like detail on them.
void paint(Display* display)
{
    int const screen = DefaultScreen(display);
    std::vector<char> data(std::size_t(WIDTH) * HEIGHT * 4);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen),
        unsigned(DefaultDepth(display, screen)), ZPixmap, 0, data.data(), WIDTH, HEIGHT, 32, 0);
    std::uint32_t noise = 12345;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            noise = noise * 1103515245 + 12345;
            bool const ink = (x / 3 + y / 7) % 5 == 0 && (noise >> 16) % 3 != 0;
            unsigned long const colour
                = ink ? 0x202020 : ((x * 255 / WIDTH) << 16) | ((y * 255 / HEIGHT) << 8) | 0xc0;
            XPutPixel(image, x, y, colour);
        }
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    // The root window keeps the picture as its background, so that nothing repaints it away.
    Pixmap picture = XCreatePixmap(
        display, DefaultRootWindow(display), WIDTH, HEIGHT, unsigned(DefaultDepth(display, screen)));
    XPutImage(display, picture, gc, image, 0, 0, 0, 0, WIDTH, HEIGHT);
    XSetWindowBackgroundPixmap(display, DefaultRootWindow(display), picture);
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(display, gc);
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("desktop-screenshot", argc, argv))
        return 0;
    auto xvfb = qlm::test_support::Xvfb::start(std::to_string(WIDTH) + "x" + std::to_string(HEIGHT));
    if (!xvfb) {
        std::fprintf(stderr, "setup: %s\n", xvfb.error().full_text().c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    Display* display = XOpenDisplay(xvfb->display().c_str());
    if (display == nullptr) {
        std::fprintf(stderr, "setup: %s does not open\n", xvfb->display().c_str());
        return 1;
    }
    paint(display);
    auto first = qlm::computer::screenshot();
    if (!first || first->width != 1568) {
        std::fprintf(stderr, "setup: %s\n",
            first ? "the picture has the wrong size" : first.error().full_text().c_str());
        return 1;
    }
    // Taken in turns, so that both see the machine alike.
    double ours = 1e300;
    double baseline = 1e300;
    for (int run = 0; run < RUNS; ++run) {
        baseline = std::min(baseline, qlm::bench::best_seconds(1, [&] {
            XImage* image
                = XGetImage(display, DefaultRootWindow(display), 0, 0, WIDTH, HEIGHT, AllPlanes, ZPixmap);
            if (image == nullptr)
                std::exit(1);
            XDestroyImage(image);
        }));
        ours = std::min(ours, qlm::bench::best_seconds(1, [] {
            if (!qlm::computer::screenshot())
                std::exit(1);
        }));
    }
    qlm::bench::report("desktop-screenshot", ours * 1000, baseline * 1000, "ms");
    XCloseDisplay(display);
    return 0;
}
