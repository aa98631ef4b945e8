/*
 * Turns four drag signals of a view into tracker steps, whose events are passed on to the page.
 * Motion takes up a drag that offers a file list and comes from another program, and holds its
 * context; the other handlers ignore any context but that one. A step may ask for the file list,
 * which comes back through on_data. The drag ends in on_drop, in on_data or in the idle callback
 * behind on_leave, where release() lets go of the context and resets the tracker.
 */
#include "desktop/gtk/drag_drop.hpp"

#include "desktop/drag_bridge.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace qlm::desktop {

namespace {

constexpr char const* URI_LIST = "text/uri-list";

GtkDragBridge* bridge(gpointer self)
{
    return static_cast<GtkDragBridge*>(self);
}

// The local files among the dragged addresses, in their order; other addresses are left out.
std::vector<std::filesystem::path> dropped_paths(GtkSelectionData* selection)
{
    std::vector<std::filesystem::path> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr)
        return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(std::string(file));
            g_free(file);
        }
    }
    g_strfreev(uris);
    return paths;
}

} // namespace

GtkDragBridge::GtkDragBridge(GtkWidget* view, RunScript run_script)
    : m_view(view)
    , m_run_script(std::move(run_script))
    , m_targets(gtk_target_list_new(nullptr, 0))
{
    gtk_target_list_add(m_targets, gdk_atom_intern_static_string(URI_LIST), 0, 0);
    // Connected before the web view's own handlers run, so a drag taken here never reaches the page.
    g_signal_connect(m_view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(m_view, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(m_view, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(m_view, "drag-data-received", G_CALLBACK(on_data), this);
}

GtkDragBridge::~GtkDragBridge()
{
    // The handlers and the idle source both carry this pointer, so both must go before the object
    // does.
    g_signal_handlers_disconnect_by_data(m_view, this);
    release();
    gtk_target_list_unref(m_targets);
}

void GtkDragBridge::follow(GdkDragContext* context)
{
    // Also drops a pending settle source and the old tracker state, so the new drag starts fresh.
    release();
    m_context = GDK_DRAG_CONTEXT(g_object_ref(context));
}

void GtkDragBridge::release()
{
    if (m_settle_source != 0) {
        g_source_remove(m_settle_source);
        m_settle_source = 0;
    }
    if (m_context != nullptr) {
        g_object_unref(m_context);
        m_context = nullptr;
    }
    m_tracker = DragTracker();
}

void GtkDragBridge::apply(DragTracker::Step const& step, guint time)
{
    if (step.need == DragTracker::Need::Data)
        gtk_drag_get_data(m_view, m_context, gdk_atom_intern_static_string(URI_LIST), time);
    for (auto const& event : step.events)
        on_drag_drop(m_run_script, event);
}

gboolean GtkDragBridge::on_motion(
    GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self)
{
    auto& me = *bridge(self);
    if (!me.follows(context)) {
        if (gtk_drag_get_source_widget(context) != nullptr)
            return FALSE;
        if (gtk_drag_dest_find_target(widget, context, me.m_targets) == GDK_NONE)
            return FALSE;
        me.follow(context);
    }
    me.apply(me.m_tracker.motion(), time);
    // Copy wins wherever the source allows it: a source that offers copy and move but suggests
    // move still gets copy.
    auto action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0
        ? GDK_ACTION_COPY
        : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, action, time);
    return TRUE;
}

void GtkDragBridge::on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self)
{
    auto& me = *bridge(self);
    if (!me.follows(context))
        return;
    // The signal has no return value to claim it with, so the emission is stopped by name to keep
    // the leave from the web view.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    me.apply(me.m_tracker.leave(), time);
    if (me.m_settle_source != 0)
        return;
    // GTK reports a leave right before a drop, from the same event; only a leave that no drop
    // follows is the drag going away.
    me.m_settle_source = g_idle_add(
        +[](gpointer data) -> gboolean {
            auto& bridge_ = *static_cast<GtkDragBridge*>(data);
            // The source ends when this callback returns. Its id is cleared first, so that
            // release() does not remove it again and a later leave can queue a new one.
            bridge_.m_settle_source = 0;
            bridge_.apply(bridge_.m_tracker.leave_settled(), GDK_CURRENT_TIME);
            if (bridge_.m_tracker.idle())
                bridge_.release();
            return G_SOURCE_REMOVE;
        },
        &me);
}

gboolean GtkDragBridge::on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self)
{
    auto& me = *bridge(self);
    if (!me.follows(context))
        return FALSE;
    me.apply(me.m_tracker.drop(), time);
    // While the file list is still on its way the context stays held, and on_data finishes the
    // drag.
    if (!me.m_tracker.drop_waiting()) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        me.release();
    }
    return TRUE;
}

void GtkDragBridge::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
    GtkSelectionData* selection, guint, guint time, gpointer self)
{
    auto& me = *bridge(self);
    if (!me.follows(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // Read before files() moves the tracker on. Data that arrives while the drag only hovers
    // leaves the drag open.
    bool const dropping = me.m_tracker.drop_waiting();
    me.apply(me.m_tracker.files(dropped_paths(selection)), time);
    if (dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        me.release();
    }
}

} // namespace qlm::desktop
