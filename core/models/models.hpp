#pragma once

#include "core/chat/chat.hpp"
#include "core/json/json_value.hpp"
#include "core/models/account_link.hpp"
#include "core/models/agent_name.hpp"
#include "core/models/chosen_computers.hpp"
#include "core/models/elsewhere.hpp"
#include "core/models/gguf_files.hpp"
#include "core/models/nodes.hpp"
#include "core/models/provider_test.hpp"

// The model list as the API answers it.
namespace qlm::models {

// provider, model, key and locality always; size_bytes and label only when known. As a JSON value
// the members are in key order.
json::Value model_entry_to_value(chat::ModelEntry const& entry);

} // namespace qlm::models
