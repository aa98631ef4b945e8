#pragma once

#include "core/json/json_value.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/sse.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The chat-completions client: any OpenAI-compatible service, Ollama's compatible side and the
// node's own llama-server. Answers stream as server-sent events ending with "[DONE]". A model
// that once refused pictures is remembered for the whole process.
namespace qlm::providers {

class OpenAiCompatProvider final : public ModelProvider {
public:
    OpenAiCompatProvider(std::string id, std::string_view base_url, config::Locality locality,
        std::vector<std::string> models, std::optional<std::string> key, http::SharedHttp http);

    std::string_view id() const override { return m_id; }
    config::Locality locality() const override { return m_locality; }
    bool is_external() const override { return true; }
    bool supports_images(std::string_view model) const override;
    std::optional<bool> vision(std::string_view model) const override;
    bool supports_tools(std::string_view) const override { return true; }
    Result<std::vector<ModelEntry>> list_models() const override;
    Result<std::vector<ModelEntry>> test() const override;
    Result<ReplyStreamPtr> chat(ChatRequest const& request) const override;

    std::string const& base_url() const { return m_base_url; }

private:
    Result<http::Stream> post(std::string body) const;
    Result<std::vector<ModelEntry>> fetch_models(bool for_test) const;

    std::string m_id;
    std::string m_base_url;
    // Put together once: every turn posts to it.
    std::string m_chat_url;
    std::vector<std::string> m_models;
    std::optional<std::string> m_key;
    http::SharedHttp m_http;
    config::Locality m_locality;
};

OpenAiCompatProvider new_openai_compat_client(std::string id, std::string_view base_url,
    config::Locality locality, std::vector<std::string> models, std::optional<std::string> key,
    http::SharedHttp http);
OpenAiCompatProvider openai_compat_from_config(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp http);

// Whether a model can look at pictures, guessed from its name: yes, no, or none for unknown.
std::optional<bool> vision_guess(std::string_view model);

// The text that stands for an attached PDF in a message to a model that takes no documents.
// Documents are read by the attachments code, which installs its reader at start; until then a
// document is described as unreadable.
using DocumentText = std::function<std::string(std::string_view title, std::string_view data)>;
void set_document_text(DocumentText reader);
std::string document_text(std::string_view title, std::string_view data);

std::optional<ModelEntry> openai_model_entry(json::Value const& entry, ModelProvider const& provider);
// How a request's pictures go: as pictures, or as texts saying each was left out, for a model that
// refused them.
enum class Pictures { sent, as_texts };
// The request body, written straight as text.
std::string openai_request_text(ChatRequest const& request, Pictures pictures = Pictures::sent);
// How many tool definitions the request writer has written out rather than copied from a kept text.
std::uint64_t tool_texts_written();
// Whether the request carries a picture the model would be sent.
bool sends_pictures(ChatRequest const& request);

struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct ChunkDecoder {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::map<std::uint64_t, PendingToolCall> pending;
    bool done = false;
    // A finish reason came: the reply is complete even if "[DONE]" never does.
    bool finished = false;
    // An error event went out already.
    bool failed = false;
    // A tool call grew past its limit: the rest of the stream is not read.
    bool stopped = false;
};

void decode_openai_chunk(ChunkDecoder& decoder, StreamItem const& item, std::vector<records::TurnEvent>& out);
std::vector<records::TurnEvent> decode_openai_chunk(ChunkDecoder& decoder, StreamItem const& item);
// At the end of the body: the done event when a finish reason came without "[DONE]", the error
// ENDED_EARLY when neither came (the pending tool calls are dropped), nothing after an error.
void finish_openai_stream(ChunkDecoder& decoder, std::vector<records::TurnEvent>& out);

} // namespace qlm::providers
