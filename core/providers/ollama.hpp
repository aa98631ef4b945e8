#pragma once

#include "core/providers/openai.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/sse.hpp"

#include <optional>
#include <string>
#include <vector>

// The Ollama client: plain conversations through Ollama's own chat (JSON lines), everything with
// tools, tool results, pictures or documents through its OpenAI-compatible side under "/v1".
// Ollama takes no key.
namespace qlm::providers {

class OllamaProvider final : public ModelProvider {
public:
    OllamaProvider(std::string id, config::ProviderConfig const& config, http::SharedHttp http);

    std::string_view id() const override { return m_id; }
    config::Locality locality() const override { return m_locality; }
    bool is_external() const override { return true; }
    bool supports_images(std::string_view) const override { return true; }
    std::optional<bool> vision(std::string_view) const override { return true; }
    bool supports_tools(std::string_view) const override { return true; }
    Result<std::vector<ModelEntry>> list_models() const override;
    Result<ReplyStreamPtr> chat(ChatRequest const& request) const override;

private:
    std::string m_id;
    std::string m_base_url;
    OpenAiCompatProvider m_compat;
    http::SharedHttp m_http;
    config::Locality m_locality;
};

OllamaProvider ollama_from_config(
    std::string id, config::ProviderConfig const& config, http::SharedHttp http);

// Whether a request needs the compatible side: tools, a tool message, a picture or a document.
bool needs_compat(ChatRequest const& request);
json::Value ollama_request_body(ChatRequest const& request);
// At most one event per line.
std::optional<records::TurnEvent> decode_ollama_line(StreamItem const& item);

} // namespace qlm::providers
