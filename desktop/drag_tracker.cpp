/*
 * Follows one drag as a state machine. Each method takes one signal, moves m_state and returns a
 * Step with what the caller has to request or send; a signal that means nothing in the current
 * state gives an empty Step. m_paths holds the files from their arrival until the drop or the
 * leave is sent.
 */
#include "desktop/drag_tracker.hpp"

#include <utility>

namespace qlm::desktop {

DragTracker::Step DragTracker::motion()
{
    switch (m_state) {
    case State::Idle: m_state = State::Asked; return {.need = Need::Data};
    case State::AskedLeaving: m_state = State::Asked; return {};
    // Moving again cancels the pending leave; the page has had its "enter" and gets no second one.
    case State::Leaving: m_state = State::Entered; return {};
    case State::Asked:
    case State::Entered:
    case State::DropWaiting: return {};
    }
    return {};
}

DragTracker::Step DragTracker::files(std::vector<std::filesystem::path> paths)
{
    switch (m_state) {
    case State::Asked:
    case State::AskedLeaving:
        m_paths = std::move(paths);
        // A pending leave survives the arrival of the files, so leave_settled can still send the
        // "leave" that matches this "enter".
        m_state = m_state == State::Asked ? State::Entered : State::Leaving;
        return {.events = {{DragKind::Enter, m_paths}}};
    case State::DropWaiting: m_paths = std::move(paths); return enter_and_drop();
    case State::Idle:
    case State::Entered:
    case State::Leaving: return {};
    }
    return {};
}

DragTracker::Step DragTracker::leave()
{
    // Only marks the leave, because a drop may follow; DropWaiting is left alone so that the drop
    // still completes.
    if (m_state == State::Asked)
        m_state = State::AskedLeaving;
    else if (m_state == State::Entered)
        m_state = State::Leaving;
    return {};
}

DragTracker::Step DragTracker::leave_settled()
{
    switch (m_state) {
    case State::Leaving:
        m_state = State::Idle;
        m_paths.clear();
        return {.events = {{DragKind::Leave, {}}}};
    // The page never heard of this drag, so it hears nothing of its end.
    case State::AskedLeaving: m_state = State::Idle; return {};
    case State::Idle:
    case State::Asked:
    case State::Entered:
    case State::DropWaiting: return {};
    }
    return {};
}

DragTracker::Step DragTracker::drop()
{
    switch (m_state) {
    case State::Entered:
    case State::Leaving: {
        Step step {.events = {{DragKind::Drop, std::move(m_paths)}}};
        m_paths.clear();
        m_state = State::Idle;
        return step;
    }
    case State::Asked:
    case State::AskedLeaving: m_state = State::DropWaiting; return {};
    // No motion has asked for the files of this drop, so it asks itself.
    case State::Idle: m_state = State::DropWaiting; return {.need = Need::Data};
    case State::DropWaiting: return {};
    }
    return {};
}

DragTracker::Step DragTracker::enter_and_drop()
{
    // Both events carry the paths, so they are copied before m_paths is cleared.
    Step step {.events = {{DragKind::Enter, m_paths}, {DragKind::Drop, m_paths}}};
    m_paths.clear();
    m_state = State::Idle;
    return step;
}

} // namespace qlm::desktop
