/*
 * Builds the JSON body of a Messages request from a ChatRequest. Each message becomes a list of
 * content blocks, through one function for the assistant and another for the remaining roles, and
 * anthropic_request_body joins them with the model, the token limit, the system text and the
 * tools. The functions keep no state and report no errors: content that has no place in the
 * request is left out.
 */
#include "core/base/text.hpp"
#include "core/providers/anthropic.hpp"

namespace qlm::providers {

namespace {

// The data goes out as it stands, so the part must already hold base64.
json::Value base64_source(std::string const& media_type, std::string const& data)
{
    return json::Object {{"type", "base64"}, {"media_type", media_type}, {"data", data}};
}

// The service refuses text blocks without any text in them.
bool is_blank(std::string_view text)
{
    return text::trim(text).empty();
}

} // namespace

// Blocks keep the order of the parts. The result can be empty, for instance when the only part is
// blank text, and the caller has to check for that.
std::vector<json::Value> anthropic_content_blocks(std::vector<ContentPart> const& parts)
{
    std::vector<json::Value> blocks;
    blocks.reserve(parts.size());
    for (auto const& part : parts) {
        if (auto const* text = std::get_if<TextPart>(&part)) {
            if (!is_blank(text->text))
                blocks.push_back(json::Object {{"type", "text"}, {"text", text->text}});
        } else if (auto const* image = std::get_if<ImagePart>(&part)) {
            blocks.push_back(
                json::Object {{"type", "image"}, {"source", base64_source(image->media_type, image->data)}});
        } else if (auto const* document = std::get_if<DocumentPart>(&part)) {
            blocks.push_back(json::Object {{"type", "document"},
                {"source", base64_source(document->media_type, document->data)}, {"title", document->title}});
        } else if (auto const* result = std::get_if<ToolResultPart>(&part)) {
            blocks.push_back(json::Object {{"type", "tool_result"}, {"tool_use_id", result->id},
                {"content", result->content}, {"is_error", result->is_error}});
        }
        // A tool call inside a user or tool message would be an empty text block: left out.
    }
    return blocks;
}

// Only text and tool calls are carried over; pictures, documents and tool results in an assistant
// message are left out.
std::vector<json::Value> anthropic_assistant_blocks(std::vector<ContentPart> const& parts)
{
    std::vector<json::Value> blocks;
    for (auto const& part : parts) {
        if (auto const* text = std::get_if<TextPart>(&part)) {
            if (!is_blank(text->text))
                blocks.push_back(json::Object {{"type", "text"}, {"text", text->text}});
        } else if (auto const* call = std::get_if<ToolCallPart>(&part)) {
            blocks.push_back(json::Object {
                {"type", "tool_use"}, {"id", call->id}, {"name", call->name}, {"input", call->input}});
        }
    }
    return blocks;
}

json::Array anthropic_tools(std::vector<ToolDef> const& tools)
{
    json::Array out;
    out.reserve(tools.size());
    for (auto const& tool : tools)
        out.push_back(json::Object {
            {"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
    return out;
}

// Digits are read in whole runs, and a run longer than two is skipped, which keeps dates out:
// "claude-3-5-sonnet-20241022" gives 3 and 5. A very long run wraps around in the unsigned value,
// but that value is not kept.
std::vector<unsigned> model_version_numbers(std::string_view model)
{
    std::vector<unsigned> numbers;
    std::size_t i = 0;
    while (i < model.size()) {
        if (model[i] < '0' || model[i] > '9') {
            ++i;
            continue;
        }
        std::size_t const start = i;
        unsigned value = 0;
        while (i < model.size() && model[i] >= '0' && model[i] <= '9')
            value = value * 10 + static_cast<unsigned>(model[i++] - '0');
        if (i - start <= 2)
            numbers.push_back(value);
    }
    return numbers;
}

// Compares the first two numbers as a version with 4.7: 3 and 5 give true, 4 and 6 give true, 4
// and 7 give false. A single number gives true only below 4. A name without a short number gives
// false, so its temperature is not sent.
bool anthropic_takes_temperature(std::string_view model)
{
    auto numbers = model_version_numbers(model);
    if (numbers.size() >= 2)
        return numbers[0] < 4 || (numbers[0] == 4 && numbers[1] < 7);
    if (numbers.size() == 1)
        return numbers[0] < 4;
    return false;
}

json::Value anthropic_request_body(ChatRequest const& request)
{
    json::Array messages;
    for (auto const& message : request.messages) {
        // System messages in the list are skipped; the system text is taken from request.system
        // alone.
        if (message.role == records::Role::system)
            continue;
        bool const assistant = message.role == records::Role::assistant;
        auto blocks = assistant ? anthropic_assistant_blocks(message.content)
                                : anthropic_content_blocks(message.content);
        // Skipped before the roles are compared, so the messages around a blank one can join: user
        // "a", a blank assistant message and user "b" become one user message with two blocks.
        if (blocks.empty())
            continue;
        std::string_view const role = assistant ? "assistant" : "user";
        // Neighbours with the same role are merged, and tool messages count as "user". An
        // assistant message with two calls, two tool messages of one result each and a user text
        // thus become two messages, the second with three blocks. The service expects the results
        // of one turn together in the next user message.
        if (!messages.empty() && messages.back()["role"].as_string() == role) {
            auto& content = messages.back().object()["content"].array();
            for (auto& block : blocks)
                content.push_back(std::move(block));
            continue;
        }
        json::Array content;
        content.reserve(blocks.size());
        for (auto& block : blocks)
            content.push_back(std::move(block));
        messages.push_back(json::Object {{"role", role}, {"content", std::move(content)}});
    }

    json::Object body {{"model", request.model}, {"max_tokens", request.max_tokens},
        {"messages", std::move(messages)}, {"stream", true}};
    if (request.system)
        body.insert_or_assign("system", *request.system);
    // A temperature the model does not take is dropped without an error.
    if (request.temperature && anthropic_takes_temperature(request.model))
        body.insert_or_assign("temperature", json::Value(*request.temperature));
    if (!request.tools.empty())
        body.insert_or_assign("tools", anthropic_tools(request.tools));
    return body;
}

} // namespace qlm::providers
