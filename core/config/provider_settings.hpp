#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The model services of config.toml: one entry per key of a service, under its provider id.
namespace qlm::config {

enum class ProviderKind { anthropic, openai_compat, ollama };
QLM_ENUM(ProviderKind, {ProviderKind::anthropic, "anthropic"}, {ProviderKind::openai_compat, "openai_compat"},
    {ProviderKind::ollama, "ollama"});

// Where a service's models run; also what an agent may be limited to.
enum class Locality { local, cloud };
QLM_ENUM(Locality, {Locality::local, "local"}, {Locality::cloud, "cloud"});

struct ProviderConfig {
    ProviderKind kind = ProviderKind::anthropic;
    std::string base_url;
    Locality locality = Locality::local;
    // The name of the secrets entry that holds the key, never the key itself.
    std::optional<std::string> secret;
    std::vector<std::string> models;
    std::optional<std::string> label;
    std::optional<std::string> service;
    std::optional<std::string> workspace_id;
    bool enabled = true;

    friend bool operator==(ProviderConfig const&, ProviderConfig const&) = default;
};
// The JSON forms write `secret` as null when it is none and leave the other three optional texts out.
QLM_RECORD(ProviderConfig, field(&Self::kind, "kind", required), field(&Self::base_url, "base_url", required),
    field(&Self::locality, "locality", required), field(&Self::secret, "secret", defaulted),
    field(&Self::models, "models", defaulted), field(&Self::label, "label", defaulted, skip_none),
    field(&Self::service, "service", defaulted, skip_none),
    field(&Self::workspace_id, "workspace_id", defaulted, skip_none),
    field(&Self::enabled, "enabled", defaulted(true)));

toml::Decoded<ProviderConfig> provider_config_from_toml(toml::Value const& value);

// An object, or an array of the values in declared order.
Result<ProviderConfig> provider_config_from_json(std::string_view text);
// Compact JSON, members in declared order; two entries are the same exactly when these are equal.
std::string provider_config_to_json(ProviderConfig const& provider);
// The entry as an object inside a larger pretty document.
void provider_config_to_pretty_json(json::PrettyWriter& writer, ProviderConfig const& provider);
Result<ProviderKind> provider_kind_from_json(std::string_view text);

// A bare name, as the JSON reader takes it: "unknown variant ..." for any other text.
Result<ProviderKind> provider_kind_from_str(std::string_view text);
json::Value provider_kind_name(ProviderKind kind);
Result<Locality> locality_from_str(std::string_view text);
// A JSON string, or the one-member object {"local": null}.
Result<Locality> locality_from_json(std::string_view text);
std::string_view locality_name(Locality locality);

} // namespace qlm::config

namespace qlm::records {

// One member of a compact object being written by hand: a comma unless it is the first, the key,
// a colon and the quoted name.
void json_field_provider_kind(std::string& out, bool first, std::string_view key, config::ProviderKind kind);
void json_field_locality(std::string& out, bool first, std::string_view key, config::Locality locality);

} // namespace qlm::records
