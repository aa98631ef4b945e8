#include "core/json/json.hpp"
#include "core/json/json_writer.hpp"
#include "core/providers/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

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

// A message of the person's with documents and no pictures: its text, then the documents' texts.
std::string text_with_documents(ChatMessage const& message)
{
    std::string documents;
    for (auto const& part : message.content) {
        if (auto const* document = std::get_if<DocumentPart>(&part)) {
            if (!documents.empty())
                documents += "\n\n";
            documents += document_text(document->title, document->data);
        }
    }
    return fmt::format("{}\n\n{}", message.text(), documents);
}

// The writers below put out what the values above would be written as: members in the byte order
// of their keys, as a json::Object keeps them.
void write_text_part(json::CompactWriter& out, std::string_view text)
{
    out.begin_object();
    out.key("text");
    out.string(text);
    out.key("type");
    out.string("text");
    out.end_object();
}

void write_image_part(json::CompactWriter& out, ImagePart const& image)
{
    out.begin_object();
    out.key("image_url");
    out.begin_object();
    out.key("url");
    out.string(fmt::format("data:{};base64,{}", image.media_type, image.data));
    out.end_object();
    out.key("type");
    out.string("image_url");
    out.end_object();
}

void write_role_message(json::CompactWriter& out, std::string_view role, std::string_view content)
{
    out.element();
    out.begin_object();
    out.key("content");
    out.string(content);
    out.key("role");
    out.string(role);
    out.end_object();
}

void write_user_message(json::CompactWriter& out, ChatMessage const& message)
{
    if (message.has_part(1)) {
        out.element();
        out.begin_object();
        out.key("content");
        out.begin_array();
        for (auto const& part : message.content) {
            if (auto const* text = std::get_if<TextPart>(&part)) {
                out.element();
                write_text_part(out, text->text);
            } else if (auto const* image = std::get_if<ImagePart>(&part)) {
                out.element();
                write_image_part(out, *image);
            } else if (auto const* document = std::get_if<DocumentPart>(&part)) {
                out.element();
                write_text_part(out, document_text(document->title, document->data));
            }
        }
        out.end_array();
        out.key("role");
        out.string("user");
        out.end_object();
        return;
    }
    if (!message.has_part(2)) {
        // One text part, the usual case, is written without a copy.
        if (message.content.size() == 1)
            if (auto const* text = std::get_if<TextPart>(&message.content.front())) {
                write_role_message(out, "user", text->text);
                return;
            }
        write_role_message(out, "user", message.text());
        return;
    }
    write_role_message(out, "user", text_with_documents(message));
}

void write_assistant_message(json::CompactWriter& out, ChatMessage const& message)
{
    out.element();
    out.begin_object();
    out.key("content");
    if (auto const text = message.text(); text.empty())
        out.null();
    else
        out.string(text);
    out.key("role");
    out.string("assistant");
    bool calls = false;
    for (auto const& part : message.content) {
        auto const* call = std::get_if<ToolCallPart>(&part);
        if (!call)
            continue;
        if (!std::exchange(calls, true)) {
            out.key("tool_calls");
            out.begin_array();
        }
        out.element();
        out.begin_object();
        out.key("function");
        out.begin_object();
        out.key("arguments");
        out.string(json::to_string(call->input));
        out.key("name");
        out.string(call->name);
        out.end_object();
        out.key("id");
        out.string(call->id);
        out.key("type");
        out.string("function");
        out.end_object();
    }
    if (calls)
        out.end_array();
    out.end_object();
}

void write_tool_message(json::CompactWriter& out, ChatMessage const& message)
{
    bool pictures = false;
    for (auto const& part : message.content) {
        if (auto const* result = std::get_if<ToolResultPart>(&part)) {
            out.element();
            out.begin_object();
            out.key("content");
            out.string(result->content);
            out.key("role");
            out.string("tool");
            out.key("tool_call_id");
            out.string(result->id);
            out.end_object();
        } else if (std::holds_alternative<ImagePart>(part))
            pictures = true;
    }
    if (!pictures)
        return;
    // The pictures follow the results, in a message of the person's.
    out.element();
    out.begin_object();
    out.key("content");
    out.begin_array();
    out.element();
    write_text_part(out, "The picture from the tool call above.");
    for (auto const& part : message.content)
        if (auto const* image = std::get_if<ImagePart>(&part)) {
            out.element();
            write_image_part(out, *image);
        }
    out.end_array();
    out.key("role");
    out.string("user");
    out.end_object();
}

void write_messages(json::CompactWriter& out, ChatRequest const& request)
{
    using records::Role;
    out.begin_array();
    if (request.system)
        write_role_message(out, "system", *request.system);
    for (auto const& message : request.messages) {
        switch (message.role) {
        case Role::system: write_role_message(out, "system", message.text()); break;
        case Role::user: write_user_message(out, message); break;
        case Role::assistant: write_assistant_message(out, message); break;
        case Role::tool: write_tool_message(out, message); break;
        }
    }
    out.end_array();
}

void write_tools(json::CompactWriter& out, std::vector<ToolDef> const& tools)
{
    out.begin_array();
    for (auto const& tool : tools) {
        out.element();
        out.begin_object();
        out.key("function");
        out.begin_object();
        out.key("description");
        out.string(tool.description);
        out.key("name");
        out.string(tool.name);
        out.key("parameters");
        out.value(tool.input_schema);
        out.end_object();
        out.key("type");
        out.string("function");
        out.end_object();
    }
    out.end_array();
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
                messages.push_back(json::Object {{"role", "user"},
                    {"content", message.has_part(2) ? text_with_documents(message) : message.text()}});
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

std::string openai_request_text(ChatRequest const& request)
{
    std::string text;
    json::CompactWriter out(text);
    out.begin_object();
    out.key("max_tokens");
    out.u64(request.max_tokens);
    out.key("messages");
    write_messages(out, request);
    out.key("model");
    out.string(request.model);
    out.key("stream");
    out.boolean(true);
    out.key("stream_options");
    out.begin_object();
    out.key("include_usage");
    out.boolean(true);
    out.end_object();
    if (request.temperature) {
        out.key("temperature");
        out.value(json::Value(*request.temperature));
    }
    if (!request.tools.empty()) {
        out.key("tools");
        write_tools(out, request.tools);
    }
    out.end_object();
    return text;
}

bool sends_pictures(ChatRequest const& request)
{
    return std::ranges::any_of(request.messages, [](ChatMessage const& message) {
        return (message.role == records::Role::user || message.role == records::Role::tool)
            && message.has_part(1);
    });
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
