/*
 * Turns a text into audio bytes with one request to the service the settings choose. speak() picks
 * a function by tts_kind; that function gathers its credentials and voice, builds the request and
 * returns SpokenAudio or the first failure it meets. Where the answer's body is the audio itself,
 * audio_of or openai_protocol passes it on; Google's audio is unpacked from JSON, and the local
 * engine writes a file that is read back and removed. No state is kept between calls.
 */
#include "core/speech/requests.hpp"
#include "core/speech/speech.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace qlm::speech {

namespace {

using namespace std::chrono_literals;
using detail::AZURE_REGION;
using detail::fail;
using detail::filled;

// Reported both when no kind is set and when the kind is one speak() does not know.
constexpr char SPEAKING_NOT_SET_UP[] = "Speaking is not set up yet. Choose how it works in Settings › Voice.";
constexpr char MPEG[] = "audio/mpeg";
constexpr char WAV[] = "audio/wav";

// The caller's voice when not empty, else the stored one as it is.
std::optional<std::string> chosen_voice(std::optional<std::string> const& voice, config::SpeechConfig const& settings)
{
    // An empty voice counts as not given. The defaults the callers add with value_or apply only
    // when this returns none, that is, when tts_voice is unset as well.
    if (voice && !voice->empty())
        return voice;
    return settings.tts_voice;
}

// "en-US-JennyNeural" -> "en-US"; a name without "-" is its own locale.
std::string locale_of(std::string_view voice)
{
    auto const first = voice.find('-');
    if (first == std::string_view::npos)
        return std::string(voice);
    // With only one hyphen the second search gives npos, and substr then keeps the whole name:
    // "en-US" stays "en-US". For "en-US-Neural2-F" the second hyphen is at 5, which leaves
    // "en-US".
    auto const second = voice.find('-', first + 1);
    return std::string(voice.substr(0, second));
}

// For text between two tags, where quotes have no special meaning; attribute values go through
// escaped_attribute instead.
std::string escaped_text(std::string_view text)
{
    return encoding::escape_markup(text);
}

// For a value between single quotes of an attribute.
std::string escaped_attribute(std::string_view text)
{
    // The speech markup in azure() puts its attributes in single quotes, so an apostrophe left in
    // a voice name would end the attribute early.
    return encoding::escape_markup(text, {{'\'', "&apos;"}, {'"', "&quot;"}});
}

// Builds a POST with a JSON body. It adds no credentials: the callers that send their key in a
// header add it to the returned request before sending.
http::Request json_request(std::string url, json::Object body)
{
    return {.method = "POST",
        .url = std::move(url),
        .headers = {{"content-type", "application/json"}},
        .body = json::to_string(json::Value(std::move(body))),
        .options = http_client()};
}

// For services whose accepted answer is the audio itself. The type is set to MPEG without a look
// at the answer's headers, so this fits only requests that are answered with MP3.
Result<SpokenAudio> audio_of(std::string_view service, http::Request const& request)
{
    auto response = detail::send_to(service, request);
    if (!response)
        return std::unexpected(response.error());
    return SpokenAudio {std::move(response->body), MPEG};
}

// Sends the text as SSML. The region is kept in tts_url, the field that holds the server address
// for the OpenAI protocol, and microsoft_access checks it before a host is built from it.
Result<SpokenAudio> azure(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const access = detail::microsoft_access(
        runtime::Base::AzureTts, settings.tts_secret, settings.tts_url, secrets, detail::AZURE_KEY, AZURE_REGION);
    if (!access)
        return std::unexpected(access.error());
    auto const name = chosen_voice(voice, settings).value_or("en-US-JennyNeural");
    // Each inserted value is escaped because it lands inside XML: a text such as "a < b & c" would
    // otherwise break the document. The language comes from the voice name, so "en-US-JennyNeural"
    // gives xml:lang='en-US'.
    auto body = fmt::format("<speak version='1.0' xml:lang='{}'><voice name='{}'>{}</voice></speak>",
        escaped_attribute(locale_of(name)), escaped_attribute(name), escaped_text(text));
    // The output format header asks for MP3, which must stay in step with the MPEG type audio_of
    // puts on the answer.
    http::Request request {.method = "POST",
        .url = access->base + "/cognitiveservices/v1",
        .headers = {{"Ocp-Apim-Subscription-Key", access->key}, {"content-type", "application/ssml+xml"},
            {"X-Microsoft-OutputFormat", "audio-24khz-48kbitrate-mono-mp3"}, {"user-agent", "quillmere"}},
        .body = std::move(body),
        .options = http_client()};
    return audio_of("Microsoft", request);
}

// Unlike the services that answer with raw audio, this one returns JSON with the audio in base64,
// so the answer goes through json_answer and a decoding step instead of audio_of.
Result<SpokenAudio> google(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(fail("The Google Cloud key is not stored. Paste it in Settings › Voice."));
    auto const name = chosen_voice(voice, settings).value_or("en-US-Neural2-F");
    // The key travels in the query string and is encoded for it. languageCode is cut from the
    // voice name, which keeps the two in agreement: "en-US-Neural2-F" is sent with "en-US".
    auto request = json_request(
        fmt::format("{}/v1/text:synthesize?key={}", runtime::base_address(runtime::Base::GoogleTts), media::query_encode(*key)),
        {{"input", json::Object {{"text", text}}}, {"voice", json::Object {{"languageCode", locale_of(name)}, {"name", name}}},
            {"audioConfig", json::Object {{"audioEncoding", "MP3"}}}});
    auto const answer = detail::json_answer("Google", request);
    if (!answer)
        return std::unexpected(answer.error());
    // An answer without a text in audioContent counts as success with no bytes, so a caller can
    // receive empty audio. Text that is present but does not decode is a failure.
    auto const content = (*answer)["audioContent"].as_string();
    if (!content)
        return SpokenAudio {{}, MPEG};
    auto decoded = encoding::base64_decode(*content);
    if (!decoded)
        return std::unexpected(decoded.error());
    return SpokenAudio {std::string(decoded->begin(), decoded->end()), MPEG};
}

Result<SpokenAudio> deepgram(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(fail("The Deepgram key is not stored. Paste it in Settings › Voice."));
    auto model = chosen_voice(voice, settings).value_or("");
    // A name that does not start with "aura", such as "alloy" or the empty text, is replaced by
    // the default rather than sent, so a voice stored for another service does not reach this one.
    if (!model.starts_with("aura"))
        model = "aura-2-thalia-en";
    auto request = json_request(
        fmt::format("{}/v1/speak?model={}", runtime::base_address(runtime::Base::Deepgram), media::query_encode(model)),
        {{"text", text}});
    request.headers.add("authorization", "Token " + *key);
    return audio_of("Deepgram", request);
}

Result<SpokenAudio> cartesia(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(fail("The Cartesia key is not stored. Paste it in Settings › Voice."));
    // There is no default voice here: without a given or stored id the call fails before a request
    // is sent.
    auto const id = chosen_voice(voice, settings);
    if (!id)
        return std::unexpected(fail("Pick a Cartesia voice in Settings › Voice."));
    // filled makes an empty stored model count as unset, so the default covers both cases.
    auto const model = filled(settings.tts_model).value_or("sonic-3.5");
    auto request = json_request(runtime::base_address(runtime::Base::Cartesia) + "/tts/bytes",
        {{"model_id", model}, {"transcript", text}, {"voice", json::Object {{"mode", "id"}, {"id", *id}}},
            {"output_format", json::Object {{"container", "mp3"}, {"sample_rate", 44100}, {"bit_rate", 128000}}}});
    request.headers.add("Cartesia-Version", "2026-03-01");
    request.headers.add("authorization", "Bearer " + *key);
    request.headers.add("X-API-Key", *key);
    return audio_of("Cartesia", request);
}

Result<SpokenAudio> elevenlabs(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(fail("ElevenLabs key is not stored"));
    // As with Cartesia, a voice must be given or stored, because no default exists.
    auto const id = chosen_voice(voice, settings);
    if (!id)
        return std::unexpected(fail("no ElevenLabs voice id set (agent voice or default voice)"));
    // The voice id becomes part of the path, so it is encoded to keep its characters from changing
    // the address.
    auto request = json_request(fmt::format("{}/v1/text-to-speech/{}?output_format=mp3_44100_128",
                                    runtime::base_address(runtime::Base::ElevenLabs), media::query_encode(*id)),
        {{"text", text}, {"model_id", settings.tts_model.value_or("eleven_multilingual_v2")}});
    request.headers.add("xi-api-key", *key);
    return audio_of("ElevenLabs", request);
}

// Works with a server the person names, so the address is required while the key is optional.
Result<SpokenAudio> openai_protocol(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    if (!settings.tts_url)
        return std::unexpected(fail("no speech server URL set"));
    auto request = json_request(detail::openai_address(*settings.tts_url, "/audio/speech"),
        {{"model", settings.tts_model.value_or("tts-1")}, {"input", text},
            {"voice", chosen_voice(voice, settings).value_or("alloy")}, {"response_format", "mp3"}});
    // Without a key the request goes out with no authorization header, which suits a server that
    // asks for none.
    if (auto key = resolve_secret(settings.tts_secret, secrets))
        request.headers.add("authorization", "Bearer " + *key);
    auto response = detail::send_to("speech server", request);
    if (!response)
        return std::unexpected(response.error());
    // The server may answer in another format than the MP3 asked for, so the type follows its
    // header: "audio/x-wav" gives WAV, while a missing header or one without "wav" gives MPEG.
    auto const type = response->headers.get("content-type").value_or("");
    return SpokenAudio {std::move(response->body), type.find("wav") != std::string_view::npos ? WAV : MPEG};
}

// The engine does not return the audio in its answer: it writes a WAV file to the path sent as
// "out", so both sides must see the same file system. The answer is read only for an "error" text.
Result<SpokenAudio> engine_speaking(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, EngineAccess const& engine)
{
    std::error_code error;
    auto const root = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected(Error::from_error_code(error, "the temporary folder"));
    // A new UUID for each call keeps simultaneous calls from writing to the same file.
    auto const out = root / ("qlm-tts-" + ids::new_uuid_v4() + ".wav");
    json::Object body {{"text", text}, {"voice", chosen_voice(voice, settings).value_or("af_heart")}, {"out", out.string()}};
    // Redirects are not followed, so the token goes only to the engine's own address. The time
    // limit is 120 s, set here instead of taken from http_client().
    http::Request request {.method = "POST",
        .url = engine.base_url + "/tts",
        .headers = {{media::ENGINE_TOKEN_HEADER, engine.token}, {"content-type", "application/json"}},
        .body = json::to_string(json::Value(std::move(body))),
        .options = {.total_timeout = 120s, .follow_redirects = false}};
    auto response = http::send(request);
    if (!response) {
        // The engine may have written the file before the request failed, for instance when time
        // ran out. This form of remove reports through `error`, which is not looked at, so a file
        // that was never written does no harm.
        std::filesystem::remove(out, error);
        return std::unexpected(
            Error(fmt::format("the voice engine did not answer: {}", response.error().message()), response.error().kind()));
    }
    // A body that is not JSON, or has no "error" text, is passed over; whether the file can be
    // read then decides the outcome.
    if (auto answer = json::parse(response->body)) {
        if (auto failure = (*answer)["error"].as_string()) {
            std::filesystem::remove(out, error);
            return std::unexpected(Error(std::string(*failure), ErrorKind::Other));
        }
    }
    // The file is read, then removed, and only then is the read checked, so it is cleaned up on
    // both outcomes.
    auto bytes = fs::read_file(out);
    std::filesystem::remove(out, error);
    if (!bytes)
        return std::unexpected(bytes.error());
    return SpokenAudio {std::move(*bytes), WAV};
}

} // namespace

Result<SpokenAudio> speak(std::string_view text, std::optional<std::string> const& voice,
    config::SpeechConfig const& settings, config::Secrets const& secrets, EngineAccess const& engine)
{
    // An unset kind becomes the empty text, which matches no branch and ends in the message that
    // speaking is not set up. `engine` is used only by the "engine" kind, which in turn needs no
    // secrets.
    auto const kind = settings.tts_kind.value_or("");
    if (kind == "azure")
        return azure(text, voice, settings, secrets);
    if (kind == "google")
        return google(text, voice, settings, secrets);
    if (kind == "deepgram")
        return deepgram(text, voice, settings, secrets);
    if (kind == "cartesia")
        return cartesia(text, voice, settings, secrets);
    if (kind == "elevenlabs")
        return elevenlabs(text, voice, settings, secrets);
    if (kind == "openai-compat")
        return openai_protocol(text, voice, settings, secrets);
    if (kind == "engine")
        return engine_speaking(text, voice, settings, engine);
    return std::unexpected(fail(SPEAKING_NOT_SET_UP));
}

} // namespace qlm::speech
