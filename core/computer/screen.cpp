#include "core/computer/computer.hpp"
#include "core/computer/display.hpp"
#include "core/computer/pixels.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <memory>
#include <optional>

namespace qlm::computer {

namespace {

using detail::Link;
using detail::Rgb;

struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageFree>;

// The screen through a shared memory segment, which spares the socket the copy: none when the
// server offers no XShm or cannot attach the segment (a display on another computer).
std::optional<Rgb> capture_shared(Link& link, Size screen)
{
    Display* display = link.display();
    if (!XShmQueryExtension(display))
        return std::nullopt;
    int const number = DefaultScreen(display);
    XShmSegmentInfo segment {};
    ImageHandle image(XShmCreateImage(display, DefaultVisual(display, number),
        unsigned(DefaultDepth(display, number)), ZPixmap, nullptr, &segment, screen.width, screen.height));
    if (!image)
        return std::nullopt;
    segment.shmid = shmget(
        IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(image->height), IPC_CREAT | 0600);
    if (segment.shmid < 0)
        return std::nullopt;
    void* memory = shmat(segment.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have let go, whatever happens next.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1))
        return std::nullopt;
    segment.shmaddr = static_cast<char*>(memory);
    segment.readOnly = False;
    image->data = segment.shmaddr;
    std::optional<Rgb> pixels;
    if (XShmAttach(display, &segment) && link.check("attaching shared memory")) {
        if (XShmGetImage(display, link.root(), image.get(), 0, 0, AllPlanes) && !link.lost())
            pixels = detail::to_rgb(*image);
        XShmDetach(display, &segment);
        XSync(display, False);
    }
    (void)link.take_error();
    image->data = nullptr;
    shmdt(memory);
    return pixels;
}

Result<Rgb> capture(Link& link)
{
    auto const screen = QLM_TRY(link.screen_size());
    if (auto shared = capture_shared(link, screen))
        return std::move(*shared);
    if (link.lost())
        return fail("the X display went away while the screen was captured", ErrorKind::Closed);
    ImageHandle image(
        XGetImage(link.display(), link.root(), 0, 0, screen.width, screen.height, AllPlanes, ZPixmap));
    if (!image) {
        QLM_TRY(link.check("capturing the screen"));
        return fail("the X server gave no image of the screen");
    }
    return detail::to_rgb(*image);
}

} // namespace

Result<ScreenShot> screenshot()
{
    Rgb pixels;
    auto captured = detail::with_display([&](Link& link) -> Result<> {
        pixels = QLM_TRY(capture(link));
        return {};
    });
    if (!captured)
        return fail(std::move(captured).error());
    // Scaled and encoded without the display held: other operations need not wait for it.
    return detail::encode_screen(pixels);
}

} // namespace qlm::computer
