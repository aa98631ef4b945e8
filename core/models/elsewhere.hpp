#pragma once

#include "core/json/json_value.hpp"
#include "core/models/account_link.hpp"
#include "core/models/nodes.hpp"

#include <functional>
#include <string_view>
#include <vector>

// The other computers whose models are missing from the model list, each with the reason, so
// that a model menu can show them as not available and say why.
namespace qlm::models {

// [] while signed out; one entry {"name": null, "reason"} while this device waits for approval or
// lacks the account's keys; otherwise {"node", "name", "reason"} for each other computer (not
// phones, not `me`) that has not stored its key for the account, then each computer the listing
// could not ask. Brings the records up to date first (a listing unless the stored list is fresh).
json::Array elsewhere_entries(NodeModels& records, AccountLink const& link, std::string_view me,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes);

} // namespace qlm::models
