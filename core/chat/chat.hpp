#pragma once

#include "core/config/provider_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The records that pass between the engine and the model providers: the request of one model
// call, its messages and their parts, the tools offered, and the models a provider lists.
namespace qlm::chat {

struct TextPart {
    std::string text;
};

// A picture; `name` stays with the part and is sent by no provider.
struct ImagePart {
    std::string media_type;
    std::string data; // base64
    std::string name;
};

struct DocumentPart {
    std::string media_type;
    std::string data; // base64
    std::string title;
};

// A tool call the model made earlier.
struct ToolCallPart {
    std::string id;
    std::string name;
    json::Value input;
};

// The answer to the tool call with that id.
struct ToolResultPart {
    std::string id;
    std::string content;
    bool is_error = false;
};

using ContentPart = std::variant<TextPart, ImagePart, DocumentPart, ToolCallPart, ToolResultPart>;

struct ChatMessage {
    std::vector<ContentPart> content;
    records::Role role = records::Role::user;

    // The texts of all Text parts joined with nothing between them.
    std::string text() const;
    bool has_part(std::size_t variant_index) const;
};

struct ToolDef {
    std::string name;
    std::string description;
    json::Value input_schema;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ToolDef> tools;
    std::optional<std::string> system;
    std::optional<float> temperature;
    std::uint32_t max_tokens = 0;
};

struct ModelEntry {
    std::string provider;
    std::string model;
    std::string key; // "provider/model"
    config::Locality locality = config::Locality::local;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> label;

    friend bool operator==(ModelEntry const&, ModelEntry const&) = default;
};

// One entry per model id, in order: key "{provider}/{model}", no size, no label. Used for the
// configured names as well as for ids a service lists.
ModelEntry model_entry(std::string_view provider, config::Locality locality, std::string model);
std::vector<ModelEntry> model_entries(
    std::string_view provider, config::Locality locality, std::vector<std::string> const& models);

} // namespace qlm::chat
