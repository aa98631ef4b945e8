/*
 * Checks both halves of dragging files onto the window: GTK's signals become drag events, and drag
 * events become script for the page. DragTracker takes one signal at a time and answers with a
 * step, which says whether the file data must be asked for and which events the page hears now.
 * drag_bridge_script writes the JavaScript for one event, and on_drag_drop hands it to the
 * function that runs it. Since the files can arrive after the pointer has left or dropped, the
 * tracker has to hold events back until it knows enough.
 */
#include "desktop/drag_bridge.hpp"
#include "desktop/drag_tracker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::desktop {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(DesktopDragBridge, ScriptPerEvent)
{
    struct Case {
        std::string_view name;
        DragEvent event;
        std::optional<std::string> script;
    };
    // Each script tests window.__qlmDrag first, so a page that has not defined it does nothing. In
    // the line break case the input holds a real newline, while the raw expected text holds a
    // backslash and an n. The lone byte e9 starts a UTF-8 sequence that never goes on, so it
    // becomes ef bf bd, the encoding of U+FFFD. The last two scripts are ordinary literals because
    // a raw one would not turn \x into bytes.
    Case const cases[] = {
        {"enter with two files", {DragKind::Enter, Paths {"/home/a/one.txt", "/home/a/two words.pdf"}},
            R"(window.__qlmDrag && window.__qlmDrag("enter", ["/home/a/one.txt","/home/a/two words.pdf"]))"},
        {"drop", {DragKind::Drop, Paths {"/tmp/x"}},
            R"(window.__qlmDrag && window.__qlmDrag("drop", ["/tmp/x"]))"},
        {"drop of nothing", {DragKind::Drop, Paths {}},
            R"(window.__qlmDrag && window.__qlmDrag("drop", []))"},
        {"leave never sends paths", {DragKind::Leave, Paths {"/tmp/x"}},
            R"(window.__qlmDrag && window.__qlmDrag("leave", []))"},
        {"over sends nothing", {DragKind::Over, Paths {"/tmp/x"}}, std::nullopt},
        {"backslashes and quotes are escaped", {DragKind::Drop, Paths {R"(/tmp/a\b"c)"}},
            R"(window.__qlmDrag && window.__qlmDrag("drop", ["/tmp/a\\b\"c"]))"},
        {"a line break cannot end the string", {DragKind::Drop, Paths {"/tmp/a\nb"}},
            R"(window.__qlmDrag && window.__qlmDrag("drop", ["/tmp/a\nb"]))"},
        {"invalid UTF-8 becomes U+FFFD", {DragKind::Drop, Paths {"/tmp/caf\xe9"}},
            "window.__qlmDrag && window.__qlmDrag(\"drop\", [\"/tmp/caf\xef\xbf\xbd\"])"},
        {"UTF-8 is kept", {DragKind::Enter, Paths {"/tmp/caf\xc3\xa9"}},
            "window.__qlmDrag && window.__qlmDrag(\"enter\", [\"/tmp/caf\xc3\xa9\"])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drag_bridge_script(c.event), c.script);
    }
}

TEST(DesktopDragBridge, RunsTheScriptAndIgnoresAPageThatCannotTakeIt)
{
    // The runner notes each script and then fails. Over has no script and must not reach it, so
    // the single entry is Leave's, which also shows that a failed script is not run again.
    std::vector<std::string> scripts;
    RunScript failing = [&](std::string script) -> Result<> {
        scripts.push_back(std::move(script));
        return fail("the window is closing", ErrorKind::Closed);
    };
    on_drag_drop(failing, {DragKind::Over, Paths {"/a"}});
    on_drag_drop(failing, {DragKind::Leave, {}});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], R"(window.__qlmDrag && window.__qlmDrag("leave", []))");
}

// One signal of GTK's and what the page must hear after it.
enum class Signal { Motion, Files, Leave, Settled, Drop };

// The defaults mean that the tracker asks for nothing and sends nothing, so a bare {Motion} in the
// tables below is a check for silence.
struct Expected {
    Signal signal;
    DragTracker::Need need = DragTracker::Need::Nothing;
    std::vector<DragEvent> events {};
};

TEST(DesktopDragTracker, SignalSequences)
{
    using enum Signal;
    using DragTracker::Need::Data;
    Paths const files {"/home/a/one.txt", "/home/a/two.txt"};
    DragEvent const enter {DragKind::Enter, files};
    DragEvent const drop {DragKind::Drop, files};
    DragEvent const leave {DragKind::Leave, {}};
    struct Case {
        std::string_view name;
        std::vector<Expected> steps;
    };
    // GTK signals a leave before a drop too, so Leave by itself never sends an event here; Settled
    // sends one only if neither a motion nor a drop came in between. When the drop comes before
    // the files, Motion asks for the data, Leave, Drop and Settled stay silent, and Files then
    // sends enter and drop together, so the page does not hear a drop without its enter.
    Case const cases[] = {
        {"drag in, move about, drop: enter then drop, nothing for the moves",
            {{Motion, Data}, {Files, {}, {enter}}, {Motion}, {Motion}, {Leave}, {Drop, {}, {drop}},
                {Settled}}},
        {"drag in and out again: enter then leave",
            {{Motion, Data}, {Files, {}, {enter}}, {Motion}, {Leave}, {Settled, {}, {leave}}}},
        {"back in before the leave settled: no leave",
            {{Motion, Data}, {Files, {}, {enter}}, {Leave}, {Motion}, {Settled}, {Drop, {}, {drop}}}},
        {"dropped before the files arrived: enter and drop with them",
            {{Motion, Data}, {Leave}, {Drop}, {Settled}, {Files, {}, {enter, drop}}}},
        {"gone before the files arrived: the page hears nothing",
            {{Motion, Data}, {Leave}, {Settled}, {Files}}},
        {"a drop without a motion asks for the files", {{Drop, Data}, {Files, {}, {enter, drop}}}},
        {"a second drag starts afresh",
            {{Motion, Data}, {Files, {}, {enter}}, {Leave}, {Settled, {}, {leave}}, {Motion, Data},
                {Files, {}, {enter}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DragTracker tracker;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Names the step, counted from 0, in the message of a failure.
            SCOPED_TRACE(i);
            auto const& expected = c.steps[i];
            DragTracker::Step step;
            switch (expected.signal) {
            case Motion: step = tracker.motion(); break;
            case Files: step = tracker.files(files); break;
            case Leave: step = tracker.leave(); break;
            case Settled: step = tracker.leave_settled(); break;
            case Drop: step = tracker.drop(); break;
            }
            EXPECT_EQ(step.need, expected.need);
            EXPECT_EQ(step.events, expected.events);
        }
        // After its last signal the tracker must have let go of the drag, even when that signal is
        // the drop itself. Sequences ending in Files are excused: the last one, for example, stops
        // with its second drag still over the window.
        EXPECT_TRUE(tracker.idle() || c.steps.back().signal == Files);
    }
}

} // namespace
} // namespace qlm::desktop
