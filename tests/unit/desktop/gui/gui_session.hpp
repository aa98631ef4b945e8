#pragma once

#include "core/base/result.hpp"
#include "desktop/open_external.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

// One private Xvfb display with GTK and WebKitGTK on it for the whole test process, started on
// first use. Windows of the tests load only pages of fake servers on 127.0.0.1.
namespace qlm::test_support {

class GuiSession {
public:
    // The session, or why it could not start (then every window test skips).
    static Result<GuiSession*> get();

    // ":N", the display the tests' windows and programs use.
    std::string const& display() const { return m_display; }
    // Keeps nothing on disk and sends every request for an address other than 127.0.0.1 or
    // localhost to a closed port on 127.0.0.1, so a fault that let a window load an outside
    // address still reaches nothing outside this computer.
    WebKitWebContext* web_context() const { return m_context; }
    // Where the session's programs keep their caches and data; removed when the tests end.
    std::string const& home() const { return m_home; }

private:
    GuiSession() = default;
    static Result<GuiSession*> start();

    std::string m_display;
    std::string m_home;
    WebKitWebContext* m_context = nullptr;
};

#define QLM_REQUIRE_GUI()                                                                                    \
    do {                                                                                                     \
        auto session_ = ::qlm::test_support::GuiSession::get();                                              \
        if (!session_)                                                                                       \
            FAIL() << "no display for window tests (tools/setup installs xvfb): "                            \
                   << session_.error().full_text();                                                          \
    } while (false)

// Turns the GTK main loop until `done` holds; false when the limit passed first.
bool pump_until(
    std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(90));
// Turns the main loop for a while, for work that has nothing to wait on.
void pump_for(std::chrono::milliseconds duration);

// An xdg-open of the test's own that writes each argument it gets on a line of its own, for
// programs that open addresses through the system; GIO is given no programs at all, so that it
// hands every address on to xdg-open.
class StubXdgOpen {
public:
    explicit StubXdgOpen(int exit_code = 0);

    // PATH with the stub's folder first.
    std::string path_variable() const;
    // Where GIO looks for programs: an empty folder.
    std::string data_dirs_variable() const;
    // The variables a program needs to reach the stub instead of the real handlers.
    std::map<std::string, std::string> environment() const;
    // Every address handed over so far, in order.
    std::vector<std::string> opened() const;

private:
    std::unique_ptr<TempDir> m_folder;
};

// Records what the shell hands to the system instead of opening it.
class RecordingOpener {
public:
    desktop::SystemOpener opener();
    std::vector<std::string> opened() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
};

} // namespace qlm::test_support
