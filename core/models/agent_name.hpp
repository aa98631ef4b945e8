#pragma once

#include "core/config/data_dir.hpp"
#include "core/json/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// A second agent of the same name is refused, so that people and agents can tell them apart.
namespace qlm::models {

struct NameRefusal {
    std::uint16_t status = 400;
    json::Value body;
};

// None when the name may be used. 400 {"error": "Give the agent a name."} for a blank name; 409
// {"error", "slug"} naming the first other agent whose name is the same, trimmed and lower-cased.
// `own_slug` is the agent being edited, which may keep its own name. An agents folder that cannot
// be listed counts as holding no agents.
std::optional<NameRefusal> agent_name_taken(
    config::DataPaths const& paths, std::string_view name, std::optional<std::string_view> own_slug);

} // namespace qlm::models
