#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_codec.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <optional>
#include <string>
#include <string_view>

// The person's automations: each starts an agent on a schedule, on a new file, on a web call or on
// new mail.
namespace qlm::config {

enum class TriggerKind { cron, watch, webhook, mail };
QLM_ENUM(TriggerKind, {TriggerKind::cron, "cron"}, {TriggerKind::watch, "watch"},
    {TriggerKind::webhook, "webhook"}, {TriggerKind::mail, "mail"});

struct TriggerConfig {
    std::string id;
    std::optional<std::string> label;
    TriggerKind kind = TriggerKind::cron;
    // The agent's slug.
    std::string agent;
    std::optional<std::string> project;
    std::optional<std::string> model;
    bool enabled = true;
    std::optional<std::string> schedule;
    std::optional<std::string> path;
    std::optional<std::string> token;
    std::optional<std::string> account;
    std::string prompt;
    std::string description;
    bool via_rendezvous = false;

    friend bool operator==(TriggerConfig const&, TriggerConfig const&) = default;
};
QLM_RECORD(TriggerConfig, field(&Self::id, "id", required),
    field(&Self::label, "label", defaulted, skip_none), field(&Self::kind, "kind", required),
    field(&Self::agent, "agent", required), field(&Self::project, "project", defaulted),
    field(&Self::model, "model", defaulted), field(&Self::enabled, "enabled", defaulted(true)),
    field(&Self::schedule, "schedule", defaulted), field(&Self::path, "path", defaulted),
    field(&Self::token, "token", defaulted), field(&Self::account, "account", defaulted),
    field(&Self::prompt, "prompt", required), field(&Self::description, "description", defaulted),
    field(&Self::via_rendezvous, "via_rendezvous", defaulted));

toml::Decoded<TriggerConfig> trigger_config_from_toml(toml::Value const& value);
toml::Value trigger_config_to_toml(TriggerConfig const& trigger);
toml::Value trigger_kind_to_toml(TriggerKind kind);

// The body of POST /api/triggers: an object, or an array that reaches `prompt`.
Result<TriggerConfig> trigger_config_from_json(std::string_view text);
// The field of a key, 1 to 14 in declared order, or 0 for a key to skip.
int trigger_config_field(std::string_view key);
Result<TriggerKind> trigger_kind_from_str(std::string_view text);

} // namespace qlm::config

namespace qlm::triggers {

// One element of the GET /api/triggers answer: declared order, `label` only when present.
void trigger_config_to_json(std::string& out, config::TriggerConfig const& trigger);
void trigger_kind_to_json(std::string& out, config::TriggerKind kind);

} // namespace qlm::triggers

namespace qlm::toml {

// A trigger kind of another type than a string or a table is refused as a wrong type.
template <>
inline constexpr std::string_view enum_type_expectation<config::TriggerKind> = "enum TriggerKind";

} // namespace qlm::toml
