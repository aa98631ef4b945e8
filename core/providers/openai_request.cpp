/*
 * Writes the JSON body of a chat request straight into a string, without building a value tree
 * first. openai_request_text writes the outer members, write_messages picks a writer by role, and
 * each tool definition comes from a store of finished texts shared by the whole process. The
 * Pictures argument travels down to the user and tool writers, which either send images or put a
 * line of text in their place. Attached documents become text through a reader that
 * set_document_text installs, kept under a mutex of its own.
 */
#include "core/json/json.hpp"
#include "core/json/json_writer.hpp"
#include "core/providers/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qlm::providers {

namespace {

constexpr char PICTURE_LEFT_OUT[]
    = "(A picture was here; this model cannot see pictures, so it was left out.)";

struct DocumentReader {
    // Guards reader against being replaced while document_text copies it.
    std::mutex mutex;
    DocumentText reader;
};

DocumentReader& document_reader()
{
    static DocumentReader reader;
    return reader;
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
    // A message "Hi" with documents reading A and B gives "Hi", "A" and "B" with an empty line
    // between each.
    return fmt::format("{}\n\n{}", message.text(), documents);
}

// The writers below put members in the byte order of their keys, as a json::Object keeps them, so
// that a body reads the same whichever way it was made.
void write_text_part(json::CompactWriter& out, std::string_view text)
{
    // Writes the object alone: the caller must have called element() for its place in the array.
    // write_role_message, by contrast, does that itself.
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
    // The data goes in as it stands, so it must already be base64: image/png with QUJD gives
    // data:image/png;base64,QUJD.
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

// The texts of a content list joined by lines, each picture as a line saying it was left out: what a
// model that refused pictures is sent instead of the list.
std::string parts_as_texts(ChatMessage const& message)
{
    std::string joined;
    bool first = true;
    for (auto const& part : message.content) {
        // Owns the document's text while the view below points into it, so it has to live until
        // the piece is appended.
        std::string document;
        std::string_view text;
        if (auto const* piece = std::get_if<TextPart>(&part))
            text = piece->text;
        else if (std::holds_alternative<ImagePart>(part))
            text = PICTURE_LEFT_OUT;
        else if (auto const* attached = std::get_if<DocumentPart>(&part))
            text = document = document_text(attached->title, attached->data);
        else
            continue;
        // A flag and not joined.empty() decides on the line break, because the first piece may be
        // empty and still counts as a line. "Look" and a picture give "Look", a line break and the
        // sentence about the picture.
        if (!std::exchange(first, false))
            joined += '\n';
        joined += text;
    }
    return joined;
}

void write_user_message(json::CompactWriter& out, ChatMessage const& message, Pictures pictures)
{
    // The content takes one of two forms. With a picture it is a list of parts in their original
    // order, unless the pictures go as texts; otherwise it is a single string. sends_pictures uses
    // this same test, and the two must agree, or chat would resend a request that had no pictures
    // or miss one that did.
    if (message.has_part(1)) {
        if (pictures == Pictures::as_texts) {
            write_role_message(out, "user", parts_as_texts(message));
            return;
        }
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
                // Even inside a list a document goes as a text part.
                write_text_part(out, document_text(document->title, document->data));
            }
        }
        out.end_array();
        out.key("role");
        out.string("user");
        out.end_object();
        return;
    }
    // Neither pictures nor documents.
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
    // A message with only tool calls has null as its content, not an empty string.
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
        // The array is opened at the first call and closed below only if it was opened, so a
        // message without calls has no tool_calls member at all.
        if (!std::exchange(calls, true)) {
            out.key("tool_calls");
            out.begin_array();
        }
        out.element();
        out.begin_object();
        out.key("function");
        out.begin_object();
        out.key("arguments");
        // The arguments are a string holding JSON, not a nested object: an input of {"p":1} is
        // written as "{\"p\":1}".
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

// One stored message can become several: a tool message for each result, tied to its call by
// tool_call_id, then at most one user message with all the pictures. The first pass writes the
// results and only notes that there are pictures, so that no picture comes between two results.
void write_tool_message(json::CompactWriter& out, ChatMessage const& message, Pictures as)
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
    constexpr std::string_view LEAD = "The picture from the tool call above.";
    if (as == Pictures::as_texts) {
        std::string joined(LEAD);
        // One line for each picture, so the model still learns how many there were.
        for (auto const& part : message.content)
            if (std::holds_alternative<ImagePart>(part))
                (joined += '\n') += PICTURE_LEFT_OUT;
        write_role_message(out, "user", joined);
        return;
    }
    out.element();
    out.begin_object();
    out.key("content");
    out.begin_array();
    out.element();
    write_text_part(out, LEAD);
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

void write_messages(json::CompactWriter& out, ChatRequest const& request, Pictures pictures)
{
    using records::Role;
    out.begin_array();
    // The request's own system text comes first, ahead of any system message in the list.
    if (request.system)
        write_role_message(out, "system", *request.system);
    for (auto const& message : request.messages) {
        switch (message.role) {
        case Role::system: write_role_message(out, "system", message.text()); break;
        case Role::user: write_user_message(out, message, pictures); break;
        case Role::assistant: write_assistant_message(out, message); break;
        case Role::tool: write_tool_message(out, message, pictures); break;
        }
    }
    out.end_array();
}

void write_tool(json::CompactWriter& out, ToolDef const& tool)
{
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

// Whether a schema holds a float zero: values equal as JSON values are written the same, except a
// zero and a negative zero.
bool holds_float_zero(json::Value const& value)
{
    // Negative zero compares equal to zero, so this finds both. Without it, a text kept for 0.0
    // would be reused for an equal schema holding -0.0, and the body would differ from one written
    // afresh.
    if (value.is_f64())
        return value.f64() == 0;
    if (auto const* array = value.as_array())
        return std::ranges::any_of(*array, holds_float_zero);
    if (auto const* object = value.as_object())
        return std::ranges::any_of(
            *object, [](auto const& member) { return holds_float_zero(member.value); });
    return false;
}

// Each tool's text is kept by name with the definition it was written from: a send offers mostly
// the tools of the last, and their schemas are most of a first request. A kept text is used only
// for a definition equal to its own, so the body is the same as written afresh.
class ToolTexts {
public:
    // The lock is held for the lookup and again for the store, but not while the text is written,
    // so a long schema does not hold up other threads. Two threads may then write the same tool at
    // once; both bodies are right and the later text is the one kept.
    void append(json::CompactWriter& out, ToolDef const& tool)
    {
        {
            std::lock_guard lock(m_mutex);
            // The name only finds the entry. A changed description or schema under the same name
            // misses, and its new text replaces the old one below.
            if (auto kept = m_kept.find(tool.name); kept != m_kept.end()
                && kept->second.description == tool.description && kept->second.schema == tool.input_schema) {
                // Goes into the buffer past the writer, which is why write_tools calls element()
                // first to settle the separator.
                out.out() += kept->second.text;
                return;
            }
        }
        // Written by a writer of its own, so that the text holds just the tool and fits any later
        // request.
        std::string text;
        json::CompactWriter writer(text);
        write_tool(writer, tool);
        // Must come before the text is moved into the store.
        out.out() += text;
        m_written.fetch_add(1, std::memory_order_relaxed);
        // Such a tool is already in the body; it is just not kept, and is written again for every
        // request.
        if (holds_float_zero(tool.input_schema))
            return;
        std::lock_guard lock(m_mutex);
        // Replacing a known name does not add an entry, so only a new name can empty the store:
        // with 1024 kept, the next new tool clears them all and is then the only one.
        if (m_kept.size() >= MAX_KEPT && !m_kept.contains(tool.name))
            m_kept.clear();
        m_kept.insert_or_assign(tool.name, Kept {tool.description, tool.input_schema, std::move(text)});
    }

    std::uint64_t written() const { return m_written.load(std::memory_order_relaxed); }

private:
    // Far more than an agent offers; past it the kept texts start again.
    static constexpr std::size_t MAX_KEPT = 1024;

    // The description and schema are copies, kept to be compared with the next definition of that
    // name.
    struct Kept {
        std::string description;
        json::Value schema;
        std::string text;
    };
    struct NameHash {
        using is_transparent = void;
        // Together with equal_to<> this allows lookup by a string view without building a string;
        // a string and its view hash alike.
        std::size_t operator()(std::string_view name) const noexcept
        {
            return std::hash<std::string_view> {}(name);
        }
    };

    // Guards m_kept alone; m_written is atomic and is read without the lock.
    std::mutex m_mutex;
    std::unordered_map<std::string, Kept, NameHash, std::equal_to<>> m_kept;
    std::atomic<std::uint64_t> m_written {0};
};

// Never destroyed: turns on their own threads may still write requests while the process exits.
ToolTexts& tool_texts()
{
    static auto* texts = new ToolTexts();
    return *texts;
}

void write_tools(json::CompactWriter& out, std::vector<ToolDef> const& tools)
{
    out.begin_array();
    for (auto const& tool : tools) {
        out.element();
        tool_texts().append(out, tool);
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
    // The reader is copied under the lock and called outside it. Slow reading then blocks nobody,
    // the copy stays valid if another reader is installed meanwhile, and a reader may itself call
    // set_document_text without a deadlock.
    DocumentText reader;
    {
        auto& holder = document_reader();
        std::lock_guard lock(holder.mutex);
        reader = holder.reader;
    }
    // An empty function, the state before any reader is installed, falls through to the fixed
    // sentence.
    if (reader)
        return reader(title, data);
    return fmt::format("[Attached PDF: {}. No text could be extracted on this machine.]", title);
}

std::optional<ModelEntry> openai_model_entry(json::Value const& entry, ModelProvider const& provider)
{
    auto id = entry["id"].as_string();
    // fetch_models leaves out entries that give none here.
    if (!id)
        return std::nullopt;
    return model_entry(provider.id(), provider.locality(), std::string(*id));
}

// Members stand in byte order, from max_tokens to tools, and a new one has to be put in at its
// place.
std::string openai_request_text(ChatRequest const& request, Pictures pictures)
{
    std::string text;
    json::CompactWriter out(text);
    out.begin_object();
    out.key("max_tokens");
    out.u64(request.max_tokens);
    out.key("messages");
    write_messages(out, request, pictures);
    out.key("model");
    out.string(request.model);
    out.key("stream");
    // The body always asks for a stream, since chat reads every good answer as server-sent events.
    out.boolean(true);
    out.key("stream_options");
    out.begin_object();
    // Asks for the token counts that decode_openai_chunk picks up from the "usage" member.
    out.key("include_usage");
    out.boolean(true);
    out.end_object();
    // Left out when unset, which leaves the choice to the service; an empty tool list is left out
    // likewise.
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

std::uint64_t tool_texts_written()
{
    return tool_texts().written();
}

bool sends_pictures(ChatRequest const& request)
{
    // Only the user and tool writers send images. A picture in a system or assistant message never
    // reaches the body, so it must not count, or chat would blame it for a 400.
    return std::ranges::any_of(request.messages, [](ChatMessage const& message) {
        return (message.role == records::Role::user || message.role == records::Role::tool)
            && message.has_part(1);
    });
}

} // namespace qlm::providers
