/*
 * Moves the task to the heap and queues it as a one-shot idle source, whose destroy notify deletes
 * the task once it has run.
 */
#include "desktop/gtk/main_loop.hpp"

#include <glib.h>

#include <utility>

namespace qlm::desktop {

void post_to_main(std::move_only_function<void()> task)
{
    using Task = std::move_only_function<void()>;
    auto* held = new Task(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, +[](gpointer data) { delete static_cast<Task*>(data); });
}

} // namespace qlm::desktop
