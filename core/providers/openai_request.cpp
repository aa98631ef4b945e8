#include "core/json/json.hpp"
#include "core/providers/openai.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qlm::providers {

namespace {

constexpr char PICTURE_LEFT_OUT[]
    = "(A picture was here; this model cannot see pictures, so it was left out.)";

struct DocumentReader {
    std::mutex mutex;
    DocumentText reader;
};

DocumentReader& document_reader()
{
    static DocumentReader reader;
    return reader;
}

json::Value image_value(ImagePart const& image)
{
    return json::Object {{"type", "image_url"},
        {"image_url",
            json::Object {{"url", fmt::format("data:{};base64,{}", image.media_type, image.data)}}}};
}

json::Value text_value(std::string text)
{
    return json::Object {{"type", "text"}, {"text", std::move(text)}};
}

} // namespace

void set_document_text(DocumentText reader)
{
    auto& holder = document_reader();
    std::lock_guard lock(holder.mutex);
    holder.reader = std::move(reader);
}

std::string document_text(std::string_view title, std::string_view data)
{
    DocumentText reader;
    {
        auto& holder = document_reader();
        std::lock_guard lock(holder.mutex);
        reader = holder.reader;
    }
    if (reader)
        return reader(title, data);
    return fmt::format("[Attached PDF: {}. No text could be extracted on this machine.]", title);
}

json::Array openai_tools(std::vector<ToolDef> const& tools)
{
    json::Array out;
    out.reserve(tools.size());
    for (auto const& tool : tools)
        out.push_back(json::Object {{"type", "function"},
            {"function",
                json::Object {{"name", tool.name}, {"description", tool.description},
                    {"parameters", tool.input_schema}}}});
    return out;
}

std::optional<json::Value> openai_content_part(ContentPart const& part)
{
    if (auto const* text = std::get_if<TextPart>(&part))
        return text_value(text->text);
    if (auto const* image = std::get_if<ImagePart>(&part))
        return image_value(*image);
    if (auto const* document = std::get_if<DocumentPart>(&part))
        return text_value(document_text(document->title, document->data));
    return std::nullopt;
}

std::optional<json::Value> openai_image_part(ContentPart const& part)
{
    if (auto const* image = std::get_if<ImagePart>(&part))
        return image_value(*image);
    return std::nullopt;
}

std::optional<json::Value> openai_tool_call_value(ContentPart const& part)
{
    auto const* call = std::get_if<ToolCallPart>(&part);
    if (!call)
        return std::nullopt;
    return json::Object {{"id", call->id}, {"type", "function"},
        {"function", json::Object {{"name", call->name}, {"arguments", json::to_string(call->input)}}}};
}

std::optional<ModelEntry> openai_model_entry(json::Value const& entry, ModelProvider const& provider)
{
    auto id = entry["id"].as_string();
    if (!id)
        return std::nullopt;
    return model_entry(provider.id(), provider.locality(), std::string(*id));
}

json::Array openai_messages(ChatRequest const& request)
{
    using records::Role;
    json::Array messages;
    if (request.system)
        messages.push_back(json::Object {{"role", "system"}, {"content", *request.system}});
    for (auto const& message : request.messages) {
        switch (message.role) {
        case Role::system:
            messages.push_back(json::Object {{"role", "system"}, {"content", message.text()}});
            break;
        case Role::user:
            if (message.has_part(1)) {
                json::Array content;
                for (auto const& part : message.content)
                    if (auto value = openai_content_part(part))
                        content.push_back(std::move(*value));
                messages.push_back(json::Object {{"role", "user"}, {"content", std::move(content)}});
            } else {
                auto text = message.text();
                std::string documents;
                for (auto const& part : message.content) {
                    if (auto const* document = std::get_if<DocumentPart>(&part)) {
                        if (!documents.empty())
                            documents += "\n\n";
                        documents += document_text(document->title, document->data);
                    }
                }
                if (message.has_part(2))
                    text = fmt::format("{}\n\n{}", text, documents);
                messages.push_back(json::Object {{"role", "user"}, {"content", std::move(text)}});
            }
            break;
        case Role::assistant: {
            auto text = message.text();
            json::Object element {{"role", "assistant"}};
            element.insert_or_assign("content", text.empty() ? json::Value() : json::Value(text));
            json::Array calls;
            for (auto const& part : message.content)
                if (auto call = openai_tool_call_value(part))
                    calls.push_back(std::move(*call));
            if (!calls.empty())
                element.insert_or_assign("tool_calls", std::move(calls));
            messages.push_back(std::move(element));
            break;
        }
        case Role::tool: {
            json::Array pictures;
            for (auto const& part : message.content) {
                if (auto const* result = std::get_if<ToolResultPart>(&part))
                    messages.push_back(json::Object {
                        {"role", "tool"}, {"tool_call_id", result->id}, {"content", result->content}});
                else if (auto picture = openai_image_part(part))
                    pictures.push_back(std::move(*picture));
            }
            if (!pictures.empty()) {
                json::Array content {text_value("The picture from the tool call above.")};
                for (auto& picture : pictures)
                    content.push_back(std::move(picture));
                messages.push_back(json::Object {{"role", "user"}, {"content", std::move(content)}});
            }
            break;
        }
        }
    }
    return messages;
}

json::Value openai_request_body(ChatRequest const& request)
{
    json::Object body {{"model", request.model}, {"messages", openai_messages(request)}, {"stream", true},
        {"max_tokens", request.max_tokens}, {"stream_options", json::Object {{"include_usage", true}}}};
    if (request.temperature)
        body.insert_or_assign("temperature", json::Value(*request.temperature));
    if (!request.tools.empty())
        body.insert_or_assign("tools", openai_tools(request.tools));
    return body;
}

std::vector<std::string> text_only_parts(json::Array const& parts)
{
    std::vector<std::string> texts;
    texts.reserve(parts.size());
    for (auto const& part : parts) {
        if (part["type"].as_string() == "image_url")
            texts.emplace_back(PICTURE_LEFT_OUT);
        else
            texts.emplace_back(part["text"].as_string().value_or(""));
    }
    return texts;
}

json::Array content_parts_to_text(json::Array messages)
{
    for (auto& message : messages) {
        if (!message.is_object())
            continue;
        auto* content = message.object().find("content");
        if (!content || !content->is_array())
            continue;
        std::string joined;
        bool first = true;
        for (auto const& text : text_only_parts(content->array())) {
            if (!first)
                joined += '\n';
            first = false;
            joined += text;
        }
        *content = json::Value(joined);
    }
    return messages;
}

bool sends_pictures(json::Array const& messages)
{
    for (auto const& message : messages)
        if (auto const* content = message["content"].as_array())
            for (auto const& part : *content)
                if (part.is_object() && part["type"].as_string() == "image_url")
                    return true;
    return false;
}

} // namespace qlm::providers
