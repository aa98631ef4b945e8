#pragma once

#include "desktop/page.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Files dragged onto the main window are taken by the window itself, so the page never sees them
// as browser objects; the page learns of them through its function window.__qlmDrag(kind, paths).
namespace qlm::desktop {

enum class DragKind { Enter, Over, Drop, Leave };

struct DragEvent {
    DragKind kind = DragKind::Over;
    // The files' full paths in the order the window system gave them; empty for Leave.
    std::vector<std::filesystem::path> paths {};

    bool operator==(DragEvent const&) const = default;
};

// `window.__qlmDrag && window.__qlmDrag("drop", ["/a","/b"])`: the kind and the paths as a compact
// JSON array (texts with invalid UTF-8 replaced by U+FFFD). Leave always sends an empty array; Over
// sends nothing.
std::optional<std::string> drag_bridge_script(DragEvent const& event);

// Runs the event's script in the page; a script that cannot be handed over is ignored.
void on_drag_drop(RunScript const& run_script, DragEvent const& event);

} // namespace qlm::desktop
