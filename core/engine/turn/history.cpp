/*
 * Turns stored chat rows into the message list of a model request and shortens such a list to fit
 * the context window. history_for_model walks the rows in order and relies on it, since a tool row
 * joins its call to the assistant message just before it. The new user message is built in the
 * same way as the stored ones, and trim_history changes a finished list in place.
 */
#include "core/engine/turn/history.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/turn/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace qlm::engine {

using chat::ChatMessage;
using chat::ContentPart;
using records::Role;

namespace {

// Results up to this size skip the check for binary content and are kept as they are, if the limit
// allows.
constexpr std::size_t SMALL_RESULT_BYTES = 200;

ChatMessage text_message(Role role, std::string text)
{
    ChatMessage message;
    message.role = role;
    message.content.emplace_back(chat::TextPart {std::move(text)});
    return message;
}

// Null when the data is absent or not an object, so callers need only one test.
json::Value const* member(std::optional<json::Value> const& data, std::string_view name)
{
    if (!data || !data->as_object())
        return nullptr;
    return data->find(name);
}

std::vector<std::string> attachment_names(std::optional<json::Value> const& data)
{
    std::vector<std::string> names;
    auto const* list = member(data, "attachments");
    if (!list)
        return names;
    // A list that does not decode counts as no attachments, so the message still goes out with its
    // text.
    auto infos = codec::from_value<std::vector<records::AttachmentInfo>>(*list);
    if (!infos)
        return names;
    for (auto& info : *infos)
        names.push_back(std::move(info.name));
    return names;
}

} // namespace

// The binary check comes first, so a long result that is not text is replaced rather than cut. The
// note comes on top of the limit: 10240 bytes of text with a limit of 4000 give at most 4000 bytes
// of it, then a note saying 10 KB.
std::string clip_tool_result(std::string_view text, std::size_t limit)
{
    if (text.size() > SMALL_RESULT_BYTES && attachments::looks_binary(text))
        return NOT_TEXT_RESULT;
    if (text.size() <= limit)
        return std::string(text);
    return fmt::format("{}\n\u2026[Cut here to fit the model's window: the full result was {} KB. Ask for a "
                       "smaller part if more is needed.]",
        first_bytes(text, limit), text.size() / 1024);
}

std::vector<ChatMessage> history_for_model(config::DataPaths const& paths, std::string_view chat_id,
    std::span<records::StoreMessage const> messages, bool supports_images, std::string_view answering_agent,
    std::string_view chat_agent, std::map<std::string, std::string> const& names)
{
    std::vector<ChatMessage> list;
    // Room for the person's new message too, which the turn adds at the end.
    list.reserve(messages.size() + 1);
    for (auto const& stored : messages) {
        if (stored.kind == "summary")
            continue;
        switch (stored.role) {
        case Role::system: break;
        case Role::assistant: {
            // A reply whose data names no agent counts as written by the chat's own agent.
            std::string agent(chat_agent);
            if (auto const* named = member(stored.data, "agent"); named && named->as_string())
                agent = std::string(*named->as_string());
            // Only the answering agent's replies keep the assistant role. Those of others become
            // user messages marked with their name, or with the slug when no name is known, so the
            // model does not take them for its own words.
            if (agent == answering_agent) {
                list.push_back(text_message(Role::assistant, stored.content));
                break;
            }
            auto found = names.find(agent);
            auto const& name = found != names.end() ? found->second : agent;
            list.push_back(text_message(Role::user, fmt::format("({} replied:)\n{}", name, stored.content)));
            break;
        }
        case Role::user: {
            auto message = text_message(Role::user, stored.content);
            auto attached = attachment_names(stored.data);
            if (!attached.empty())
                append_content_parts(message.content,
                    attachments::parts_for_model(paths.account_dir, chat_id, attached, supports_images));
            list.push_back(std::move(message));
            break;
        }
        case Role::tool: {
            if (!stored.data)
                break;
            auto event = records::tool_event_from_value(*stored.data);
            // A row that cannot be read as a tool event is dropped whole, so no call is left
            // without its result.
            if (!event)
                break;
            // The id is copied here because the result below needs the same one to match the call;
            // only there is it moved out.
            chat::ToolCallPart call {event->id, event->name, event->input};
            // After a tool result the last message has the tool role, so a further tool row starts
            // an assistant message of its own. A reply with two tool rows becomes assistant (text,
            // call), tool, assistant (call), tool.
            if (!list.empty() && list.back().role == Role::assistant)
                list.back().content.emplace_back(std::move(call));
            else {
                ChatMessage assistant;
                assistant.role = Role::assistant;
                assistant.content.emplace_back(std::move(call));
                list.push_back(std::move(assistant));
            }
            ChatMessage result;
            result.role = Role::tool;
            result.content.emplace_back(
                chat::ToolResultPart {std::move(event->id), std::move(event->output), event->is_error});
            list.push_back(std::move(result));
            break;
        }
        }
    }
    return list;
}

ChatMessage user_message_for_model(config::DataPaths const& paths, std::string_view chat_id,
    std::string_view text, std::vector<std::string> const& attachments, bool supports_images)
{
    auto message = text_message(Role::user, std::string(text));
    if (!attachments.empty())
        append_content_parts(message.content,
            attachments::parts_for_model(paths.account_dir, chat_id, attachments, supports_images));
    return message;
}

void trim_history(std::vector<ChatMessage>& history, std::uint64_t context_window)
{
    // A window of 3000 gives 1500, one of 1000 is raised to 1000 and one of 100000 is held at
    // 4000. Zero is handled apart, since the clamp would turn it into 1000.
    std::size_t limit
        = context_window == 0 ? 4000 : std::clamp<std::uint64_t>(context_window / 2, 1000, 4000);
    constexpr auto IMAGE = 1; // index of ImagePart in ContentPart
    // Searching from the end finds the newest user message with a picture. Its address stays valid
    // for the comparison below, because the loop changes only the parts inside messages and never
    // adds or removes a message.
    auto keep = std::find_if(history.rbegin(), history.rend(),
        [](ChatMessage const& m) { return m.role == Role::user && m.has_part(IMAGE); });
    ChatMessage const* kept = keep == history.rend() ? nullptr : &*keep;
    for (auto& message : history) {
        if (message.role == Role::user && &message != kept)
            std::erase_if(message.content, [](ContentPart const& p) { return p.index() == IMAGE; });
        if (message.role != Role::tool)
            continue;
        for (auto& part : message.content)
            if (auto* result = std::get_if<chat::ToolResultPart>(&part))
                result->content = clip_tool_result(result->content, limit);
    }
}

void append_content_parts(std::vector<ContentPart>& parts, std::vector<ContentPart> more)
{
    std::ranges::move(more, std::back_inserter(parts));
}

chat::ChatRequest clone_chat_request(chat::ChatRequest const& request)
{
    return request;
}

} // namespace qlm::engine
