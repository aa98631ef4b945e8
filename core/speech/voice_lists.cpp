/*
 * Builds the lists of voices and models offered for the chosen speaking service. list_voices picks
 * by tts_kind: ElevenLabs, Google, Microsoft and Cartesia are asked for their voices over HTTP,
 * while Deepgram and the OpenAI-protocol servers get fixed names from tables. A fetched answer is
 * parsed, then collect passes its elements to a reader that returns an entry or skips the element,
 * and the result is sorted for display. voice_entries and model_entries turn finished lists into
 * JSON.
 */
#include "core/speech/requests.hpp"
#include "core/speech/speech.hpp"

#include "core/base/text.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qlm::speech {

namespace {

// Makes one entry per word in the order given, so the order of a name table is the order shown.
template <typename Make>
std::vector<VoiceEntry> each_word(std::span<std::string_view const> words, Make make)
{
    std::vector<VoiceEntry> out;
    for (auto word : words)
        out.push_back(make(word));
    return out;
}

// Anything but an array gives an empty list instead of an error, so an answer of an unexpected
// shape reads as having no entries. Elements the reader refuses are dropped without a trace.
template <typename Reader>
std::vector<VoiceEntry> collect(json::Value const& list, Reader read)
{
    std::vector<VoiceEntry> out;
    if (auto const* items = list.as_array())
        for (auto const& item : *items)
            if (auto entry = read(item))
                out.push_back(std::move(*entry));
    return out;
}

// False for an unset id, so a caller that gets true may dereference it. The hyphen is part of the
// test: "en-GB-X" passes, "en" alone does not.
bool english(std::optional<std::string> const& id)
{
    return id && id->starts_with("en-");
}

// A member that is missing or not a text gives the empty text, which leaves empty brackets in the
// labels built from it.
std::string lower_member(json::Value const& element, std::string_view key)
{
    auto const text = detail::text_field(element, key);
    return text ? text::to_lower(*text) : std::string();
}

// Only the comparison uses lower case; the names themselves stay as they are. "adam" comes before
// "Zoe", and names that differ only in case keep the service's order.
void sort_by_lower_name(std::vector<VoiceEntry>& voices)
{
    std::ranges::stable_sort(voices, {}, [](VoiceEntry const& voice) { return text::to_lower(voice.name); });
}

// The limit covers one request, not the whole listing: elevenlabs() sends two, so with the default
// of 20 s it can take about 40 s.
http::Request list_request(std::string url, std::chrono::milliseconds limit)
{
    http::Request request;
    request.url = std::move(url);
    request.options.total_timeout = limit;
    return request;
}

// The listing functions send with http::send directly and test the status here, so that each can
// word its own refusal.
bool accepted(http::Response const& response)
{
    return response.status >= 200 && response.status <= 299;
}

// Asks for voices and then for models, and treats them differently. A refused voice request ends
// the listing, while a refused model request only leaves the models empty. Failing to reach the
// service is an error for either one, even when the voices have already arrived.
Result<VoiceLists> elevenlabs(config::SpeechConfig const& settings, config::Secrets const& secrets,
    std::chrono::milliseconds limit)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(detail::fail("Enter your ElevenLabs key and save it first."));
    auto const base = runtime::base_address(runtime::Base::ElevenLabs);
    auto voices_request = list_request(base + "/v1/voices", limit);
    voices_request.headers.add("xi-api-key", *key);
    auto const voices = http::send(voices_request);
    if (!voices)
        return std::unexpected(elevenlabs_unreachable_error(voices.error()));
    if (!accepted(*voices))
        return std::unexpected(elevenlabs_status_error(voices->status, voices->body));
    VoiceLists lists;
    // A body that is not JSON leaves the voices empty and the listing goes on to the models.
    if (auto const answer = json::parse(voices->body))
        lists.voices = collect_elevenlabs_voices((*answer)["voices"]);
    // The person's own voices come first, because false sorts before true: "Zed (yours)" has the
    // key (false, "zed (yours)") and precedes "Adam" with (true, "adam"). This relies on the
    // suffix elevenlabs_voice adds, so the two must change together.
    std::ranges::stable_sort(lists.voices, {}, [](VoiceEntry const& voice) {
        return std::pair(!std::string_view(voice.name).ends_with("(yours)"), text::to_lower(voice.name));
    });
    auto models_request = list_request(base + "/v1/models", limit);
    models_request.headers.add("xi-api-key", *key);
    auto const models = http::send(models_request);
    if (!models)
        return std::unexpected(elevenlabs_unreachable_error(models.error()));
    if (accepted(*models))
        if (auto const answer = json::parse(models->body))
            lists.models = collect_tts_models(*answer);
    return lists;
}

// Offers voices only; the models stay empty. The key is sent in the query string, and so is
// encoded.
Result<VoiceLists> google(config::SpeechConfig const& settings, config::Secrets const& secrets, std::chrono::milliseconds limit)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(detail::fail("Paste your Google Cloud key first."));
    auto const answer = http::send(list_request(
        fmt::format("{}/v1/voices?key={}", runtime::base_address(runtime::Base::GoogleTts), media::query_encode(*key)), limit));
    if (!answer)
        return std::unexpected(answer.error());
    // The message quotes at most the first 300 characters of the body, so a long error page does
    // not fill it.
    if (!accepted(*answer))
        return std::unexpected(Error::format(ErrorKind::Http, "Google answered {}: {}", http::status_line(answer->status),
            text::first_chars(answer->body, 300)));
    auto const parsed = json::parse(answer->body);
    if (!parsed)
        return std::unexpected(parsed.error());
    VoiceLists lists {collect_google_voices((*parsed)["voices"]), {}};
    // Sorting by id groups the voices by locale, since the ids begin with it: "en-AU-…" comes
    // before "en-US-…". The name only breaks ties.
    std::ranges::stable_sort(lists.voices, {}, [](VoiceEntry const& voice) { return std::pair(voice.id, voice.name); });
    return lists;
}

// Uses the same key and region check as speaking, with the region again taken from tts_url, but
// passes messages worded for someone still filling in the settings.
Result<VoiceLists> microsoft(config::SpeechConfig const& settings, config::Secrets const& secrets, std::chrono::milliseconds limit)
{
    auto const access = detail::microsoft_access(runtime::Base::AzureTts, settings.tts_secret, settings.tts_url, secrets,
        "Paste your Microsoft key first.", "Type your Microsoft Speech region first, such as eastus.");
    if (!access)
        return std::unexpected(access.error());
    auto request = list_request(access->base + "/cognitiveservices/voices/list", limit);
    request.headers.add("Ocp-Apim-Subscription-Key", access->key);
    auto const answer = http::send(request);
    if (!answer)
        return std::unexpected(answer.error());
    if (!accepted(*answer))
        return std::unexpected(Error::format(
            ErrorKind::Http, "Microsoft answered {} when asked for its voices.", http::status_line(answer->status)));
    auto const parsed = json::parse(answer->body);
    if (!parsed)
        return std::unexpected(parsed.error());
    // Here the answer itself is the array, so the whole parsed value goes to the collector instead
    // of one member.
    VoiceLists lists {collect_microsoft_voices(*parsed), {}};
    std::ranges::stable_sort(lists.voices, {}, &VoiceEntry::name);
    return lists;
}

// Voices are fetched, but the models are a fixed pair, the first of which is also the default
// model when speaking.
Result<VoiceLists> cartesia(config::SpeechConfig const& settings, config::Secrets const& secrets, std::chrono::milliseconds limit)
{
    auto const key = resolve_secret(settings.tts_secret, secrets);
    if (!key)
        return std::unexpected(detail::fail("Paste your Cartesia key first."));
    auto request = list_request(runtime::base_address(runtime::Base::Cartesia) + "/voices?limit=100", limit);
    request.headers.add("Cartesia-Version", "2026-03-01");
    request.headers.add("Authorization", "Bearer " + *key);
    request.headers.add("X-API-Key", *key);
    auto const answer = http::send(request);
    if (!answer)
        return std::unexpected(answer.error());
    if (!accepted(*answer))
        return std::unexpected(Error::format(
            ErrorKind::Http, "Cartesia answered {} when asked for its voices.", http::status_line(answer->status)));
    auto const parsed = json::parse(answer->body);
    if (!parsed)
        return std::unexpected(parsed.error());
    // `data` refers into `parsed`, which must outlive its use. Both an object with the array under
    // "data" and a bare array are accepted; any other shape goes to the collector whole and yields
    // no voices.
    auto const& data = (*parsed)["data"];
    VoiceLists lists {collect_named_voices(parsed->is_object() && data.is_array() ? data : *parsed),
        {{"sonic-3.5", "Sonic 3.5"}, {"sonic-3", "Sonic 3"}}};
    sort_by_lower_name(lists.voices);
    return lists;
}

// Bare names that aura_voice_entry expands: "thalia" becomes the id "aura-2-thalia-en", which
// passes the "aura" test made when speaking through Deepgram.
constexpr std::array<std::string_view, 6> AURA = {"thalia", "andromeda", "helena", "harmonia", "amalthea", "asteria"};
constexpr std::array<std::string_view, 6> GROQ_VOICES = {"autumn", "diana", "hannah", "austin", "daniel", "troy"};
constexpr std::array<std::string_view, 11> OPENAI_VOICES = {
    "alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer", "verse"};
constexpr std::array<std::string_view, 3> OPENAI_MODELS = {"gpt-4o-mini-tts", "tts-1", "tts-1-hd"};

// Sends no request, so it cannot fail and needs neither key nor limit.
VoiceLists openai_protocol(config::SpeechConfig const& settings)
{
    // The host may stand anywhere in the typed address, so a scheme or path around it does not
    // matter. An unset address is searched as the empty text and falls through to the OpenAI
    // names.
    if (settings.tts_url.value_or("").find(GROQ_HOST) != std::string::npos)
        return {voices_from_names_capitalized(GROQ_VOICES),
            {{"canopylabs/orpheus-v1-english", "Orpheus (English)"},
                {"canopylabs/orpheus-arabic-saudi", "Orpheus (Arabic, Saudi)"}}};
    // Voices are capitalised for display only: "alloy" keeps the id "alloy" and is shown as
    // "Alloy". Model names are shown exactly as they are sent.
    return {voices_from_names_capitalized(OPENAI_VOICES), voices_from_names(OPENAI_MODELS)};
}

// With `name_from_id` an empty name is replaced by the id, so the entry still has something to
// show; without it the empty name is passed on.
json::Array entries(std::vector<VoiceEntry> const& list, bool name_from_id)
{
    json::Array out;
    for (auto const& entry : list)
        out.push_back(json::Object {{"id", entry.id}, {"name", name_from_id && entry.name.empty() ? entry.id : entry.name}});
    return out;
}

} // namespace

std::vector<VoiceEntry> voices_from_names(std::span<std::string_view const> words)
{
    return each_word(words, plain_voice_entry);
}

std::vector<VoiceEntry> voices_from_names_capitalized(std::span<std::string_view const> words)
{
    return each_word(words, capitalized_voice_entry);
}

std::vector<VoiceEntry> aura_voices(std::span<std::string_view const> words)
{
    return each_word(words, aura_voice_entry);
}

// An element without a text "voice_id" is skipped, since a request could not name it. A missing
// name falls back to the id.
std::optional<VoiceEntry> elevenlabs_voice(json::Value const& element)
{
    auto id = detail::text_field(element, "voice_id");
    if (!id)
        return std::nullopt;
    auto name = detail::text_field(element, "name").value_or(*id);
    auto const category = detail::text_field(element, "category").value_or("");
    // The suffix does two jobs: it marks these voices for the person, and elevenlabs() looks for
    // it to sort them to the front.
    if (category == "cloned" || category == "generated" || category == "professional")
        name += " (yours)";
    return VoiceEntry {std::move(*id), std::move(name)};
}

// A missing name is left empty here; model_entries puts the id in its place later.
std::optional<VoiceEntry> elevenlabs_model(json::Value const& element)
{
    auto id = detail::text_field(element, "model_id");
    if (!id)
        return std::nullopt;
    return VoiceEntry {std::move(*id), detail::text_field(element, "name").value_or("")};
}

// Only an actual boolean false hides a model. A missing flag, or one of another type such as the
// text "false", lets it through.
bool is_tts_model(json::Value const& element)
{
    auto const* flag = element.find("can_do_text_to_speech");
    return flag == nullptr || !flag->is_bool() || flag->bool_value();
}

// Takes only English voices. The name serves as the id, because it is what a speaking request
// sends.
std::optional<VoiceEntry> google_voice(json::Value const& element)
{
    auto name = detail::text_field(element, "name");
    if (!english(name))
        return std::nullopt;
    // The label is built before the name is moved into the entry. "en-US-Neural2-F" with the
    // gender "FEMALE" is shown as "en-US-Neural2-F (female)".
    auto shown = fmt::format("{} ({})", *name, lower_member(element, "ssmlGender"));
    return VoiceEntry {std::move(*name), std::move(shown)};
}

// Takes only English voices, judged by the start of ShortName, which becomes the id.
std::optional<VoiceEntry> azure_voice(json::Value const& element)
{
    auto id = detail::text_field(element, "ShortName");
    if (!english(id))
        return std::nullopt;
    // A display name "Jenny", locale name "English (United States)" and gender "Female" give
    // "Jenny (English (United States), female)". Without a display name the id is shown.
    auto shown = fmt::format("{} ({}, {})", detail::text_field(element, "DisplayName").value_or(*id),
        detail::text_field(element, "LocaleName").value_or(""), lower_member(element, "Gender"));
    return VoiceEntry {std::move(*id), std::move(shown)};
}

// Only the id is required; a missing name stays empty, and voice_entries does not fill it in.
std::optional<VoiceEntry> voice_id_name(json::Value const& element)
{
    auto id = detail::text_field(element, "id");
    if (!id)
        return std::nullopt;
    return VoiceEntry {std::move(*id), detail::text_field(element, "name").value_or("")};
}

std::vector<VoiceEntry> collect_elevenlabs_voices(json::Value const& list)
{
    return collect(list, elevenlabs_voice);
}

std::vector<VoiceEntry> collect_tts_models(json::Value const& list)
{
    // The flag is tested before the element is read, so a model that cannot speak is dropped even
    // when its id is valid.
    return collect(list, [](json::Value const& element) {
        return is_tts_model(element) ? elevenlabs_model(element) : std::nullopt;
    });
}

std::vector<VoiceEntry> collect_google_voices(json::Value const& list)
{
    return collect(list, google_voice);
}

std::vector<VoiceEntry> collect_microsoft_voices(json::Value const& list)
{
    return collect(list, azure_voice);
}

std::vector<VoiceEntry> collect_named_voices(json::Value const& list)
{
    return collect(list, voice_id_name);
}

// Keeps the kind of the original failure, so a caller that tells failures apart by kind still can
// after the rewording.
Error elevenlabs_unreachable_error(Error const& failure)
{
    return Error::format(failure.kind(), "ElevenLabs could not be reached: {}", failure.message());
}

Error elevenlabs_status_error(int status, std::string_view body)
{
    // Must come before the plain 401 test: both cases have the same status, and only the body
    // shows that the key was recognised but lacks a permission. In the other order the person
    // would be told that the key is wrong.
    if (status == 401 && body.find("missing_permissions") != std::string_view::npos)
        return Error::format(ErrorKind::Http,
            "The ElevenLabs key may not read {}. On {}, give the key Text to Speech (Access), Voices (Read) and Models "
            "(Access).",
            "voices", ELEVENLABS_SITE);
    if (status == 401)
        return Error::format(
            ErrorKind::Http, "ElevenLabs did not accept the key. Check it on {} under Developers › API Keys.", ELEVENLABS_SITE);
    return Error::format(ErrorKind::Http, "ElevenLabs answered {} when asked for its {}.", http::status_line(status), "voices");
}

// A kind without a list, including "engine" and an unset one, gives empty lists and counts as
// success, whereas speak() fails for an unset or unknown kind. `limit` matters only to the four
// services that are asked over HTTP.
Result<VoiceLists> list_voices(config::SpeechConfig const& settings, config::Secrets const& secrets,
    std::chrono::milliseconds limit)
{
    auto const kind = settings.tts_kind.value_or("");
    if (kind == "elevenlabs")
        return elevenlabs(settings, secrets, limit);
    if (kind == "google")
        return google(settings, secrets, limit);
    if (kind == "azure")
        return microsoft(settings, secrets, limit);
    if (kind == "cartesia")
        return cartesia(settings, secrets, limit);
    if (kind == "deepgram")
        return VoiceLists {aura_voices(AURA), {}};
    if (kind == "openai-compat")
        return openai_protocol(settings);
    return VoiceLists {};
}

json::Array voice_entries(std::vector<VoiceEntry> const& voices)
{
    return entries(voices, false);
}

json::Array model_entries(std::vector<VoiceEntry> const& models)
{
    return entries(models, true);
}

} // namespace qlm::speech
