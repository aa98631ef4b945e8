#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The phone section of config.toml: the carrier account, the line's numbers, who answers and who
// may call out, and the rules that route inbound calls and texts.
namespace qlm::config {

struct PhoneRule {
    std::string agent;
    std::string label;
    std::string kind;
    std::string hours;
    std::string tz;
    std::vector<std::uint8_t> days;
    std::vector<std::string> caller_prefixes;
    std::vector<std::string> our_numbers;
    std::string group;
    std::uint32_t weight = 1;

    friend bool operator==(PhoneRule const&, PhoneRule const&) = default;
};
QLM_RECORD(PhoneRule, field(&Self::agent, "agent", required), field(&Self::label, "label", defaulted),
    field(&Self::kind, "kind", defaulted), field(&Self::hours, "hours", defaulted),
    field(&Self::tz, "tz", defaulted), field(&Self::days, "days", defaulted),
    field(&Self::caller_prefixes, "caller_prefixes", defaulted),
    field(&Self::our_numbers, "our_numbers", defaulted), field(&Self::group, "group", defaulted),
    field(&Self::weight, "weight", defaulted(std::uint32_t {1})));

inline constexpr char DEFAULT_PHONE_PROVIDER[] = "telnyx";
inline constexpr char DEFAULT_PHONE_VOICE[] = "female";
inline constexpr char DEFAULT_TRANSCRIPTION_ENGINE[] = "Telnyx";

// A value-initialised record is the empty phone section that a config.toml without one reads as;
// keys missing from a present section take the defaults of the table instead.
struct PhoneConfig {
    bool enabled = false;
    std::string provider;
    std::optional<std::string> api_secret;
    std::optional<std::string> connection_id;
    std::optional<std::string> messaging_profile_id;
    std::vector<std::string> numbers;
    std::optional<std::string> agent;
    std::vector<PhoneRule> rules;
    std::vector<std::string> outbound_agents;
    std::string voice;
    std::string transcription_engine;
    bool auto_reply_sms = false;
    std::optional<std::string> instructions;

    friend bool operator==(PhoneConfig const&, PhoneConfig const&) = default;
};
QLM_RECORD(PhoneConfig, field(&Self::enabled, "enabled", defaulted),
    field(&Self::provider, "provider", defaulted(DEFAULT_PHONE_PROVIDER)),
    field(&Self::api_secret, "api_secret", defaulted),
    field(&Self::connection_id, "connection_id", defaulted),
    field(&Self::messaging_profile_id, "messaging_profile_id", defaulted),
    field(&Self::numbers, "numbers", defaulted), field(&Self::agent, "agent", defaulted),
    field(&Self::rules, "rules", defaulted), field(&Self::outbound_agents, "outbound_agents", defaulted),
    field(&Self::voice, "voice", defaulted(DEFAULT_PHONE_VOICE)),
    field(&Self::transcription_engine, "transcription_engine", defaulted(DEFAULT_TRANSCRIPTION_ENGINE)),
    field(&Self::auto_reply_sms, "auto_reply_sms", defaulted(true)),
    field(&Self::instructions, "instructions", defaulted));

toml::Decoded<PhoneConfig> phone_config_from_toml(toml::Value const& value);
toml::Decoded<PhoneRule> phone_rule_from_toml(toml::Value const& value);

// The defaults of the keys a present phone section or object leaves out.
std::string default_phone_provider();
std::string default_phone_voice();
std::string default_transcription_engine();

Result<PhoneConfig> phone_config_from_json(std::string_view text);
Result<PhoneRule> phone_rule_from_json(std::string_view text);
// All members, absent texts as null; GET /api/phone/config answers with it.
json::Value phone_config_to_value(PhoneConfig const& phone);
json::Value phone_rule_to_value(PhoneRule const& rule);

} // namespace qlm::config
