/*
 * Asks the Anthropic service for its models and streams chat replies from it. Both jobs need a
 * key, share the headers built by anthropic_headers, and turn a status outside 200 to 299 into an
 * error. A chat reply passes from the HTTP body through the server-sent event reader into an
 * AnthropicDecoder that is kept with the stream. Model lists also pass through a cache shared by
 * the whole process and guarded by its own mutex.
 */
#include "core/providers/anthropic.hpp"

#include "core/base/text.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/providers/reply_stream.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qlm::providers {

namespace {

// The last non-empty model list the service gave, per provider id, for when it cannot be asked.
struct ModelCache {
    std::mutex mutex;
    std::map<std::string, std::vector<ModelEntry>, std::less<>> lists;
};

ModelCache& model_cache()
{
    // A function-local static is built on first use, and C++ makes that step thread-safe, so no
    // setup call is needed.
    static ModelCache cache;
    return cache;
}

// A workspace of blanks, such as "  ", counts as none, so no empty header goes out for it.
std::optional<std::string> trimmed_workspace(std::optional<std::string> const& workspace)
{
    if (!workspace)
        return std::nullopt;
    auto trimmed = text::trim(*workspace);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

AnthropicProvider::AnthropicProvider(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp http)
    : m_id(std::move(id))
    , m_base_url(without_trailing_slashes(config.base_url))
    , m_models(config.models)
    , m_key(std::move(key))
    , m_workspace_id(trimmed_workspace(config.workspace_id))
    , m_http(std::move(http))
    , m_locality(config.locality)
{
}

AnthropicProvider make_client(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp http)
{
    return AnthropicProvider(std::move(id), config, std::move(key), std::move(http));
}

void anthropic_headers(http::Request& request, AnthropicProvider const& provider, std::string_view key)
{
    request.headers.add("x-api-key", std::string(key));
    request.headers.add("anthropic-version", "2023-06-01");
    if (auto const& workspace = provider.workspace_id())
        request.headers.add("anthropic-workspace-id", *workspace);
}

// Failures go back to the caller, which is what test() needs; list_models() covers them with an
// older list or the configured names.
Result<std::vector<ModelEntry>> AnthropicProvider::fetch_models() const
{
    if (!m_key)
        return fail("no key", ErrorKind::Permission);
    http::Request request;
    request.url = fmt::format("{}/v1/models?limit=100", m_base_url);
    request.options = m_http->options;
    anthropic_headers(request, *this, *m_key);
    auto stream = QLM_TRY(http::open(request));
    // The error carries only the first 400 characters of the answer, which keeps a long error page
    // out of the message.
    if (stream.status() < 200 || stream.status() > 299)
        return fail(http::refused(fmt::format(
            "{} {}", stream.status(), text::first_chars(http::body_text(stream, MAX_EVENT_BYTES), 400))));
    auto body = QLM_TRY(stream.read_all());
    auto parsed = QLM_TRY(json::parse_bytes(body));

    std::vector<ModelEntry> entries;
    // A body without a "data" array gives an empty list, not an error, and list_models() treats
    // that like a failed fetch.
    if (auto const* data = parsed["data"].as_array()) {
        for (auto const& element : *data) {
            auto model = element["id"].as_string();
            if (!model)
                continue;
            auto entry = model_entry(m_id, m_locality, std::string(*model));
            if (auto label = element["display_name"].as_string())
                entry.label = std::string(*label);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

Result<std::vector<ModelEntry>> AnthropicProvider::list_models() const
{
    if (!m_key)
        return model_entries(m_id, m_locality, m_models);
    auto& cache = model_cache();
    // The request runs before the lock is taken, so a slow service does not hold up other
    // providers using the cache. An empty answer does not replace a remembered list.
    if (auto fetched = fetch_models(); fetched && !fetched->empty()) {
        std::lock_guard lock(cache.mutex);
        cache.lists.insert_or_assign(m_id, *fetched);
        return fetched;
    }
    {
        // The list is copied into the result while the lock is still held, since another thread
        // may replace it right after.
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.lists.find(m_id); found != cache.lists.end())
            return found->second;
    }
    return model_entries(m_id, m_locality, m_models);
}

Result<ReplyStreamPtr> AnthropicProvider::chat(ChatRequest const& chat_request) const
{
    if (!m_key)
        return failf(ErrorKind::Permission, "no API key for provider '{}' in secrets.toml", m_id);
    auto request = http::json_post(fmt::format("{}/v1/messages", m_base_url),
        json::to_string(anthropic_request_body(chat_request)), m_http->options);
    anthropic_headers(request, *this, *m_key);
    auto stream = QLM_TRY(http::open(request));
    if (stream.status() < 200 || stream.status() > 299)
        return fail(http::refused(fmt::format("anthropic {}: {}", http::status_line(stream.status()),
            http::body_text(stream, MAX_EVENT_BYTES))));
    // Adapts the free decoding functions to make_reply_stream. The decoder sits inside because
    // tool arguments and token counts have to last from one event to the next.
    struct Decode {
        AnthropicDecoder decoder;
        void operator()(StreamItem const& item, std::vector<records::TurnEvent>& out)
        {
            decode_anthropic_event(decoder, item, out);
        }
        void finish(std::vector<records::TurnEvent>& out) { finish_anthropic_stream(decoder, out); }
        bool stopped() const { return decoder.stopped; }
    };
    return make_reply_stream(sse_events(body_source(std::move(stream))), Decode {});
}

} // namespace qlm::providers
