#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <string>
#include <string_view>
#include <vector>

// Two small sections of config.toml: where the RO Zezozo runs, and the folders shared with the
// agents' file tools.
namespace qlm::config {

inline constexpr char DEFAULT_OFFICE_ADDRESS[] = "http://localhost:8080";

struct OfficeConfig {
    std::string address = DEFAULT_OFFICE_ADDRESS;
    bool enabled = false;

    friend bool operator==(OfficeConfig const&, OfficeConfig const&) = default;
};
QLM_RECORD(OfficeConfig, field(&Self::address, "address", defaulted(DEFAULT_OFFICE_ADDRESS)),
    field(&Self::enabled, "enabled", defaulted));

struct ToolsConfig {
    std::vector<std::string> roots;

    friend bool operator==(ToolsConfig const&, ToolsConfig const&) = default;
};
QLM_RECORD(ToolsConfig, field(&Self::roots, "roots", defaulted));

toml::Decoded<OfficeConfig> office_config_from_toml(toml::Value const& value);
toml::Decoded<ToolsConfig> tools_config_from_toml(toml::Value const& value);
toml::Value office_config_to_toml(OfficeConfig const& office);

// The office section of a config.toml without one.
OfficeConfig default_office_address();
Result<OfficeConfig> office_config_from_json(std::string_view text);
json::Value office_config_to_value(OfficeConfig const& office);

} // namespace qlm::config

namespace qlm::office {

// What the office line last recorded of one agent's connection; written only.
struct OfficeLineStatus {
    std::string name;
    // "online", "answering", "refused" or "unreachable".
    std::string state;
    std::string detail;
    // When this state and detail were first recorded, RFC 3339 in UTC.
    std::string since;

    friend bool operator==(OfficeLineStatus const&, OfficeLineStatus const&) = default;
};
QLM_RECORD(OfficeLineStatus, field(&Self::name, "name", required), field(&Self::state, "state", required),
    field(&Self::detail, "detail", required), field(&Self::since, "since", required));

json::Value line_status_to_value(OfficeLineStatus const& status);

} // namespace qlm::office
