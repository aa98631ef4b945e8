/*
 * Judges from the settings alone whether hearing and speaking are set up: the kind picks which one
 * other setting must be there, and nothing is contacted to find out.
 */
#include "core/config/speech_settings.hpp"

namespace qlm::speech {

namespace {

bool filled(std::optional<std::string> const& text)
{
    return text && !text->empty();
}

} // namespace

bool stt_configured(config::SpeechConfig const& speech)
{
    if (!speech.stt_kind)
        return false;
    auto const& kind = *speech.stt_kind;
    if (kind == "engine")
        return true;
    // A secret only has to be present here, while a command or url must also hold text.
    if (kind == "google" || kind == "deepgram")
        return speech.stt_secret.has_value();
    if (kind == "command")
        return filled(speech.stt_command);
    return filled(speech.stt_url);
}

bool tts_configured(config::SpeechConfig const& speech)
{
    if (!speech.tts_kind)
        return false;
    auto const& kind = *speech.tts_kind;
    if (kind == "engine")
        return true;
    if (kind == "google" || kind == "deepgram" || kind == "cartesia" || kind == "elevenlabs")
        return speech.tts_secret.has_value();
    return filled(speech.tts_url);
}

} // namespace qlm::speech
