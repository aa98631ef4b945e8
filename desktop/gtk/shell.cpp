/*
 * Keeps a record for each open window, keyed by label, and connects GTK and WebKit signals to it.
 * build_window makes the record and the widgets; the destroy signal leads to forget_window, which
 * removes the record and ends the main loop after the last one. Handles know a window by label
 * only and post their work to the main thread, where the label is looked up again. The main
 * window's signals pass through on_navigation, on_new_window and the permission rule, which may
 * open a second window or hand the address to the system.
 */
#include "desktop/gtk/shell.hpp"

#include "core/log/log.hpp"
#include "desktop/gtk/drag_drop.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/gtk/permission_kind.hpp"
#include "desktop/navigation.hpp"
#include "desktop/permissions.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

namespace qlm::desktop {

// Owned by m_windows and passed to signal handlers as a raw pointer, so it must keep its address
// until forget_window has disconnected them. The widgets belong to GTK.
struct Shell::Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    // The main window's: the node's page, whose origin may use the microphone.
    std::optional<Url> node_page;
    // Empty for second windows, and emptied by the shell's destructor to keep it from running.
    std::function<void()> on_destroyed;
    // Set for the main window only. It uses the view until it is destroyed, so it has to go first.
    std::unique_ptr<GtkDragBridge> drag;
};

namespace {

std::string request_address(WebKitNavigationAction* action)
{
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

} // namespace

// The web view's and the window's signals, each given its window's record.
struct Shell::Signals {
    // WebKitGTK asks here for every navigation of the main window's frames and for links that
    // target a new window; it cannot tell a frame's navigation from the window's own, so both
    // follow the rule.
    static gboolean decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
    // Windows that scripts open (window.open) arrive here instead of as a new-window decision.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static gboolean permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
    static void destroy(GtkWidget*, gpointer data);

    // The data is the record given to g_signal_connect.
    static Window& window_of(gpointer data) { return *static_cast<Window*>(data); }
};

// OpenWindows

bool OpenWindows::contains(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    return m_labels.contains(label);
}

void OpenWindows::add(std::string label)
{
    std::lock_guard lock(m_mutex);
    m_labels.insert(std::move(label));
}

void OpenWindows::remove(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    // Found first and erased by iterator, which needs no string made from the view; an unknown
    // label changes nothing.
    if (auto found = m_labels.find(label); found != m_labels.end())
        m_labels.erase(found);
}

// WindowHandle

WindowHandle::WindowHandle(
    std::weak_ptr<Shell> shell, std::shared_ptr<OpenWindows const> open, std::string label)
    : m_shell(std::move(shell))
    , m_open(std::move(open))
    , m_label(std::move(label))
{
}

// Success means only that the script was queued, not that it ran.
Result<> WindowHandle::run_script(std::string script) const
{
    // An early answer for the caller, from the one part of the shell's state that other threads
    // may read. The window can still close before the task runs, so the task looks it up again.
    if (!m_open->contains(m_label))
        return failf(ErrorKind::Closed, "the window {} is closed", m_label);
    post_to_main([shell = m_shell, label = m_label, script = std::move(script)] {
        if (auto live = shell.lock()) {
            if (auto* window = live->find(label))
                webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(window->view), script.c_str(),
                    static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

RunScript WindowHandle::script_runner() const
{
    // The runner holds a copy of the handle, so it may outlive this one, and it does not keep the
    // shell alive.
    return [handle = *this](std::string script) { return handle.run_script(std::move(script)); };
}

void WindowHandle::focus() const
{
    post_to_main([shell = m_shell, label = m_label] {
        if (auto live = shell.lock()) {
            if (auto* window = live->find(label))
                gtk_window_present(GTK_WINDOW(window->window));
        }
    });
}

// Goes through the window's ordinary close request; the record is removed only when the destroy
// signal follows.
void WindowHandle::close() const
{
    post_to_main([shell = m_shell, label = m_label] {
        if (auto live = shell.lock()) {
            if (auto* window = live->find(label))
                gtk_window_close(GTK_WINDOW(window->window));
        }
    });
}

// Shell

Result<std::shared_ptr<Shell>> Shell::create(ShellOptions options)
{
    if (!options.opener)
        return fail("the shell needs a way to open addresses", ErrorKind::InvalidInput);
    // The constructor is private, so std::make_shared cannot call it.
    return std::shared_ptr<Shell>(new Shell(std::move(options)));
}

Shell::Shell(ShellOptions options)
    : m_options(std::move(options))
{
    // The shell holds its own reference to a given context and returns it in the destructor, after
    // the windows are gone.
    if (m_options.web_context != nullptr)
        g_object_ref(m_options.web_context);
}

Shell::~Shell()
{
    // Makes build_window refuse new windows while the open ones are torn down.
    m_closing = true;
    // Destroying a window calls forget_window, which erases from m_windows. The widgets are
    // therefore collected first, as the loop over the map would otherwise lose its place.
    std::vector<GtkWidget*> windows;
    for (auto& [label, window] : m_windows) {
        window->on_destroyed = nullptr;
        windows.push_back(window->window);
    }
    for (auto* window : windows)
        gtk_widget_destroy(window);
    if (m_options.web_context != nullptr)
        g_object_unref(m_options.web_context);
}

Shell::Window* Shell::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

// Makes a hidden, empty window and registers it; the caller loads the address and shows it. The
// returned pointer is owned by m_windows and is good until the window is destroyed.
Result<Shell::Window*> Shell::build_window(WindowConfig const& config)
{
    if (m_closing)
        return fail("the program is closing", ErrorKind::Closed);
    // Checked before any widget is made, so a refusal leaves nothing to undo. Without it emplace
    // would keep the old record and delete the new one, whose pointer the signal already holds.
    if (find(config.label) != nullptr)
        return failf(ErrorKind::Exists, "a window labelled {} is open already", config.label);

    auto record = std::make_unique<Window>();
    record->shell = this;
    record->label = config.label;
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(record->window), config.title.c_str());
    // The desktop tells the windows apart by their role, as the program does by their label.
    gtk_window_set_role(GTK_WINDOW(record->window), config.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(record->window), config.width, config.height);
    record->view = m_options.web_context != nullptr ? webkit_web_view_new_with_context(m_options.web_context)
                                                    : webkit_web_view_new();
    // The view is the window's whole content, so its smallest size is the window's.
    gtk_widget_set_size_request(record->view, config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(record->window), record->view);

    // Taken before the record moves into the map. Only the unique_ptr moves, so the address given
    // to the signal stays right.
    auto* window = record.get();
    g_signal_connect(window->window, "destroy", G_CALLBACK(Signals::destroy), window);
    m_windows.emplace(config.label, std::move(record));
    // Kept in step with m_windows: labels enter both here and leave both in forget_window.
    m_open->add(config.label);
    return window;
}

Result<WindowHandle> Shell::open_main_window(Url const& address, std::function<void()> on_destroyed)
{
    auto* window = QLM_TRY(build_window(main_window_config()));
    window->node_page = address;
    window->on_destroyed = std::move(on_destroyed);
    // Hooked before loading, so that the first navigation already passes decide_policy and a
    // permission request finds node_page set.
    hook_main_window(*window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(window->view), address.text.c_str());
    gtk_widget_show_all(window->window);
    return handle(window->label);
}

WindowHandle Shell::handle(std::string label)
{
    return WindowHandle(weak_from_this(), m_open, std::move(label));
}

void Shell::hook_main_window(Window& window)
{
    auto* view = WEBKIT_WEB_VIEW(window.view);
    auto* settings = webkit_web_view_get_settings(view);
    // getUserMedia exists only with media streams on; speech input and the self-test need it.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Every window the page asks for goes through the new-window rule, gesture or not.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decide_policy), &window);
    g_signal_connect(view, "create", G_CALLBACK(Signals::create), &window);
    g_signal_connect(view, "permission-request", G_CALLBACK(Signals::permission), &window);
    // The bridge gets a runner that finds the window by label, so a script still queued when the
    // window closes is dropped.
    window.drag = std::make_unique<GtkDragBridge>(window.view, handle(window.label).script_runner());
}

// Runs from the destroy signal, whether the person, a handle or the shell's destructor closed the
// window.
void Shell::forget_window(std::string const& label)
{
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return;
    // Taken out of the map but kept alive to the end of this function: the label passed in is the
    // record's own string, and the lines below still use it.
    auto window = std::move(found->second);
    m_windows.erase(found);
    m_open->remove(label);
    // The view outlives this record while GTK tears the window down; nothing may call back into it.
    window->drag.reset();
    // Matches the handlers connected with the record as data. The bridge's handlers carry the
    // bridge instead and went with it above.
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    // By now the window is out of both lists, so the listener finds it closed and run_script fails
    // for it.
    if (window->on_destroyed)
        window->on_destroyed();
    // With the main window closed and one second window open the loop goes on; closing that one
    // ends it. Outside run() there is no loop of the shell's to quit.
    if (m_windows.empty() && m_running)
        gtk_main_quit();
}

void Shell::run()
{
    // With no window there is no destroy signal to end the loop.
    if (m_windows.empty())
        return;
    m_running = true;
    gtk_main();
    m_running = false;
}

std::vector<std::string> Shell::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

std::optional<WindowHandle> Shell::window(std::string_view label)
{
    if (find(label) == nullptr)
        return std::nullopt;
    return handle(std::string(label));
}

void Shell::open_external(Url const& url) const
{
    desktop::open_external(m_options.opener, url);
}

void Shell::open_second_window(Url const& url)
{
    auto config = second_window_config(m_second_windows.take());
    post_to_main([shell = weak_from_this(), config = std::move(config), address = url.text] {
        auto live = shell.lock();
        if (!live)
            return;
        // Second windows carry no hooks: inside them the web view's own defaults apply.
        auto built = live->build_window(config);
        if (!built) {
            log::warn(LOG_TARGET, "could not open a second window: {}", built.error());
            return;
        }
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW((*built)->view), address.c_str());
        gtk_widget_show_all((*built)->window);
    });
}

// Hooks

bool on_navigation(Shell& app, std::string_view address)
{
    auto url = parse_url(address);
    if (!url)
        return false;
    // Only Window lets the view load the address. System hands it out and still refuses it here,
    // while SecondWindow and Nowhere are refused with nothing opened.
    switch (navigation_destination(*url)) {
    case Destination::Window: return true;
    case Destination::System: app.open_external(*url); return false;
    case Destination::SecondWindow:
    case Destination::Nowhere: return false;
    }
    return false;
}

void on_new_window(Shell& app, std::string_view address)
{
    auto url = parse_url(address);
    if (!url)
        return;
    switch (new_window_destination(*url)) {
    case Destination::SecondWindow: app.open_second_window(*url); return;
    case Destination::System: app.open_external(*url); return;
    // Neither opens anything: the request ends here without a word to the page.
    case Destination::Window:
    case Destination::Nowhere: return;
    }
}

gboolean Shell::Signals::decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& window = window_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (on_navigation(*window.shell, request_address(action)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        // True tells WebKit that the decision has been made here, whichever way it went.
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        on_new_window(*window.shell, request_address(action));
        // Ignored even when a window opens, because the shell builds that window itself from the
        // address alone.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    return FALSE;
}

GtkWidget* Shell::Signals::create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    on_new_window(*window_of(data).shell, request_address(action));
    // No view is handed back, so the script that asked gets no window to work with, even when the
    // shell opens one of its own.
    return nullptr;
}

gboolean Shell::Signals::permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
{
    auto& window = window_of(data);
    bool from_node_page = false;
    // Stays false when the view has no address yet, when the address cannot be read, or when the
    // record has no node_page.
    if (char const* uri = webkit_web_view_get_uri(view); uri != nullptr && window.node_page) {
        auto page = parse_url(uri);
        from_node_page = page && same_origin(*page, *window.node_page);
    }
    switch (on_permission_request(permission_kind(request), from_node_page)) {
    case PermissionAnswer::Allow: webkit_permission_request_allow(request); return TRUE;
    case PermissionAnswer::Deny: webkit_permission_request_deny(request); return TRUE;
    // False leaves the request unanswered here, and WebKit's own default handler decides.
    case PermissionAnswer::Default: return FALSE;
    }
    return FALSE;
}

void Shell::Signals::destroy(GtkWidget*, gpointer data)
{
    auto& window = window_of(data);
    // The record is deleted inside this call, so nothing may use it afterwards.
    window.shell->forget_window(window.label);
}

} // namespace qlm::desktop
