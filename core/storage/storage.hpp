#pragma once

#include "core/json/json_value.hpp"
#include "core/local/local.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the data folder holds on disk, as the storage overview shows it: so far its entries of the
// installed text models, whether a folder is among the listed ones and the sum of the lines' bytes.
namespace qlm::storage {

// One entry per installed model file, in order: {"bytes", "detail": the file name, "name": the
// model's display name, "remove": {"file", "kind": "text-model"}}.
json::Value text_model_entries(std::span<local::InstalledFile const> files,
    std::function<std::string(std::string_view file)> const& display_name);

// Whether the folder is one of the listed folders, compared by canonical paths where they can be made.
bool is_listed_path(std::filesystem::path const& folder, std::vector<std::filesystem::path> const& listed);
// The sum with the entry's non-negative integer "bytes" added, unless the entry's "own" is true.
std::uint64_t line_bytes(std::uint64_t sum, json::Value const& entry);

} // namespace qlm::storage
