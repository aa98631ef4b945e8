#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The windows of another program on the session's display, as a person and the desktop see them:
// found by the program's process id and the role the shell gives each window (its label), closed
// as a window manager's close button closes them, and photographed.
namespace qlm::test_support {

struct ProgramWindow {
    unsigned long id = 0;
    std::string role;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The program's mapped top-level windows, sorted by role.
std::vector<ProgramWindow> program_windows(int pid);
std::vector<std::string> program_window_roles(int pid);
std::optional<ProgramWindow> program_window(int pid, std::string_view role);

// Whether the window shows an icon (_NET_WM_ICON).
bool has_icon(ProgramWindow const& window);

// Asks the window to close (WM_DELETE_WINDOW), as the close button does.
void close_window(ProgramWindow const& window);

// The window's area of the screen as it is now: its pixels, and how many colours they hold.
struct Screenshot {
    std::vector<unsigned char> rgb {};
    int width = 0;
    int height = 0;
    std::size_t colours() const;
    Result<> save_png(std::filesystem::path const& path) const;
};
Result<Screenshot> take_screenshot(ProgramWindow const& window);

} // namespace qlm::test_support
