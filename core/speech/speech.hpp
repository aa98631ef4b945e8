#pragma once

#include "core/codec/record_table.hpp"

#include <string>
#include <string_view>

// Hearing and speaking: the voices of the speaking services.
namespace qlm::speech {

// One voice of a speaking service: the text sent to the service and the one shown.
struct VoiceEntry {
    std::string id;
    std::string name;

    friend bool operator==(VoiceEntry const&, VoiceEntry const&) = default;
};
QLM_RECORD(VoiceEntry, field(&Self::id, "id", required), field(&Self::name, "name", required));

// The voice name as both id and name.
VoiceEntry plain_voice_entry(std::string_view voice);
// The voice name as id; as name with its first character in capitals ("ß" becomes "SS").
VoiceEntry capitalized_voice_entry(std::string_view voice);
// A Deepgram Aura voice: id "aura-2-{voice}-en", the capitalised voice name as name.
VoiceEntry aura_voice_entry(std::string_view voice);

} // namespace qlm::speech
