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

// A shared memory segment the server writes the screen into, which spares the socket the copy.
// It is made once for a connection and a screen size (making one for every picture costs more
// than the copy it saves) and used only with the display held.
class SharedImage {
public:
    // The screen in the segment; none when the server offers no XShm or cannot attach (a display
    // on another computer), and then XGetImage serves.
    XImage* capture(Link& link, Size screen)
    {
        if (m_connection != link.connection() || m_size != screen)
            if (!make(link, screen))
                return nullptr;
        if (!detail::xlib().XShmGetImage(link.display(), link.root(), m_image, 0, 0, AllPlanes)
            || link.lost())
            return nullptr;
        return m_image;
    }

private:
    bool make(Link& link, Size screen)
    {
        // The server of the old connection let go of the segment when the connection ended.
        bool const same_connection = m_connection == link.connection();
        if (same_connection && m_image != nullptr)
            detail::xlib().XShmDetach(link.display(), &m_segment);
        release();
        m_connection = link.connection();
        m_size = screen;
        Display* display = link.display();
        if (!detail::xlib().XShmQueryExtension(display))
            return false;
        int const number = DefaultScreen(display);
        m_image = detail::xlib().XShmCreateImage(display, DefaultVisual(display, number),
            unsigned(DefaultDepth(display, number)), ZPixmap, nullptr, &m_segment, screen.width,
            screen.height);
        if (m_image == nullptr)
            return false;
        m_segment.shmid = shmget(IPC_PRIVATE,
            std::size_t(m_image->bytes_per_line) * std::size_t(m_image->height), IPC_CREAT | 0600);
        if (m_segment.shmid < 0)
            return release(), false;
        void* memory = shmat(m_segment.shmid, nullptr, 0);
        // Marked for removal at once: it goes when both sides have let go, whatever happens next.
        shmctl(m_segment.shmid, IPC_RMID, nullptr);
        if (memory == reinterpret_cast<void*>(-1))
            return release(), false;
        m_segment.shmaddr = static_cast<char*>(memory);
        m_segment.readOnly = False;
        m_image->data = m_segment.shmaddr;
        m_attached = detail::xlib().XShmAttach(display, &m_segment) && link.check("attaching shared memory");
        // The failure already made m_attached false; the error is only cleared so the next call does not see
        // it.
        (void)link.take_error();
        if (!m_attached)
            return release(), false;
        return true;
    }

    void release()
    {
        if (m_image != nullptr) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        if (m_segment.shmaddr != nullptr)
            shmdt(m_segment.shmaddr);
        m_segment = {};
        m_attached = false;
    }

    std::uint64_t m_connection = 0;
    Size m_size;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_segment {};
    bool m_attached = false;
};

struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

Result<Rgb> capture(Link& link, Size screen)
{
    // Never destroyed, like the connection: a job may still be capturing while the process ends.
    static auto* shared = new SharedImage();
    if (XImage* image = shared->capture(link, screen))
        return detail::fitted_rgb(*image);
    if (link.lost())
        return fail("the X display went away while the screen was captured", ErrorKind::Closed);
    std::unique_ptr<XImage, ImageFree> image(detail::xlib().XGetImage(
        link.display(), link.root(), 0, 0, screen.width, screen.height, AllPlanes, ZPixmap));
    if (!image) {
        QLM_TRY(link.check("capturing the screen"));
        return fail("the X server gave no image of the screen");
    }
    return detail::fitted_rgb(*image);
}

} // namespace

Result<ScreenShot> screenshot()
{
    Rgb pixels;
    Size screen;
    auto captured = detail::with_display([&](Link& link) -> Result<> {
        screen = QLM_TRY(link.screen_size());
        pixels = QLM_TRY(capture(link, screen));
        return {};
    });
    if (!captured)
        return fail(std::move(captured).error());
    // Encoded without the display held: other operations need not wait for it.
    return detail::encode(pixels, screen);
}

} // namespace qlm::computer
