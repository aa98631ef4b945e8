#pragma once

#include "core/engine/models.hpp"
#include "core/json/json_value.hpp"

#include <vector>

// Why the leading default choices cannot be used on this computer, as the node page lists them.
namespace qlm::api {

// Adds the entry's {"choice", "why"} while no usable choice came before; false once one has.
bool choice_note_list_step(std::vector<json::Value>& notes, engine::CheckedChoice const& checked);
// The notes of the unusable choices in front of the first usable one.
std::vector<json::Value> choice_note_list(std::vector<engine::CheckedChoice> const& checked);

} // namespace qlm::api
