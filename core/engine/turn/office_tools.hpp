#pragma once

#include "core/chat/chat.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_outcome.hpp"

#include "core/base/result.hpp"

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The RO Zezozo tools: each call becomes an office command queued for the chat, which the RO
// Zezozo line carries out with the agent's answer.
namespace qlm::engine {
class Engine;
}

namespace qlm::office {

// The chat has a store::OFFICE_CHAT_PREFIX key.
bool is_office_chat(engine::Engine const& engine, std::string_view chat_id);
// "theater" for a "screen" of theater or theatre in any case, else "projector".
std::string screen_target(json::Value const& input);
// A whole number of 0 or more as written (0 taken as 1); 1 for anything else.
std::uint64_t office_page(json::Value const& input);

// Where the office's files folder may be on this computer: the folder the office announced ("~"
// expanded), then each of `folders` that carries its last name or holds a folder of that name.
// Empty while the office has announced none.
std::vector<std::filesystem::path> add_office_folder(
    engine::Engine const& engine, std::vector<std::filesystem::path> const& folders);
// The same from a files folder text (none: the office has announced none).
std::vector<std::filesystem::path> office_places(
    std::optional<std::string> const& files_root, std::vector<std::filesystem::path> const& folders);

// The file's path inside the office's files folder, "/" between its parts, or why it names none:
// "say which file", outside the folder, leaving it (also through a link), or missing in the first
// place that exists here.
Result<std::string> resolve_office_file(std::string_view file, std::vector<std::filesystem::path> const& places);

enum class OfficeTool { hand, play, show_file, show_desktop, stop };

tools::ToolOutcome run_office_tool(
    engine::Engine& engine, std::string_view chat_id, OfficeTool tool, json::Value const& input);

} // namespace qlm::office

namespace qlm::office {

// The office tools' definition list, each definition beside its handler: hand, play, show_file,
// show_desktop and stop.
struct OfficeToolLine {
    OfficeTool tool;
    chat::ToolDef def;
};
std::vector<OfficeToolLine> office_tools();

} // namespace qlm::office
