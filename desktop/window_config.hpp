#pragma once

#include "core/base/version.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The program's identity and the windows it makes. No content security policy is set and no
// window is described anywhere else: the main window and the second windows are made in code and
// load the node's page from the loopback address.
namespace qlm::desktop {

inline constexpr std::string_view LOG_TARGET = "quillmere_lib";

inline constexpr std::string_view PRODUCT_NAME = "Quillmere";
inline constexpr std::string_view VERSION = PROGRAM_VERSION;
inline constexpr std::string_view PACKAGE_NAME = "quillmere";
inline constexpr std::string_view DESCRIPTION = "Quillmere — agent koltrane, desktop app";
// The application id the desktop knows the windows by (Wayland app id, X11 class).
inline constexpr std::string_view APP_ID = "app.quillmere.Quillmere";

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The application icon among the interface files built into the program.
inline constexpr std::string_view ICON_ASSET = "brand/icon-192.png";

// Sizes are logical pixels of the window's content.
struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// "main", "Quillmere", 1280 x 840, at least 720 x 480.
WindowConfig main_window_config();
// "pop-{number}", "Quillmere", 1100 x 760, at least 640 x 440.
WindowConfig second_window_config(std::uint32_t number);

// Numbers the second windows 1, 2, 3, ... Labels are never reused, even after a window closed;
// two windows opened at the same moment get different numbers.
class SecondWindowCounter {
public:
    std::uint32_t take() { return m_next.fetch_add(1); }

private:
    std::atomic<std::uint32_t> m_next {1};
};

// "http://127.0.0.1:{port}/": where the main window finds the node.
std::string node_page_url(std::uint16_t port);

} // namespace qlm::desktop
