/*
 * Gives the window tests one private X display with GTK and WebKitGTK on it, and helpers that turn
 * the main loop and record opened addresses. GuiSession::get starts everything once and in a fixed
 * order: Xvfb, the environment, GTK, the web context, and last a page loaded as a probe. Waiting
 * goes through pump_until, which lets GTK deliver its signals while a condition is checked again
 * and again. StubXdgOpen records addresses through a script that other programs run,
 * RecordingOpener through a function called inside the test process.
 */
#include "tests/unit/desktop/gui/gui_session.hpp"

#include "tests/support/xvfb.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qlm::test_support {

namespace {

// Lives until the test process ends: the display, and the folder for the programs' caches.
struct Resources {
    std::optional<Xvfb> xvfb;
    std::unique_ptr<TempDir> home;
};

// Built on first use and destroyed at a normal exit, members in reverse order, so the folder goes
// before the display.
Resources& resources()
{
    static Resources held;
    return held;
}

Result<std::string> start_xvfb()
{
    auto xvfb = QLM_TRY(Xvfb::start("1600x1000"));
    // The name is taken before the move, after which xvfb need not hold it any more.
    auto display = xvfb.display();
    resources().xvfb.emplace(std::move(xvfb));
    return display;
}

// Loads a page in a window of its own: WebKit's helper processes start, or the tests skip.
Result<> probe_webkit(WebKitWebContext* context)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    // The handlers write to these locals through plain pointers, so the window and its view must
    // be destroyed before this function returns.
    bool finished = false;
    bool crashed = false;
    g_signal_connect(view, "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED)
                *static_cast<bool*>(data) = true;
        }),
        &finished);
    g_signal_connect(view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
            *static_cast<bool*>(data) = true;
        }),
        &crashed);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>probe</p>", "about:blank");
    gtk_widget_show_all(window);
    // A crash ends the wait as well, so that it does not use up the whole 90 seconds.
    bool const loaded = pump_until([&] { return finished || crashed; }, std::chrono::seconds(90)) && !crashed;
    gtk_widget_destroy(window);
    if (!loaded)
        return fail("WebKitGTK could not load a page");
    return {};
}

} // namespace

Result<GuiSession*> GuiSession::get()
{
    // The result is kept even when it is an error: a failed start is not tried again, and later
    // callers get the same reason at once.
    static Result<GuiSession*> session = start();
    return session;
}

Result<GuiSession*> GuiSession::start()
{
    auto* session = new GuiSession();
    resources().home = std::make_unique<TempDir>();
    session->m_home = resources().home->path().string();
    // The display must run before its name can go into the environment, and the environment must
    // be complete before GTK starts, which reads the display and backend from it. WebKit's helper
    // processes inherit it later.
    session->m_display = QLM_TRY(start_xvfb());

    ::setenv("DISPLAY", session->m_display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    for (char const* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        ::setenv(name, session->m_home.c_str(), 1);
    // Only here, for tests: as root, WebKit's bubblewrap sandbox often cannot set up its
    // namespaces (inside containers in particular), and the pages loaded are the tests' own.
    if (::geteuid() == 0)
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

    // Unlike gtk_init, this reports a display that cannot be opened and does not end the process.
    if (!gtk_init_check(nullptr, nullptr))
        return fail("GTK could not open the display " + session->m_display);

    session->m_context = webkit_web_context_new_ephemeral();
    char const* const local_hosts[] = {"127.0.0.1", "localhost", nullptr};
    auto* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", local_hosts);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(session->m_context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        proxy);
    webkit_network_proxy_settings_free(proxy);

    QLM_TRY(probe_webkit(session->m_context));
    return session;
}

bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    // The condition is asked before the clock, so one that already holds succeeds even with a
    // limit of zero.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the loop now and then, so that what other threads change is seen.
    guint ticker = g_timeout_add(
        10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reached = false;
            break;
        }
        // TRUE lets this call sleep until a source is ready. The ticker keeps that sleep to about
        // 10 ms, so the deadline is noticed even when no event comes.
        g_main_context_iteration(nullptr, TRUE);
    }
    // The ticker's callback always asks to go on, so without this each wait would leave a timer
    // running.
    g_source_remove(ticker);
    return reached;
}

void pump_for(std::chrono::milliseconds duration)
{
    auto const until = std::chrono::steady_clock::now() + duration;
    // The limit lies one second past the wait, 1200 ms for a wait of 200 ms, so normally the
    // condition ends it and the result can be ignored.
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

StubXdgOpen::StubXdgOpen(int exit_code)
    : m_folder(std::make_unique<TempDir>())
{
    auto const script = m_folder->path() / "bin" / "xdg-open";
    // Appending keeps the addresses of earlier calls. The path stands in single quotes in the
    // script, so it must not contain one itself.
    put(script,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
            + (m_folder->path() / "opened").string() + "'\nexit " + std::to_string(exit_code) + "\n");
    // Without the execute permission a search of PATH would not run the stub.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_folder->path() / "share");
}

std::string StubXdgOpen::path_variable() const
{
    char const* path = std::getenv("PATH");
    return (m_folder->path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string StubXdgOpen::data_dirs_variable() const
{
    return (m_folder->path() / "share").string();
}

std::map<std::string, std::string> StubXdgOpen::environment() const
{
    // GSettings looks for its schemas in the data folders too; they are all a GTK program needs
    // from there.
    return {{"PATH", path_variable()}, {"XDG_DATA_DIRS", data_dirs_variable()},
        {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"}};
}

std::vector<std::string> StubXdgOpen::opened() const
{
    std::vector<std::string> lines;
    // Until the stub has run there is no such file; the stream then fails to open and the list
    // stays empty.
    std::ifstream in(m_folder->path() / "opened");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

desktop::SystemOpener RecordingOpener::opener()
{
    // The function keeps a pointer to this recorder, which must therefore outlive it. The lock
    // allows calls from a thread other than the one that reads the list.
    return [this](std::string const& address) -> Result<> {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(address);
        return {};
    };
}

std::vector<std::string> RecordingOpener::opened() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made before the guard lets go of the lock, so the caller gets a list that no
    // longer changes.
    return m_opened;
}

} // namespace qlm::test_support
