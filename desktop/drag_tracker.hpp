#pragma once

#include "desktop/drag_bridge.hpp"

#include <filesystem>
#include <vector>

namespace qlm::desktop {

// Turns the drag signals of one window, as GTK gives them, into the bridge's events: an "enter"
// once the dragged files are known, then a "drop" or a "leave". GTK reports no enter of its own (the
// first motion is one), hands the files over only when asked, and reports a leave before every
// drop, so a leave counts only once the events queued with it have passed without a drop.
class DragTracker {
public:
    enum class Need {
        Nothing,
        Data, // ask for the drag's files
    };

    struct Step {
        Need need = Need::Nothing;
        std::vector<DragEvent> events {};
    };

    // The drag moved over the window.
    Step motion();
    // The drag's files arrived (in answer to a Data request).
    Step files(std::vector<std::filesystem::path> paths);
    // The drag left the window, or is about to be dropped.
    Step leave();
    // The events that arrived together with the last leave have all been handled.
    Step leave_settled();
    // The drag was dropped on the window. A drop whose files are not known yet completes when
    // they arrive.
    Step drop();

    // A drop is waiting for its files.
    bool drop_waiting() const { return m_state == State::DropWaiting; }
    // No drag is followed (none began, or the last one ended).
    bool idle() const { return m_state == State::Idle; }

private:
    enum class State {
        Idle,
        Asked, // the files were asked for; nothing was sent yet
        AskedLeaving, // asked, then a leave came
        Entered, // "enter" was sent
        Leaving, // entered, then a leave came
        DropWaiting, // dropped before the files arrived
    };

    Step enter_and_drop();

    State m_state = State::Idle;
    std::vector<std::filesystem::path> m_paths;
};

} // namespace qlm::desktop
