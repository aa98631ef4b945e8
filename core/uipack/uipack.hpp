#pragma once

#include "core/json/json_value.hpp"

#include <optional>
#include <span>
#include <string_view>

// Interface packs: web interface files published for a program version. So far the choice of the
// newest pack of the index.
namespace qlm::uipack {

// Of the items of the index's "packs" list that are objects whose "app" is exactly `app`, the one
// with the highest "seq" (a non-negative whole number, else 0), the later one on a tie; none when
// no item is for the app.
std::optional<json::Value> latest_pack_entry(std::span<json::Value const> items, std::string_view app);

} // namespace qlm::uipack
