#pragma once

#include <functional>

namespace qlm::desktop {

// Runs the task on the GTK main loop's thread at its next turn, whichever thread calls this.
void post_to_main(std::move_only_function<void()> task);

} // namespace qlm::desktop
