#pragma once

#include "core/json/json_value.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/sse.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The Anthropic Messages client: requests as JSON, answers as server-sent events, models under
// /v1/models. The last good model list of each provider id is remembered for the whole process.
namespace qlm::providers {

class AnthropicProvider final : public ModelProvider {
public:
    AnthropicProvider(std::string id, config::ProviderConfig const& config, std::optional<std::string> key,
        http::SharedHttp http);

    std::string_view id() const override { return m_id; }
    config::Locality locality() const override { return m_locality; }
    bool is_external() const override { return true; }
    bool supports_images(std::string_view) const override { return true; }
    std::optional<bool> vision(std::string_view) const override { return true; }
    bool supports_tools(std::string_view) const override { return true; }
    // Never fails: the service's list, else the last good one, else the configured names.
    Result<std::vector<ModelEntry>> list_models() const override;
    Result<std::vector<ModelEntry>> test() const override { return fetch_models(); }
    Result<ReplyStreamPtr> chat(ChatRequest const& request) const override;

    // Always asks the service.
    Result<std::vector<ModelEntry>> fetch_models() const;
    std::string const& base_url() const { return m_base_url; }
    std::optional<std::string> const& workspace_id() const { return m_workspace_id; }

private:
    std::string m_id;
    std::string m_base_url;
    std::vector<std::string> m_models;
    std::optional<std::string> m_key;
    std::optional<std::string> m_workspace_id;
    http::SharedHttp m_http;
    config::Locality m_locality;
};

AnthropicProvider make_client(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp http);

// "x-api-key", "anthropic-version" and, with a workspace, "anthropic-workspace-id".
void anthropic_headers(http::Request& request, AnthropicProvider const& provider, std::string_view key);

// The request pieces.
std::vector<json::Value> anthropic_content_blocks(std::vector<ContentPart> const& parts);
std::vector<json::Value> anthropic_assistant_blocks(std::vector<ContentPart> const& parts);
json::Array anthropic_tools(std::vector<ToolDef> const& tools);
// The numbers of one or two digits in a model name, in order.
std::vector<unsigned> model_version_numbers(std::string_view model);
bool anthropic_takes_temperature(std::string_view model);
json::Value anthropic_request_body(ChatRequest const& request);

struct PendingToolUse {
    std::string id;
    std::string name;
    std::string partial_json;
};

struct AnthropicDecoder {
    std::optional<std::uint64_t> input_tokens;
    std::map<std::uint64_t, PendingToolUse> pending;
    // "message_delta" or "message_stop" came: the reply is complete.
    bool done = false;
    // An error event went out already.
    bool failed = false;
    // A tool call grew past its limit: the rest of the stream is not read.
    bool stopped = false;
};

void decode_anthropic_event(
    AnthropicDecoder& decoder, StreamItem const& item, std::vector<records::TurnEvent>& out);
std::vector<records::TurnEvent> decode_anthropic_event(AnthropicDecoder& decoder, StreamItem const& item);
// At the end of the body: the error ENDED_EARLY unless the reply was complete or failed already.
void finish_anthropic_stream(AnthropicDecoder& decoder, std::vector<records::TurnEvent>& out);

} // namespace qlm::providers
