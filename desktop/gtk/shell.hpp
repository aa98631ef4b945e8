#pragma once

#include "core/base/result.hpp"
#include "desktop/open_external.hpp"
#include "desktop/page.hpp"
#include "desktop/url.hpp"
#include "desktop/window_config.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

// The program's windows on GTK 3 and WebKitGTK: the main window with its hooks and bridges, the
// second windows, and the way addresses leave the program. GTK runs on one thread, the one that
// made the shell; everything that other threads ask for is carried over to it through the main
// loop.
namespace qlm::desktop {

class Shell;

// The labels of the open windows, for threads that must not touch the shell itself.
class OpenWindows {
public:
    bool contains(std::string_view label) const;
    void add(std::string label);
    void remove(std::string_view label);

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_labels;
};

struct ShellOptions {
    // How addresses reach the person's default programs.
    SystemOpener opener;
    // The web context of every window; none: WebKit's default one, which keeps the pages' data in
    // the per-user data folder under the program's name.
    WebKitWebContext* web_context = nullptr;
};

// A window of the shell by its label. Cheap to copy and usable from any thread; what it asks for
// happens on the main thread, and nothing happens once the window or the shell is gone.
class WindowHandle {
public:
    std::string const& label() const { return m_label; }

    // Hands the script to the window's page without waiting for its result. Fails when the window
    // has closed; one that closes while the script is on its way drops it.
    Result<> run_script(std::string script) const;
    RunScript script_runner() const;
    // Asks for keyboard focus.
    void focus() const;
    // Closes the window as its close button does.
    void close() const;

private:
    friend class Shell;
    WindowHandle(std::weak_ptr<Shell> shell, std::shared_ptr<OpenWindows const> open, std::string label);

    // Locked on the main thread only, so that the shell is never destroyed elsewhere.
    std::weak_ptr<Shell> m_shell;
    std::shared_ptr<OpenWindows const> m_open;
    std::string m_label;
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    // GTK must have been initialised on the calling thread, which is the shell's main thread from
    // then on.
    static Result<std::shared_ptr<Shell>> create(ShellOptions options);
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;
    // Main thread. Destroys the windows that are still open without telling their listeners.
    ~Shell();

    // Main thread. Opens the main window on the node's page, with the navigation, new-window and
    // permission hooks and the drag-and-drop bridge; `on_destroyed` runs once it has been destroyed.
    // The microphone is granted to pages of the address's origin only.
    Result<WindowHandle> open_main_window(Url const& address, std::function<void()> on_destroyed = {});

    // Main thread. Runs the event loop until the last window has closed; returns at once when none
    // is open.
    void run();

    // Main thread. The labels of the open windows, sorted.
    std::vector<std::string> window_labels() const;
    std::optional<WindowHandle> window(std::string_view label);

    // Any thread. Hands an address to the person's default program on a thread of its own (tel:,
    // http:, https: and mailto: only); a failure is logged.
    void open_external(Url const& url) const;
    // Any thread. Takes the next second-window number now and opens the window "pop-{n}" on the
    // address from the main loop; a failure is logged.
    void open_second_window(Url const& url);

private:
    friend class WindowHandle;
    struct Window;
    struct Signals;

    explicit Shell(ShellOptions options);

    Result<Window*> build_window(WindowConfig const& config);
    void hook_main_window(Window& window);
    void forget_window(std::string const& label);
    Window* find(std::string_view label) const;
    WindowHandle handle(std::string label);

    ShellOptions m_options;
    SecondWindowCounter m_second_windows;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
    std::shared_ptr<OpenWindows> m_open = std::make_shared<OpenWindows>();
    bool m_running = false;
    bool m_closing = false;
};

// The main window's hooks; the web view calls them on the main thread, and they only start work
// elsewhere. An address that cannot be read is refused.
//
// True to let the main window load the address; false when it is refused (and, when it is an
// outside address of the kinds a person opens, handed to the system).
bool on_navigation(Shell& app, std::string_view address);
// The page's own window is always refused: internal addresses open as a second window, outside
// ones go to the system.
void on_new_window(Shell& app, std::string_view address);

} // namespace qlm::desktop
