#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The background programs the person added, started on request or at node start.
namespace qlm::config {

struct RunnerConfig {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // May begin with "~"; it is expanded when the program starts.
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    bool autostart = false;
    std::optional<std::string> health_url;
    std::string description;

    friend bool operator==(RunnerConfig const&, RunnerConfig const&) = default;
};
QLM_RECORD(RunnerConfig, field(&Self::id, "id", required), field(&Self::name, "name", defaulted),
    field(&Self::command, "command", required), field(&Self::args, "args", defaulted),
    field(&Self::cwd, "cwd", defaulted), field(&Self::env, "env", defaulted),
    field(&Self::autostart, "autostart", defaulted), field(&Self::health_url, "health_url", defaulted),
    field(&Self::description, "description", defaulted));

toml::Decoded<RunnerConfig> runner_config_from_toml(toml::Value const& value);
toml::Value runner_config_to_toml(RunnerConfig const& runner);

// The body of POST /api/runners: an object, or an array of the values in declared order.
Result<RunnerConfig> runner_config_from_json(std::string_view text);
// Compact text in declared order, absent texts as null.
std::string runner_config_to_json(RunnerConfig const& runner);
// All nine members, absent texts as null; the runner listing answers with it.
json::Value runner_config_to_value(RunnerConfig const& runner);

} // namespace qlm::config
