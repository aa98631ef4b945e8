#pragma once

#include "core/json/json_value.hpp"
#include "core/local/local.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

// What the data folder holds on disk, as the storage overview shows it: so far its entries of the
// installed text models.
namespace qlm::storage {

// One entry per installed model file, in order: {"bytes", "detail": the file name, "name": the
// model's display name, "remove": {"file", "kind": "text-model"}}.
json::Value text_model_entries(std::span<local::InstalledFile const> files,
    std::function<std::string(std::string_view file)> const& display_name);

} // namespace qlm::storage
