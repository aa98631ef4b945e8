/*
 * Reads and saves the speech settings, lists voices, and turns text into audio and recordings into
 * text. Speaking and transcribing first offer the request to the computer that runs the engine,
 * and only when relay_to_engine_device gives no answer do they work here. The local path then
 * clones the settings, loads the secrets, gets access through engine_for and calls the speech
 * module, in that order. Saving goes the other way: take_key moves keys out of the section, the
 * secrets are written, and then the config refers to them by name.
 */
#include "server/routes/speech.hpp"

#include "core/agents/agents.hpp"
#include "core/config/secrets.hpp"
#include "core/config/speech_settings.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/media_make/make.hpp"
#include "core/speech/speech.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/media.hpp"
#include "server/http/body.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/route_common.hpp"
#include "server/routes/via.hpp"

#include <array>
#include <map>
#include <utility>

namespace qlm::api {

namespace {

constexpr char STT_SECRET[] = "stt_api_key";
constexpr char TTS_SECRET[] = "tts_api_key";
constexpr char ELEVENLABS_SECRET[] = "elevenlabs_api_key";
// Counted in characters by first_chars, after the marks are removed.
constexpr std::size_t SPEAK_LIMIT = 4000;
constexpr char FALLBACK_RECORDING_TYPE[] = "audio/webm";
constexpr char VOICE_MISSING[] = "Voice is not installed yet on this computer (not-installed:voice).";

// The engine started when the service chosen is this computer's engine: the access to it.
Result<speech::EngineAccess> engine_for(engine::Engine const& engine, std::optional<std::string> const& kind)
{
    // An unset kind is not equal to "engine", so it starts nothing. Other kinds still get the
    // engine's address and token below, without a check that the engine runs.
    if (kind == "engine") {
        if (auto started = media::ensure_engine(engine); !started) {
            // The missing engine is recognised by its exact message text, so ENGINE_MISSING has to
            // stay the very message that ensure_engine returns. Other start errors pass through
            // unchanged.
            if (started.error().message() == media::ENGINE_MISSING)
                return std::unexpected(Error(VOICE_MISSING));
            return std::unexpected(started.error());
        }
    }
    return speech::EngineAccess {.base_url = media::engine_base_url(), .token = media::engine_token()};
}

// The key field as saved: a key given beside it, or typed into it, moves into secrets.toml under
// `name`, and the field becomes its reference.
void take_key(std::optional<bodies::SecretText> const& given, std::optional<std::string>& field,
    std::string_view name, std::map<std::string, std::string>& keys)
{
    // A key given beside the field wins over one typed into it. With neither, the field stays as
    // sent, so an existing reference or an unset field survives a save and no secret is touched.
    if (auto key = bodies::key_to_store(given))
        keys.insert_or_assign(std::string(name), *key);
    else if (field && holds_literal_key(*field))
        keys.insert_or_assign(std::string(name), *field);
    else
        return;
    field = secret_ref(name);
}

} // namespace

std::string speakable_text(std::string_view text)
{
    std::string joined;
    // A flag rather than a test for empty text: an empty first line still counts as a line, so the
    // next one gets its space.
    bool first = true;
    for (auto const& line : util::lines_without_marks(text)) {
        if (!first)
            joined += ' ';
        first = false;
        joined += line;
    }
    // Only the double star goes; a single one stays in the text. For example, "**Stop** the `run`"
    // becomes "Stop the run".
    joined = util::replace_all(std::string_view(joined), "**", "");
    joined = util::replace_all(std::string_view(joined), "`", "");
    // The cut comes last, so removed marks do not use up the limit.
    return util::first_chars(joined, SPEAK_LIMIT);
}

std::string_view recording_extension(std::string_view content_type)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> TABLE {{
        {"webm", "webm"},
        {"ogg", "ogg"},
        {"mp4", "m4a"},
        {"m4a", "m4a"},
        {"mpeg", "mp3"},
    }};
    // Looks for the marker anywhere in the type, so parameters do no harm:
    // "audio/webm;codecs=opus" gives "webm" and "audio/mp4" gives "m4a". The first match in table
    // order wins, and the search is case-sensitive. A type with none of the markers gets "wav".
    for (auto const& [marker, extension] : TABLE)
        if (content_type.find(marker) != std::string_view::npos)
            return extension;
    return "wav";
}

Response get_speech_config(engine::SharedEngine const& engine, Request&)
{
    auto const config = engine->config.read();
    return json_response(json::Object {{"config", config::speech_config_to_value(config->speech)},
        {"stt_ready", speech::stt_configured(config->speech)},
        {"tts_ready", speech::tts_configured(config->speech)}});
}

Response post_speech_config(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::SpeechBody>(request));
    auto& speech = body.config;
    std::map<std::string, std::string> keys;
    // take_key changes the section inside body, so this has to happen before it is copied into the
    // config, or a typed key would be saved there in plain text. The speaking key's name follows
    // the service in this same request: "elevenlabs" has its own entry, so switching services does
    // not overwrite the other key.
    take_key(body.stt_key, speech.stt_secret, STT_SECRET, keys);
    take_key(body.tts_key, speech.tts_secret,
        speech.tts_kind == "elevenlabs" ? ELEVENLABS_SECRET : TTS_SECRET, keys);
    // Written also without a key: a secrets file that cannot be written fails the save first.
    QLM_API_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        // Only the names collected above are replaced; the other secrets stay.
        for (auto const& [name, key] : keys)
            secrets.insert_or_assign(name, key);
        return {};
    }));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.speech = speech;
        return {};
    }));
    return ok_response();
}

Response get_speech_voices(engine::SharedEngine const& engine, Request&)
{
    auto const settings = speech::clone_speech_config(engine->config.read()->speech);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    auto const lists = QLM_API_TRY(speech::list_voices(settings, secrets));
    return json_response(json::Object {
        {"models", speech::model_entries(lists.models)}, {"voices", speech::voice_entries(lists.voices)}});
}

Response post_speech_speak(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SpeakBody>(request));
    // Written again from the parsed body, so the other computer gets just these three fields.
    auto passed = json::to_string(json::Value(json::Object {
        {"agent", optional_text(body.agent)}, {"text", body.text}, {"voice", optional_text(body.voice)}}));
    if (auto relayed = relay_to_engine_device(
            engine, request.headers, "/api/speech/speak", "application/json", std::move(passed)))
        return std::move(*relayed);
    // Reached only when the request was not relayed, so a relayed one needs no speech keys on this
    // computer.
    auto const settings = speech::clone_speech_config(engine->config.read()->speech);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    auto const access = QLM_API_TRY(engine_for(*engine, settings.tts_kind));
    // A voice that is not empty in the request wins, then the agent's own. An agent that cannot be
    // loaded is no error: the voice stays unset and speak is called without one.
    std::optional<std::string> voice;
    if (body.voice && !body.voice->empty())
        voice = body.voice;
    else if (body.agent)
        if (auto agent = agents::load_spec(engine->paths, *body.agent))
            voice = agent->spec.voice;
    auto audio = QLM_API_TRY(speech::speak(speakable_text(body.text), voice, settings, secrets, access));
    Response answer;
    answer.headers.add("content-type", audio.content_type);
    answer.body = std::move(audio.bytes);
    return answer;
}

Response post_speech_transcribe(engine::SharedEngine const& engine, Request& request)
{
    auto const recording = QLM_API_TRY(server::http::raw_body(request));
    // Used when the header is missing or holds characters that is_visible_header_value refuses.
    // The same value then goes to the relay, the file name and the service; without a header the
    // name becomes "speech.webm".
    std::string content_type = FALLBACK_RECORDING_TYPE;
    if (auto header = request.headers.get("content-type"); header && is_visible_header_value(*header))
        content_type = std::string(*header);
    // The relay gets its own copy of the bytes, because the recording is still needed below when
    // nothing is relayed.
    if (auto relayed = relay_to_engine_device(
            engine, request.headers, "/api/speech/transcribe", content_type, std::string(recording)))
        return std::move(*relayed);
    auto const file_name = "speech." + std::string(recording_extension(content_type));
    auto const settings = speech::clone_speech_config(engine->config.read()->speech);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    auto const access = QLM_API_TRY(engine_for(*engine, settings.stt_kind));
    auto text = QLM_API_TRY(
        speech::transcribe({.bytes = recording, .content_type = content_type, .file_name = file_name},
            settings, secrets, access));
    return json_response(json::Object {{"text", std::move(text)}});
}

} // namespace qlm::api
