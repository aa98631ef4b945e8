#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <optional>
#include <string>
#include <string_view>

// The speech section of config.toml: how this computer hears and speaks. Every key is an optional
// text; the speech code gives the kinds their meaning.
namespace qlm::config {

struct SpeechConfig {
    std::optional<std::string> stt_kind;
    std::optional<std::string> stt_url;
    std::optional<std::string> stt_model;
    std::optional<std::string> stt_command;
    std::optional<std::string> stt_secret;
    std::optional<std::string> tts_kind;
    std::optional<std::string> tts_url;
    std::optional<std::string> tts_model;
    std::optional<std::string> tts_voice;
    std::optional<std::string> tts_secret;
    std::optional<std::string> on_node;

    friend bool operator==(SpeechConfig const&, SpeechConfig const&) = default;
};
QLM_RECORD(SpeechConfig, field(&Self::stt_kind, "stt_kind", defaulted),
    field(&Self::stt_url, "stt_url", defaulted), field(&Self::stt_model, "stt_model", defaulted),
    field(&Self::stt_command, "stt_command", defaulted), field(&Self::stt_secret, "stt_secret", defaulted),
    field(&Self::tts_kind, "tts_kind", defaulted), field(&Self::tts_url, "tts_url", defaulted),
    field(&Self::tts_model, "tts_model", defaulted), field(&Self::tts_voice, "tts_voice", defaulted),
    field(&Self::tts_secret, "tts_secret", defaulted), field(&Self::on_node, "on_node", defaulted));

toml::Decoded<SpeechConfig> speech_config_from_toml(toml::Value const& value);
toml::Value speech_config_to_toml(SpeechConfig const& speech);

// Every member is a text or null; an empty object or array gives every field absent.
Result<SpeechConfig> speech_config_from_json(std::string_view text);
// All eleven members, absent ones as null.
json::Value speech_config_to_value(SpeechConfig const& speech);

} // namespace qlm::config

namespace qlm::speech {

inline config::SpeechConfig clone_speech_config(config::SpeechConfig const& speech)
{
    return speech;
}

// Whether hearing and speaking are set up enough to be tried; GET /api/speech/config reports them.
bool stt_configured(config::SpeechConfig const& speech);
bool tts_configured(config::SpeechConfig const& speech);

} // namespace qlm::speech
