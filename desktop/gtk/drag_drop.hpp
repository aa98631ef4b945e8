#pragma once

#include "desktop/drag_tracker.hpp"
#include "desktop/page.hpp"

#include <gtk/gtk.h>

namespace qlm::desktop {

// Takes drags of files from other programs onto a web view away from the page and tells the page
// about them through the drag bridge instead. Drags that begin in the page itself, and drags that
// carry no file list (text, pictures), are left to the web view.
class GtkDragBridge {
public:
    GtkDragBridge(GtkWidget* view, RunScript run_script);
    GtkDragBridge(GtkDragBridge const&) = delete;
    GtkDragBridge& operator=(GtkDragBridge const&) = delete;
    // Main thread, while the view is still alive.
    ~GtkDragBridge();

private:
    static gboolean on_motion(
        GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
    static gboolean on_drop(
        GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
        GtkSelectionData* selection, guint info, guint time, gpointer self);

    bool follows(GdkDragContext* context) const { return context == m_context; }
    void follow(GdkDragContext* context);
    void release();
    void apply(DragTracker::Step const& step, guint time);

    GtkWidget* m_view;
    RunScript m_run_script;
    GtkTargetList* m_targets;
    DragTracker m_tracker;
    GdkDragContext* m_context = nullptr;
    guint m_settle_source = 0;
};

} // namespace qlm::desktop
