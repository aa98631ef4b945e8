/*
 * Each builder pairs two texts made from one voice name; for "luna" the aura form gives
 * "aura-2-luna-en" first and the upper_first text second.
 */
#include "core/speech/speech.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

namespace qlm::speech {

VoiceEntry plain_voice_entry(std::string_view voice)
{
    return {std::string(voice), std::string(voice)};
}

VoiceEntry capitalized_voice_entry(std::string_view voice)
{
    return {std::string(voice), text::upper_first(voice)};
}

VoiceEntry aura_voice_entry(std::string_view voice)
{
    return {fmt::format("aura-2-{}-en", voice), text::upper_first(voice)};
}

} // namespace qlm::speech
