#pragma once

// Before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A plain Xlib window of the test's own, on a connection of its own, that records what the
// pointer and the keyboard do to it, as a program on the person's desktop would see it.
namespace qlm::test_support {

struct ButtonSeen {
    unsigned int button = 0;
    bool pressed = false;
    int x = 0; // on the screen
    int y = 0;
};

struct KeySeen {
    KeySym plain = NoSymbol; // the key's first symbol, as it was bound when the program read it
    KeySym typed = NoSymbol; // the symbol with the modifiers applied
    unsigned int state = 0;
    bool pressed = false;
};

class XWindow {
public:
    XWindow(std::string const& display_name, std::string const& title, int x, int y, int width, int height,
        unsigned long colour = 0xffffff)
    {
        m_display = XOpenDisplay(display_name.c_str());
        if (m_display == nullptr) {
            ADD_FAILURE() << "the test window could not open " << display_name;
            return;
        }
        XSetWindowAttributes attributes {};
        attributes.background_pixel = colour;
        attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask
            | KeyPressMask | KeyReleaseMask | FocusChangeMask;
        m_window
            = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width), unsigned(height),
                0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        // A window manager places a window where it likes unless told the program chose the place.
        XSizeHints hints {};
        hints.flags = USPosition | PPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = width;
        hints.height = height;
        XSetWMNormalHints(m_display, m_window, &hints);
        XStoreName(m_display, m_window, title.c_str());
        Atom const utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_NAME", False), utf8, 8,
            PropModeReplace, reinterpret_cast<unsigned char const*>(title.data()), int(title.size()));
        XMapWindow(m_display, m_window);
        XFlush(m_display);
        m_reader = std::thread([this] { read_events(); });
        EXPECT_TRUE(wait_until([this] { return m_exposed; })) << "the test window was never shown";
    }
    XWindow(XWindow const&) = delete;
    XWindow& operator=(XWindow const&) = delete;
    ~XWindow()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }

    Window id() const { return m_window; }

    std::vector<ButtonSeen> buttons() const
    {
        std::lock_guard lock(m_mutex);
        return m_buttons;
    }
    std::vector<KeySeen> keys() const
    {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    void forget()
    {
        std::lock_guard lock(m_mutex);
        m_buttons.clear();
        m_keys.clear();
    }

    // Waits until what the window has seen makes `done` true (it is called with the lock held).
    bool wait_until(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, done);
    }
    bool wait_for_buttons(std::size_t count)
    {
        return wait_until([&] { return m_buttons.size() >= count; });
    }
    // Until `count` key events (down or up) came.
    bool wait_for_keys(std::size_t count)
    {
        return wait_until([&] { return m_keys.size() >= count; });
    }
    // Until `count` keys other than modifiers went down.
    bool wait_for_presses(std::size_t count)
    {
        return wait_until([&] {
            return std::size_t(std::ranges::count_if(m_keys, [](KeySeen const& key) {
                return key.pressed && !IsModifierKey(key.plain);
            })) >= count;
        });
    }

private:
    void read_events()
    {
        pollfd watched {ConnectionNumber(m_display), POLLIN, 0};
        while (!m_stop) {
            if (XPending(m_display) == 0) {
                // Wakes now and then only to notice the end of the test.
                ::poll(&watched, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            record(event);
        }
    }

    void record(XEvent& event)
    {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            return;
        }
        std::lock_guard lock(m_mutex);
        if (event.type == Expose)
            m_exposed = true;
        else if (event.type == ButtonPress || event.type == ButtonRelease)
            m_buttons.push_back({event.xbutton.button, event.type == ButtonPress, event.xbutton.x_root,
                event.xbutton.y_root});
        else if (event.type == KeyPress || event.type == KeyRelease) {
            KeySeen seen;
            seen.plain = XLookupKeysym(&event.xkey, 0);
            char text[16];
            XLookupString(&event.xkey, text, sizeof text, &seen.typed, nullptr);
            seen.state = event.xkey.state;
            seen.pressed = event.type == KeyPress;
            m_keys.push_back(seen);
        }
        m_changed.notify_all();
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    std::thread m_reader;
    std::atomic<bool> m_stop {false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_exposed = false;
    std::vector<ButtonSeen> m_buttons;
    std::vector<KeySeen> m_keys;
};

} // namespace qlm::test_support
