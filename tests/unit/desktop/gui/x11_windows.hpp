#pragma once

#include "core/base/result.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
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

// A window of the test's own, right of the program's main window, whose files the pointer drags
// with the first button as a person does (through XTest), for the drop targets of other programs.
class DragSource {
public:
    explicit DragSource(std::vector<std::string> paths);
    DragSource(DragSource const&) = delete;
    DragSource& operator=(DragSource const&) = delete;
    ~DragSource();

    // Presses the button over the source and moves the pointer to (x, y) in small steps, then
    // keeps it moving there until `arrived` holds; false when it did not in time.
    bool drag_to(int x, int y, std::function<bool()> const& arrived);
    // Moves the pointer back over the source, the button still down.
    void move_back();
    // Lets the button go where the pointer is.
    void release();

private:
    void move(int x, int y);

    std::vector<std::string> m_uris;
    std::vector<char*> m_uri_list;
    GtkWidget* m_window = nullptr;
    int m_x = 0;
    int m_y = 0;
};

} // namespace qlm::test_support
