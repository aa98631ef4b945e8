#pragma once

#include "core/base/json_value.hpp"
#include "core/providers/chat.hpp"

// The model list as the API answers it.
namespace qlm::models {

// provider, model, key and locality always; size_bytes and label only when known. As a JSON value
// the members are in key order.
json::Value model_entry_to_value(providers::ModelEntry const& entry);

} // namespace qlm::models
