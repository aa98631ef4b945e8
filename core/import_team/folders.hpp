#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// What the scan, the skipped list and the import share.
namespace qlm::import_team::detail {

// The first regular file of the folder, in path order, that passes the test.
std::optional<std::filesystem::path> first_file(
    std::filesystem::path const& folder, bool (*test)(std::filesystem::path const&));

struct AgentFolder {
    std::string name;
    std::string role;
    std::filesystem::path instructions;
};
// The agent-folder test: the agent a sub-folder holds, or the reason it holds none.
std::variant<AgentFolder, std::string> agent_folder(std::filesystem::path const& folder);

// A path as text, with U+FFFD where it is not UTF-8.
std::string path_text(std::filesystem::path const& path);

} // namespace qlm::import_team::detail
