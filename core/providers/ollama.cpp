/*
 * Fetches chat replies and the model list from an Ollama server. chat() sends plain text
 * conversations to /api/chat and hands the others to an OpenAI-compatible client built along with
 * the provider. A plain reply arrives as lines of JSON that are decoded independently, while a
 * small Decode object remembers whether the reply was finished.
 */
#include "core/providers/ollama.hpp"

#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/providers/reply_stream.hpp"

#include <fmt/format.h>

namespace qlm::providers {

// Members are set up in the order the class declares them, and m_compat relies on that: it reads
// m_id and m_base_url, so both must stay declared before it. It is also given http before m_http
// moves from it.
OllamaProvider::OllamaProvider(std::string id, config::ProviderConfig const& config, http::SharedHttp http)
    : m_id(std::move(id))
    , m_base_url(without_trailing_slashes(config.base_url))
    , m_compat(new_openai_compat_client(m_id, m_base_url + "/v1", config.locality, {}, std::nullopt, http))
    , m_http(std::move(http))
    , m_locality(config.locality)
{
}

OllamaProvider ollama_from_config(std::string id, config::ProviderConfig const& config, http::SharedHttp http)
{
    return OllamaProvider(std::move(id), config, std::move(http));
}

bool needs_compat(ChatRequest const& request)
{
    if (!request.tools.empty())
        return true;
    for (auto const& message : request.messages) {
        // Counts even when the request offers no tools itself, as in a later turn of a
        // conversation that used some.
        if (message.role == records::Role::tool)
            return true;
        for (auto const& part : message.content)
            if (std::holds_alternative<ImagePart>(part) || std::holds_alternative<DocumentPart>(part))
                return true;
    }
    return false;
}

// The system text goes first, as a message of its own. Messages are reduced to their text(), which
// is why chat() asks needs_compat() beforehand.
json::Value ollama_request_body(ChatRequest const& request)
{
    json::Array messages;
    if (request.system)
        messages.push_back(json::Object {{"role", "system"}, {"content", *request.system}});
    for (auto const& message : request.messages)
        messages.push_back(
            json::Object {{"role", records::role_text(message.role)}, {"content", message.text()}});
    json::Object options {{"num_predict", request.max_tokens}};
    if (request.temperature)
        options.insert_or_assign("temperature", json::Value(*request.temperature));
    return json::Object {{"model", request.model}, {"messages", std::move(messages)}, {"stream", true},
        {"options", std::move(options)}};
}

// The order of the checks decides: an error beats "done", and "done" beats text.
// {"message":{"content":"Hi"},"done":false} gives a TextEvent with "Hi";
// {"done":true,"prompt_eval_count":12,"eval_count":5} gives a DoneEvent with 12 and 5. An
// unreadable line or an empty piece of text gives no event.
std::optional<records::TurnEvent> decode_ollama_line(StreamItem const& item)
{
    if (!item)
        return records::ErrorEvent {item.error().message()};
    auto parsed = parse_event(*item);
    if (!parsed)
        return std::nullopt;
    auto const& line = *parsed;
    if (auto error = line["error"].as_string())
        return records::ErrorEvent {std::string(*error)};
    if (line["done"].as_bool() == true) {
        auto count = [](json::Value const& value) -> std::optional<std::uint64_t> {
            // A missing or negative count is reported as unknown, not as 0.
            if (value.is_u64())
                return value.u64();
            return std::nullopt;
        };
        return records::DoneEvent {count(line["prompt_eval_count"]), count(line["eval_count"])};
    }
    if (auto content = line["message"]["content"].as_string(); content && !content->empty())
        return records::TextEvent {std::string(*content)};
    return std::nullopt;
}

Result<ReplyStreamPtr> OllamaProvider::chat(ChatRequest const& request) const
{
    if (needs_compat(request))
        return m_compat.chat(request);
    auto post = http::json_post(fmt::format("{}/api/chat", m_base_url),
        json::to_string(ollama_request_body(request)), m_http->options);
    auto stream = QLM_TRY(http::open(post));
    if (stream.status() < 200 || stream.status() > 299)
        return fail(http::refused(fmt::format(
            "ollama {}: {}", http::status_line(stream.status()), http::body_text(stream, MAX_EVENT_BYTES))));
    // A reply is complete with its "done" line; a body that ends before one was cut off.
    struct Decode {
        bool complete = false;
        void operator()(StreamItem const& item, std::vector<records::TurnEvent>& out)
        {
            auto event = decode_ollama_line(item);
            if (!event)
                return;
            // An error event completes the reply just as a DoneEvent does, so finish() does not
            // add ENDED_EARLY after it. Once set, the flag stays set.
            complete = complete || !std::holds_alternative<records::TextEvent>(*event);
            out.push_back(std::move(*event));
        }
        void finish(std::vector<records::TurnEvent>& out)
        {
            if (!complete)
                out.push_back(records::ErrorEvent {ENDED_EARLY});
        }
    };
    return make_reply_stream(ndjson_lines(body_source(std::move(stream))), Decode {});
}

// Asks the server on each call. A failed request or an unreadable body goes back as an error, with
// no remembered list to fall back on.
Result<std::vector<ModelEntry>> OllamaProvider::list_models() const
{
    http::Request request;
    request.url = fmt::format("{}/api/tags", m_base_url);
    request.options = m_http->options;
    auto stream = QLM_TRY(http::open(request));
    auto body = QLM_TRY(stream.read_all());
    auto parsed = QLM_TRY(json::parse_bytes(body));
    std::vector<ModelEntry> entries;
    // A body without a "models" array gives an empty list, and an element without a name is left
    // out.
    if (auto const* models = parsed["models"].as_array()) {
        for (auto const& element : *models) {
            auto name = element["name"].as_string();
            if (!name)
                continue;
            auto entry = model_entry(m_id, m_locality, std::string(*name));
            // Without a usable size the entry keeps what model_entry() gave it.
            if (element["size"].is_u64())
                entry.size_bytes = element["size"].u64();
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

} // namespace qlm::providers
