#include "desktop/drag_bridge.hpp"

#include "core/base/text.hpp"
#include "core/json/json_writer.hpp"

namespace qlm::desktop {

std::optional<std::string> drag_bridge_script(DragEvent const& event)
{
    std::string_view kind;
    switch (event.kind) {
    case DragKind::Enter: kind = "enter"; break;
    case DragKind::Drop: kind = "drop"; break;
    case DragKind::Leave: kind = "leave"; break;
    case DragKind::Over: return std::nullopt;
    }
    // Valid UTF-8 texts always write as JSON, so the array never needs a stand-in.
    std::string paths;
    json::CompactWriter writer(paths);
    writer.begin_array();
    if (event.kind != DragKind::Leave) {
        for (auto const& path : event.paths) {
            writer.element();
            writer.string(text::to_valid_utf8(path.native()));
        }
    }
    writer.end_array();
    return fmt::format("window.__qlmDrag && window.__qlmDrag(\"{}\", {})", kind, paths);
}

void on_drag_drop(RunScript const& run_script, DragEvent const& event)
{
    if (auto script = drag_bridge_script(event))
        // The page's answer carries nothing the drop needs; a page not loaded yet misses the drop.
        (void)run_script(std::move(*script));
}

} // namespace qlm::desktop
