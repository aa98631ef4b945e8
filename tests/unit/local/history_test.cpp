/*
 * Checks how a chat is rewritten for models whose templates accept only plain alternating turns.
 * flatten_messages turns tool calls and results into text and merges neighbours of one role;
 * fold_history does the same to a request and moves the opening system texts into its system
 * prompt; drop_tools also removes the tools and leaves a notice. Most checks compare the
 * one-line-per-message text that shape() makes. The last test covers the error texts and fixed
 * messages that go with this.
 */
#include "core/local/provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::local {
namespace {

using providers::ChatMessage;
using providers::ChatRequest;
using providers::ContentPart;
using providers::ImagePart;
using providers::TextPart;
using providers::ToolCallPart;
using providers::ToolResultPart;
using records::Role;

// Takes the parts by value and moves them on, so a caller can pass a temporary list without a
// second copy.
ChatMessage message(Role role, std::vector<ContentPart> parts)
{
    return ChatMessage {.content = std::move(parts), .role = role};
}

// Without a system argument the request has no system prompt at all, which the tests keep apart
// from one that has text.
ChatRequest request_of(std::vector<ChatMessage> messages, std::optional<std::string> system = std::nullopt)
{
    ChatRequest request;
    request.messages = std::move(messages);
    request.system = std::move(system);
    return request;
}

ChatMessage says(Role role, std::string text)
{
    return message(role, {TextPart {std::move(text)}});
}

// One line per message: the role, then each part ("text" in quotes, or the part's kind).
std::string shape(std::vector<ChatMessage> const& messages)
{
    std::string out;
    for (auto const& m : messages) {
        out += std::string(records::role_text(m.role)) + ":";
        for (auto const& part : m.content) {
            // Anything that is neither text nor a picture prints as "other", so a tool part left
            // over after flattening shows up in the comparison.
            if (auto const* text = std::get_if<TextPart>(&part))
                out += " \"" + text->text + "\"";
            else
                out += std::holds_alternative<ImagePart>(part) ? " image" : " other";
        }
        out += "\n";
    }
    return out;
}

// Five messages become four, then three. The tool's answer turns into a user's text and merges
// with "thanks"; the system message then moves into request.system. The name read_file in the
// answer is found through the shared call id t1.
TEST(History, TheWorkedExampleFlattensAndFoldsIntoThreeTurns)
{
    std::vector<ChatMessage> const messages {says(Role::system, "A"), says(Role::user, "hi"),
        message(Role::assistant, {TextPart {"ok"}, ToolCallPart {"t1", "read_file", json::Object {}}}),
        message(Role::tool, {ToolResultPart {"t1", "done", false}}), says(Role::user, "thanks")};
    EXPECT_EQ(shape(flatten_messages(messages)),
        "system: \"A\"\nuser: \"hi\"\nassistant: \"ok\n\n[Used the tool read_file with {}]\"\n"
        "user: \"[read_file answered: done]\n\nthanks\"\n");

    auto request = request_of(messages);
    fold_history(request);
    EXPECT_EQ(request.system, "A");
    EXPECT_EQ(shape(request.messages),
        "user: \"hi\"\nassistant: \"ok\n\n[Used the tool read_file with {}]\"\n"
        "user: \"[read_file answered: done]\n\nthanks\"\n");
    // Folding a second time must change nothing; the copy leaves the first result in place for the
    // comparison.
    auto again = request;
    fold_history(again);
    EXPECT_EQ(shape(again.messages), shape(request.messages));
    EXPECT_EQ(again.system, request.system);
}

TEST(History, FlatteningCases)
{
    std::string const long_input(400, 'x');
    // The cut falls at 1500 characters, which is 1501 bytes here. A cut by bytes would split the
    // two-byte letter and leave broken UTF-8.
    std::string const long_result = std::string(1499, 'r') + "\u00e9tail";
    struct Case {
        char const* name;
        std::vector<ChatMessage> messages;
        // A null pointer marks the row that is too long to write out; the loop passes over it and
        // it is checked by itself below.
        char const* flattened;
    };
    std::vector<Case> const cases {
        {"a result whose call was never seen",
            {says(Role::user, "q"), message(Role::tool, {ToolResultPart {"zz", "boom", true}})},
            "user: \"q\n\n[the tool failed: boom]\"\n"},
        {"neighbouring roles merge with a blank line",
            {says(Role::user, "a"), says(Role::user, "b"), says(Role::assistant, "c"), says(Role::assistant, "d")},
            "user: \"a\n\nb\"\nassistant: \"c\n\nd\"\n"},
        {"an opening line before an assistant's first turn",
            {says(Role::system, "S"), says(Role::assistant, "hello")},
            "system: \"S\"\nuser: \"(Earlier in this conversation:)\"\nassistant: \"hello\"\n"},
        {"a later system message becomes the user's and stays in place",
            {says(Role::user, "a"), says(Role::assistant, "b"), says(Role::system, "late")},
            "user: \"a\"\nassistant: \"b\"\nuser: \"late\"\n"},
        {"empty texts are not joined and pictures keep their place",
            {message(Role::user, {TextPart {""}, TextPart {"x"}, TextPart {""}, ImagePart {}, TextPart {"y"}})},
            "user: \"x\" image \"y\"\n"},
        {"a message without parts gives nothing", {says(Role::user, "a"), message(Role::assistant, {})},
            "user: \"a\"\n"},
        {"tool input cut at 300 characters",
            {says(Role::user, "q"),
                message(Role::assistant, {ToolCallPart {"t", "w", json::Object {{"k", long_input}}}})},
            nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flattened) {
            EXPECT_EQ(shape(flatten_messages(c.messages)), c.flattened);
        }
    }
    // Relies on the long tool input being the last row, so new rows belong before it.
    auto cut = flatten_messages(cases.back().messages);
    // The closing quote and brace are left off because they lie beyond the cut: 6 characters of
    // JSON come first, then 294 of the 400 x's fit.
    auto const input = R"({"k":")" + long_input;
    EXPECT_EQ(std::get<TextPart>(cut.back().content[0]).text, "[Used the tool w with " + input.substr(0, 300) + "]");

    // No call with the id "t" came before this result, so the text says "the tool" instead of a
    // name.
    auto results = flatten_messages({says(Role::user, "q"), message(Role::tool, {ToolResultPart {"t", long_result}})});
    // The 1500th character is the two-byte "é", kept whole.
    EXPECT_EQ(std::get<TextPart>(results.back().content[0]).text,
        "q\n\n[the tool answered: " + std::string(1499, 'r') + "\u00e9]");
}

// The order is fixed: the request's own prompt, the system messages in turn, then the notice, with
// a blank line between them.
TEST(History, FoldingAndDroppingToolsPutTextsIntoTheSystemPrompt)
{
    auto request = request_of(
        {says(Role::system, "one"), says(Role::system, ""), says(Role::system, "two"), says(Role::user, "hi")}, "own");
    // The notice depends on this tool. The request further down has none, and its system prompt
    // stays unset.
    request.tools.push_back(providers::ToolDef {"t", "d", json::Object {}});
    drop_tools(request);
    EXPECT_EQ(request.system, std::string("own\n\none\n\ntwo\n\n") + NO_TOOLS_NOTICE);
    EXPECT_TRUE(request.tools.empty());
    EXPECT_EQ(shape(request.messages), "user: \"hi\"\n");

    auto without = request_of({says(Role::user, "hi")});
    drop_tools(without);
    EXPECT_EQ(without.system, std::nullopt);

    auto empty_system = request_of({says(Role::system, "S"), says(Role::user, "hi")}, "");
    fold_history(empty_system);
    EXPECT_EQ(empty_system.system, "S");
}

// Capitals do not matter in the match, but the word "template" alone is not enough. A context that
// is too long is not a template error; it has a message of its own.
TEST(History, TemplateErrorsAndTheContextMessage)
{
    for (auto const* text : {"local 500: Jinja Exception: bad", "JINJA failed", "Conversation roles must alternate",
             "no parser for this template", "the Chat Template cannot"})
        EXPECT_TRUE(is_template_error(text)) << text;
    for (auto const* text : {"local 500: out of memory", "template", "exceeds the available context size"})
        EXPECT_FALSE(is_template_error(text)) << text;
    EXPECT_EQ(context_size_message("Qwen 3.5 4B", 8192),
        "This chat is now longer than Qwen 3.5 4B can read at once (8192 tokens). Start a new chat, or pick a "
        "model with a bigger window in the menu at the top.");
    // size() counts bytes, so a rewording that changes the length of one of these texts fails
    // here.
    EXPECT_EQ(std::string(NO_TOOLS_NOTICE).size(), 111u);
    EXPECT_EQ(std::string(ANSWERED_WITHOUT_TOOLS_NOTE).size(), 61u);
    EXPECT_EQ(std::string(CHAT_FORMAT_MESSAGE).size(), 113u);
}

} // namespace
} // namespace qlm::local
