#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/secrets.hpp"
#include "core/config/speech_settings.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Hearing and speaking: a recording becomes text and a text becomes speech through the engine on
// this computer, a command, a server of the OpenAI protocols or a cloud service.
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

// One entry of a voice list: what a speaking request names, and what the interface shows.
using SpeechChoice = VoiceEntry;

std::vector<VoiceEntry> voices_from_names(std::span<std::string_view const> words);
std::vector<VoiceEntry> voices_from_names_capitalized(std::span<std::string_view const> words);
std::vector<VoiceEntry> aura_voices(std::span<std::string_view const> words);

// Readers of one element of a service's voice or model list: nothing for an element they do not take.
std::optional<VoiceEntry> elevenlabs_voice(json::Value const& element);
std::optional<VoiceEntry> elevenlabs_model(json::Value const& element);
// Lets a model through unless its "can_do_text_to_speech" is false.
bool is_tts_model(json::Value const& element);
std::optional<VoiceEntry> google_voice(json::Value const& element);
std::optional<VoiceEntry> azure_voice(json::Value const& element);
std::optional<VoiceEntry> voice_id_name(json::Value const& element);
// The elements of a list (not an array: none) that the reader takes, in order.
std::vector<VoiceEntry> collect_elevenlabs_voices(json::Value const& list);
std::vector<VoiceEntry> collect_tts_models(json::Value const& list);
std::vector<VoiceEntry> collect_google_voices(json::Value const& list);
std::vector<VoiceEntry> collect_microsoft_voices(json::Value const& list);
std::vector<VoiceEntry> collect_named_voices(json::Value const& list);

// The web site named in the ElevenLabs key messages.
inline constexpr char ELEVENLABS_SITE[] = "elevenlabs.io";
Error elevenlabs_unreachable_error(Error const& failure);
Error elevenlabs_status_error(int status, std::string_view body);

struct VoiceLists {
    std::vector<VoiceEntry> voices;
    std::vector<VoiceEntry> models;
};

// What the chosen speaking service offers; the services are asked with `limit` per request.
Result<VoiceLists> list_voices(config::SpeechConfig const& settings, config::Secrets const& secrets,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// {"id","name"} objects; an empty model name becomes the id.
json::Array voice_entries(std::vector<VoiceEntry> const& voices);
json::Array model_entries(std::vector<VoiceEntry> const& models);

// The host of Groq's API, recognised in a typed server address.
inline constexpr char GROQ_HOST[] = "api.groq.com";

// The key a key field names: unset gives none; "secret:" and a name gives that entry of
// secrets.toml (none when it is missing or one of the node's own credentials); any other text is
// itself the key, the empty text too.
std::optional<std::string> resolve_secret(std::optional<std::string> const& field, config::Secrets const& secrets);

// The settings of every request to the services and servers the speech settings name: 180 s for a
// whole request, no User-Agent.
http::Options http_client();

struct WavRecording {
    std::string pcm; // the "data" chunk's bytes
    std::uint32_t sample_rate = 16000; // from a "fmt " chunk before the "data" chunk
    std::string wav; // the whole recording
};

// None when the bytes are not a WAV recording with a "data" chunk. Never reads past the input.
std::optional<WavRecording> read_wav(std::string_view bytes);

// This computer's media engine as its caller reaches it: the engine is started above this module,
// which takes the address and the token of the start.
struct EngineAccess {
    std::string base_url;
    std::string token;
};

// The recording as the route hands it over.
struct Recording {
    std::string_view bytes;
    std::string_view content_type; // "audio/webm"
    std::string_view file_name; // "speech.webm": ASCII letters, digits and "._-" only
};

// How long hearing waits; tests shorten them.
struct HearingLimits {
    std::chrono::milliseconds command {std::chrono::seconds(300)};
    std::chrono::milliseconds engine {std::chrono::seconds(300)};
    // After a command's time runs out, how long its process group has between TERM and KILL.
    std::chrono::milliseconds command_grace {std::chrono::seconds(2)};
};

// The recognised text, trimmed, or the failure the person is shown.
Result<std::string> transcribe(Recording const& recording, config::SpeechConfig const& settings,
    config::Secrets const& secrets, EngineAccess const& engine, HearingLimits const& limits = {});

struct SpokenAudio {
    std::string bytes;
    std::string content_type; // "audio/mpeg" or "audio/wav"
};

// The text spoken in one request, or the failure the person is shown.
Result<SpokenAudio> speak(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets, EngineAccess const& engine);

} // namespace qlm::speech
