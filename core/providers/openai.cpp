/*
 * Talks to a chat-completions service over HTTP: it posts a request, checks the status and hands
 * the body on as a stream of turn events, and it lists the models the service offers. A chat that
 * is refused because of its pictures is sent once more with texts in their place, and the model's
 * name goes into a set shared by every provider object in the process. vision_guess reads that set
 * before it falls back on hints in the name.
 */
#include "core/providers/openai.hpp"

#include "core/base/text.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/providers/reply_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace qlm::providers {

namespace {

// Matched as substrings of the lowercased name and tried before VISION_HINTS, which the order
// relies on: "o3-mini" also contains the vision hint "o3" and would otherwise be taken for a model
// that sees.
constexpr std::array<std::string_view, 18> NO_VISION_HINTS {"gpt-oss", "gpt-3.5", "o1-mini", "o3-mini",
    "deepseek", "mixtral", "kimi", "qwq", "whisper", "compound", "allam", "embed", "tts", "moderation",
    "sonar", "llama-3.1", "llama-3.3", "llama3"};

constexpr std::array<std::string_view, 25> VISION_HINTS {"gpt-4o", "gpt-4.1", "gpt-4-turbo", "gpt-5",
    "chatgpt-4o", "o3", "o4", "claude", "gemini", "gemma-3", "gemma-4", "grok-4", "grok-2-vision", "vision",
    "-vl", "vl-", "pixtral", "llava", "llama-4", "maverick", "scout", "mistral-medium", "mistral-small-3",
    "qwen3.5", "qwen3.6"};

// Looked for in the lowercased body of a 400 answer, so entries must be lower case themselves.
constexpr std::array<std::string_view, 4> PICTURE_REFUSALS {
    "must be a string", "image", "vision", "multimodal"};

// Models a server has refused pictures for; only ever grows, forgotten at exit.
struct RefusedImageModels {
    // Guards names, which chat adds to and vision_guess reads.
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

RefusedImageModels& refused_image_models()
{
    static RefusedImageModels models;
    return models;
}

bool contains_any(std::string_view text, auto const& hints)
{
    return std::any_of(
        hints.begin(), hints.end(), [&](std::string_view hint) { return text.contains(hint); });
}

} // namespace

std::optional<bool> vision_guess(std::string_view model)
{
    {
        // What a server actually refused outweighs the hints. The name is compared as it was sent,
        // before lowercasing, so another spelling in capitals is not found here.
        auto& refused = refused_image_models();
        std::lock_guard lock(refused.mutex);
        if (refused.names.contains(model))
            return false;
    }
    auto const lower = text::to_lower(model);
    if (contains_any(lower, NO_VISION_HINTS))
        return false;
    if (contains_any(lower, VISION_HINTS))
        return true;
    return std::nullopt;
}

// Members are initialized in the order the class declares them, so m_base_url has to stay declared
// before m_chat_url, which is built from it.
OpenAiCompatProvider::OpenAiCompatProvider(std::string id, std::string_view base_url,
    config::Locality locality, std::vector<std::string> models, std::optional<std::string> key,
    http::SharedHttp http)
    : m_id(std::move(id))
    , m_base_url(without_trailing_slashes(base_url))
    , m_chat_url(m_base_url + "/chat/completions")
    , m_models(std::move(models))
    , m_key(std::move(key))
    , m_http(std::move(http))
    , m_locality(locality)
{
}

OpenAiCompatProvider new_openai_compat_client(std::string id, std::string_view base_url,
    config::Locality locality, std::vector<std::string> models, std::optional<std::string> key,
    http::SharedHttp http)
{
    return OpenAiCompatProvider(
        std::move(id), base_url, locality, std::move(models), std::move(key), std::move(http));
}

OpenAiCompatProvider openai_compat_from_config(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp http)
{
    return OpenAiCompatProvider(
        std::move(id), config.base_url, config.locality, config.models, std::move(key), std::move(http));
}

bool OpenAiCompatProvider::supports_images(std::string_view model) const
{
    // An unknown model compares unequal to false, so it counts as able to see; chat deals with a
    // refusal if one comes.
    return vision_guess(model) != false;
}

std::optional<bool> OpenAiCompatProvider::vision(std::string_view model) const
{
    return vision_guess(model);
}

Result<http::Stream> OpenAiCompatProvider::post(std::string body) const
{
    // A refusal by the server is still a successful result here: callers must check the stream's
    // status themselves.
    auto request = http::json_post(m_chat_url, std::move(body), m_http->options);
    if (m_key)
        request.headers.add("authorization", fmt::format("Bearer {}", *m_key));
    return http::open(request);
}

Result<ReplyStreamPtr> OpenAiCompatProvider::chat(ChatRequest const& chat_request) const
{
    auto stream = QLM_TRY(post(openai_request_text(chat_request)));
    // Only a 400 to a request with pictures is looked into. Reading the body uses it up, so an
    // unrelated 400 has to be reported from answer right here and not by the status check below.
    if (stream.status() == 400 && sends_pictures(chat_request)) {
        auto answer = http::body_text(stream, MAX_EVENT_BYTES);
        auto const lower = text::to_lower(answer);
        if (!contains_any(lower, PICTURE_REFUSALS))
            return fail(http::refused(fmt::format("{} 400 Bad Request: {}", m_id, answer)));
        {
            auto& refused_models = refused_image_models();
            std::lock_guard lock(refused_models.mutex);
            // From now on vision_guess answers false for this name, whichever provider asks.
            refused_models.names.insert(chat_request.model);
        }
        // The new stream replaces the refused one and goes through the ordinary status check, so a
        // second refusal is returned as an error and not retried.
        stream = QLM_TRY(post(openai_request_text(chat_request, Pictures::as_texts)));
    }
    if (stream.status() < 200 || stream.status() > 299)
        return fail(http::refused(fmt::format("{} {}: {}", m_id, http::status_line(stream.status()),
            http::body_text(stream, MAX_EVENT_BYTES))));
    // Carries one ChunkDecoder through the whole reply, since token counts and half-received tool
    // calls must last from chunk to chunk.
    struct Decode {
        ChunkDecoder decoder;
        void operator()(StreamItem const& item, std::vector<records::TurnEvent>& out)
        {
            decode_openai_chunk(decoder, item, out);
        }
        void finish(std::vector<records::TurnEvent>& out) { finish_openai_stream(decoder, out); }
        bool stopped() const { return decoder.stopped; }
    };
    return make_reply_stream(sse_events(body_source(std::move(stream))), Decode {});
}

// for_test changes only the wording of a refusal: it adds up to 400 characters of the server's
// answer.
Result<std::vector<ModelEntry>> OpenAiCompatProvider::fetch_models(bool for_test) const
{
    http::Request request;
    request.url = fmt::format("{}/models", m_base_url);
    request.options = m_http->options;
    if (m_key)
        request.headers.add("authorization", fmt::format("Bearer {}", *m_key));
    auto stream = QLM_TRY(http::open(request));
    if (stream.status() < 200 || stream.status() > 299) {
        if (for_test)
            return fail(http::refused(fmt::format(
                "{} {}", stream.status(), text::first_chars(http::body_text(stream, MAX_EVENT_BYTES), 400))));
        return fail(http::refused(fmt::format("{} /models: {}", m_id, http::status_line(stream.status()))));
    }
    auto body = QLM_TRY(stream.read_all());
    auto parsed = QLM_TRY(json::parse_bytes(body));
    std::vector<ModelEntry> entries;
    // A reply whose "data" is not an array gives an empty list, not an error, and entries without
    // a usable id are skipped.
    if (auto const* data = parsed["data"].as_array())
        for (auto const& element : *data)
            if (auto entry = openai_model_entry(element, *this))
                entries.push_back(std::move(*entry));
    std::stable_sort(
        entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.model < b.model; });
    return entries;
}

Result<std::vector<ModelEntry>> OpenAiCompatProvider::list_models() const
{
    // Configured models win outright and no request is made.
    if (!m_models.empty())
        return model_entries(m_id, m_locality, m_models);
    return fetch_models(false);
}

Result<std::vector<ModelEntry>> OpenAiCompatProvider::test() const
{
    // Asks the server even when models are configured, so that the address and key are really
    // tried.
    return fetch_models(true);
}

} // namespace qlm::providers
