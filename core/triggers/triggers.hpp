#pragma once

#include <string>
#include <vector>

#include "core/config/trigger_settings.hpp"

// The person's automation triggers as the API answers them.
namespace qlm::triggers {

// The kind's text as a JSON string.
void trigger_kind_to_json(std::string& out, config::TriggerKind kind);

// Compact text in the order of the record: label only when there is one, the other optional texts
// as null when none.
void trigger_config_to_json(std::string& out, config::TriggerConfig const& trigger);
// GET /api/triggers: a JSON array of them in stored order.
void trigger_configs_to_json(std::string& out, std::vector<config::TriggerConfig> const& triggers);

} // namespace qlm::triggers
