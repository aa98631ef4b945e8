#pragma once

#include "core/base/record_table.hpp"
#include "core/base/toml_io_error.hpp"
#include "core/base/toml_io_value.hpp"

#include <string>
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

} // namespace qlm::config
