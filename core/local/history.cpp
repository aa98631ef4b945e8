/*
 * Rewrites a conversation for chat templates that accept only plain, alternating turns, and finds
 * out whether a template handles tools. Flattening turns tool calls and results into text and
 * merges neighbouring messages of one role; folding then moves the leading system text into the
 * request's system prompt, and dropping the tools builds on that. The template text comes from a
 * given file if it reads, or else from the model's header. Phrase checks on an error text tell
 * whether the template was the cause.
 */
#include "core/local/provider.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/local/models.hpp"
#include "core/local/phrases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace qlm::local {

namespace {

using providers::ChatMessage;
using providers::ContentPart;
using providers::TextPart;
using records::Role;

// Arguments and results are cut to these lengths when they become text, so old tool use takes up
// less of the context.
constexpr std::size_t TOOL_INPUT_CHARS = 300;
constexpr std::size_t TOOL_RESULT_CHARS = 1500;
constexpr char UNKNOWN_TOOL[] = "the tool";
constexpr char OPENING_LINE[] = "(Earlier in this conversation:)";

constexpr std::array<std::string_view, 4> TEMPLATE_ERROR_PHRASES {
    "jinja", "roles must alternate", "parser for this template", "chat template"};

// Adds `more` to a system prompt after a blank line, or makes it the prompt when there is none.
void append_to_system(std::optional<std::string>& system, std::string_view more)
{
    if (!system || system->empty())
        system = std::string(more);
    else
        *system = fmt::format("{}\n\n{}", *system, more);
}

// Each run of neighbouring text parts becomes one, its non-empty texts a blank line apart.
std::vector<ContentPart> join_text_runs(std::vector<ContentPart> parts)
{
    std::vector<ContentPart> joined;
    for (auto& part : parts) {
        auto* text = std::get_if<TextPart>(&part);
        auto* previous = joined.empty() ? nullptr : std::get_if<TextPart>(&joined.back());
        if (!text || !previous) {
            joined.push_back(std::move(part));
        } else if (previous->text.empty()) {
            previous->text = std::move(text->text);
        } else if (!text->text.empty()) {
            previous->text += "\n\n";
            previous->text += text->text;
        }
    }
    return joined;
}

} // namespace

std::vector<ChatMessage> flatten_messages(std::vector<ChatMessage> messages)
{
    // Maps the id of each call to its tool name, because a result carries just the id. It spans
    // all messages, since a result usually comes in a later message than its call.
    std::map<std::string, std::string, std::less<>> names;
    std::vector<ChatMessage> out;
    for (auto& message : messages) {
        // A system message keeps its role only while all messages kept before it are system ones;
        // later it becomes a user turn. Tool messages become user turns too.
        auto role = message.role;
        if (role == Role::tool)
            role = Role::user;
        else if (role == Role::system
            && !std::ranges::all_of(out, [](auto const& kept) { return kept.role == Role::system; }))
            role = Role::user;
        std::vector<ContentPart> parts;
        for (auto& part : message.content) {
            if (auto* call = std::get_if<providers::ToolCallPart>(&part)) {
                auto const input = json::to_string(call->input);
                parts.emplace_back(TextPart {fmt::format(
                    "[Used the tool {} with {}]", call->name, text::first_chars(input, TOOL_INPUT_CHARS))});
                // If an id is used again, the later call names the results that follow it.
                names.insert_or_assign(call->id, call->name);
            } else if (auto* result = std::get_if<providers::ToolResultPart>(&part)) {
                // A result whose call has not been seen reads "[the tool answered: ...]".
                auto found = names.find(result->id);
                parts.emplace_back(TextPart {fmt::format("[{} {}: {}]",
                    found != names.end() ? std::string_view(found->second) : std::string_view(UNKNOWN_TOOL),
                    result->is_error ? "failed" : "answered",
                    text::first_chars(result->content, TOOL_RESULT_CHARS))});
            } else {
                parts.push_back(std::move(part));
            }
        }
        // A message without parts is dropped before the merge, so user, empty assistant, user
        // becomes a single user turn.
        if (parts.empty())
            continue;
        // Merging keeps two neighbours from sharing a role. A user message after a tool result
        // joins it in one turn.
        if (!out.empty() && out.back().role == role)
            std::ranges::move(parts, std::back_inserter(out.back().content));
        else
            out.push_back(ChatMessage {.content = std::move(parts), .role = role});
    }
    // This has to wait until the merge is done, so that texts from different messages are joined
    // as well. Other parts stay where they are and separate the runs.
    for (auto& message : out)
        message.content = join_text_runs(std::move(message.content));
    // The first turn after the system text must not be the assistant's, so a short user line is
    // put before it.
    auto first = std::ranges::find_if(out, [](auto const& message) { return message.role != Role::system; });
    if (first != out.end() && first->role == Role::assistant)
        out.insert(first, ChatMessage {.content = {TextPart {OPENING_LINE}}, .role = Role::user});
    return out;
}

void fold_history(providers::ChatRequest& request)
{
    auto messages = flatten_messages(std::exchange(request.messages, {}));
    // Flattening has gathered the system messages at the front, so counting up to the first other
    // role finds all of them.
    auto const leading = static_cast<std::size_t>(std::ranges::find_if(messages, [](auto const& message) {
        return message.role != Role::system;
    }) - messages.begin());
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < leading; ++i) {
        if (auto text = messages[i].text(); !text.empty())
            texts.push_back(std::move(text));
    }
    // The texts were taken out above; leaving the messages in place as well would give the model
    // the same instructions twice.
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(leading));
    request.messages = std::move(messages);
    if (!texts.empty())
        append_to_system(request.system, fmt::format("{}", fmt::join(texts, "\n\n")));
}

void drop_tools(providers::ChatRequest& request)
{
    // This is noted before the list is cleared, because the notice goes only to requests that did
    // offer tools.
    bool const had = !request.tools.empty();
    // The calls in the history become text here, so none is left that refers to a tool no longer
    // offered. The notice then lands after any system text moved by the folding.
    fold_history(request);
    request.tools.clear();
    if (had)
        append_to_system(request.system, NO_TOOLS_NOTICE);
}

bool is_template_error(std::string_view text)
{
    return contains_any(text::to_lower(text), TEMPLATE_ERROR_PHRASES);
}

std::string chat_template_text(
    std::optional<records::GgufMeta> const& header, std::optional<std::filesystem::path> const& chat_template)
{
    // A file that cannot be read is no error; the header's template is used, or an empty text
    // without a header.
    if (chat_template) {
        if (auto text = fs::read_file(*chat_template))
            return std::move(*text);
    }
    return header ? header->chat_template : std::string();
}

std::string chat_template_text(LocalState const& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template)
{
    // The model's own header is read only when the given file does not read.
    if (chat_template) {
        if (auto text = fs::read_file(*chat_template))
            return std::move(*text);
    }
    // The nullopt keeps the other overload from trying the same file a second time.
    return chat_template_text(model_header(state, file), std::nullopt);
}

bool template_mentions_tool(std::string_view chat_template)
{
    // An empty template counts as yes: nothing is known about it, so tools are not ruled out. The
    // search is case-sensitive and also matches longer words such as "tool_calls".
    return chat_template.empty() || chat_template.find("tool") != std::string_view::npos;
}

bool template_supports_tools(LocalState const& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template)
{
    return template_mentions_tool(chat_template_text(state, file, chat_template));
}

std::string context_size_message(std::string_view display_name, std::uint32_t ctx)
{
    return fmt::format("This chat is now longer than {} can read at once ({} tokens). Start a new chat, or "
                       "pick a model with a bigger window in the menu at the top.",
        display_name, ctx);
}

} // namespace qlm::local
