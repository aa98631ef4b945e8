// Chat turns through the provider "local" on the fake llama-server: what reaches it, and what the
// person reads when its template or its context cannot take the conversation.
#include "core/local/provider.hpp"

#include "core/local/models.hpp"
#include "tests/unit/local/local_records.hpp"
#include "tests/unit/local/runner/llama_folder.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

using json::Array;
using json::Object;
using providers::ChatMessage;
using providers::ChatRequest;
using providers::TextPart;
using records::Role;
using testing::head_with_template;

// The message at this place of a request body.
json::Value const& message_at(json::Value const& body, std::size_t i)
{
    // The result points into the body, so the body has to outlive it. The index is not checked; a
    // test makes sure first that the request was sent.
    return (*body["messages"].as_array())[i];
}

class LocalChat : public testing::LlamaFolder {
protected:
    // A new provider is made for each turn over the same state. What one turn learns and another
    // one uses therefore cannot live in the provider object.
    LocalProvider provider() const { return LocalProvider(state, http::shared_client(), waits); }

    // Every event of the reply: texts as they are, the others by their type.
    std::vector<std::string> events(providers::ReplyStreamPtr reply) const
    {
        std::vector<std::string> out;
        // Reading to the end matters as much as the texts: the closing event shows up in the list
        // as "done", so a reply that broke off would differ.
        while (auto event = reply->next()) {
            if (auto const* text = std::get_if<records::TextEvent>(&*event))
                out.push_back(text->text);
            else
                out.emplace_back(records::turn_event_type(*event));
        }
        return out;
    }

    // A single user message "hi" is the smallest conversation, so whatever else turns up in the
    // sent body was added by the provider.
    static ChatRequest asking(std::string model, bool with_tools)
    {
        ChatRequest request;
        request.model = std::move(model);
        request.messages = {ChatMessage {.content = {TextPart {"hi"}}, .role = Role::user}};
        request.max_tokens = 8192;
        if (with_tools)
            request.tools.push_back(providers::ToolDef {"read", "reads", Object {{"type", "object"}}});
        return request;
    }

    static Object error_reply(int status, std::string message)
    {
        return Object {{"status", status}, {"message", std::move(message)}};
    }
};

using Texts = std::vector<std::string>;

// The variant's name is resolved to its base file, and the variant's prompt and temperature go
// along with the request.
TEST_F(LocalChat, StreamsTheAnswerOfTheServedFileUnderTheVariantsSettings)
{
    model("m.gguf", head_with_template("{{ tools }}"));
    test_support::put(models() / "variants" / "terse.json", records::variant_to_pretty_json([] {
        auto variant = testing::variant_saying("terse", "m.gguf", "S");
        // One half is exact in both float and double, so the value read back from the JSON can be
        // compared for equality.
        variant.temperature = 0.5F;
        return variant;
    }()));
    script(Object {{"chat", Array {Object {{"pieces", Array {"Hel", "lo"}}}}}});
    auto request = asking("variant:terse", true);
    request.system = "P";
    // The counter belongs to the process and other tests may have raised it, so only the
    // difference across this turn counts.
    auto const roots_before = http::roots_looked_up();
    auto reply = provider().chat(request);
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(events(std::move(*reply)), (Texts {"Hel", "lo", "done"}));
    EXPECT_EQ(http::roots_looked_up(), roots_before)
        << "a turn over plain http to this computer meets no TLS";
    auto const sent = chat_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["model"], json::Value("m.gguf"));
    // The variant's prompt comes first and the request's own follows after a blank line, both in
    // one system message: "S" and "P" become "S\n\nP".
    EXPECT_EQ(message_at(sent[0], 0), json::Value(Object {{"content", "S\n\nP"}, {"role", "system"}}));
    EXPECT_EQ(sent[0]["temperature"], json::Value(0.5));
    EXPECT_EQ(sent[0]["tools"].as_array()->size(), 1u);
}

// A template that never mentions tools could not show tool calls or results, so past ones are
// rewritten as plain text. The tool definitions are still sent, and the model can go on calling
// them.
TEST_F(LocalChat, ATemplateWithoutToolsGetsItsHistoryFoldedButKeepsTheTools)
{
    model("plain.gguf", head_with_template("{{ messages }}"));
    script(Object {});
    auto request = asking("plain.gguf", true);
    request.messages.insert(
        request.messages.begin(), ChatMessage {.content = {TextPart {"A"}}, .role = Role::system});
    request.messages.push_back(ChatMessage {
        .content = {providers::ToolCallPart {"t1", "read", Object {}}}, .role = Role::assistant});
    request.messages.push_back(
        ChatMessage {.content = {providers::ToolResultPart {"t1", "done"}}, .role = Role::tool});
    auto reply = provider().chat(request);
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(events(std::move(*reply)), (Texts {"Hello", "done"}));
    auto const sent = chat_requests().at(0);
    // The call becomes words of the assistant, and the result becomes a user message because the
    // tool role is gone. The roles still alternate after the system message.
    EXPECT_EQ(json::to_string(sent["messages"]),
        R"([{"content":"A","role":"system"},{"content":"hi","role":"user"},)"
        R"({"content":"[Used the tool read with {}]","role":"assistant"},)"
        R"({"content":"[read answered: done]","role":"user"}])");
    EXPECT_EQ(sent["tools"].as_array()->size(), 1u);
}

TEST_F(LocalChat, ATemplateErrorRetriesWithoutToolsAndTheFileGoesWithoutThemFromThenOn)
{
    model("picky.gguf", head_with_template("{{ tools }}"));
    // Four answers serve three turns: the first turn uses up the error and "ok", since it is sent
    // twice, and the two later turns take one each.
    script(Object {{"chat",
        Array {error_reply(500, "Jinja Exception: Conversation roles must alternate"),
            Object {{"pieces", Array {"ok"}}}, Object {{"pieces", Array {"again"}}},
            Object {{"pieces", Array {"plain"}}}}}});
    auto reply = provider().chat(asking("picky.gguf", true));
    ASSERT_TRUE(reply) << reply.error().full_text();
    // The note comes before the answer's own text, so the person learns that no tools were in
    // play. The failed first request leaves no trace in the reply.
    EXPECT_EQ(events(std::move(*reply)), (Texts {ANSWERED_WITHOUT_TOOLS_NOTE, "ok", "done"}));
    // The mark is looked up by file name alone, without the state, so it is not bound to this
    // test's folder.
    EXPECT_TRUE(is_no_tool_model("picky.gguf"));

    auto later = provider().chat(asking("picky.gguf", true));
    ASSERT_TRUE(later);
    // The second turn gives the note again but makes no attempt with tools first; otherwise it
    // would have used up two answers.
    EXPECT_EQ(events(std::move(*later)), (Texts {ANSWERED_WITHOUT_TOOLS_NOTE, "again", "done"}));
    auto without = provider().chat(asking("picky.gguf", false));
    ASSERT_TRUE(without);
    EXPECT_EQ(events(std::move(*without)), (Texts {"plain", "done"}));

    auto const sent = chat_requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["tools"].as_array()->size(), 1u);
    // These are the retry and the following turn. Both lack the tools and tell the model so in a
    // system message, which the conversation itself did not have.
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].find("tools"), nullptr);
        EXPECT_EQ(
            message_at(sent[i], 0), json::Value(Object {{"content", NO_TOOLS_NOTICE}, {"role", "system"}}));
    }
    // A turn that asked for no tools loses nothing, so it gets neither the notice nor the note,
    // although the file is marked.
    EXPECT_EQ(message_at(sent[3], 0)["role"], json::Value("user"));
    EXPECT_EQ(chat_requests().size(), 4u);
    // The retry is a second request to the same server and does not restart it.
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(LocalChat, TemplateErrorsTwiceGiveTheChatFormatMessageAndContextOverflowItsOwn)
{
    model("twice.gguf");
    model("long.gguf");
    script(Object {{"chat",
        Array {error_reply(500, "chat template failed"), error_reply(500, "Jinja: still no"),
            error_reply(400, "the request exceeds the available context size, try increasing it"),
            error_reply(500, "boom")}}});
    // No tools were asked for, yet the template error is still tried once more. The second
    // template error ends the turn with the fixed message.
    auto twice = provider().chat(asking("twice.gguf", false));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), CHAT_FORMAT_MESSAGE);

    // Another file: the server is started again and its answers begin anew.
    script(Object {{"chat",
        Array {error_reply(400, "the request exceeds the available context size, try increasing it"),
            error_reply(500, "boom")}}});
    auto overflow = provider().chat(asking("long.gguf", false));
    ASSERT_FALSE(overflow);
    // The size named is that of the running server, 8192, and the model appears under its display
    // name and not its file name.
    EXPECT_EQ(overflow.error().message(), context_size_message(display_name(*state, "long.gguf"), 8192));
    auto other = provider().chat(asking("long.gguf", false));
    ASSERT_FALSE(other);
    // An error that concerns neither template nor context is passed on with its status and the
    // server's own words.
    EXPECT_NE(other.error().full_text().find("local 500"), std::string::npos) << other.error().full_text();
    EXPECT_NE(other.error().full_text().find("boom"), std::string::npos);
    // Only template trouble may cost a file its tools; too long a conversation or a server error
    // must not.
    EXPECT_FALSE(is_no_tool_model("long.gguf"));
}

TEST_F(LocalChat, AnUnknownVariantOrAMissingFileFailsBeforeAnythingIsSent)
{
    script(Object {});
    auto unknown = provider().chat(asking("variant:none", false));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "version none not found");
    auto missing = provider().chat(asking("gone.gguf", false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The model file gone.gguf is not on this computer any more.");
    // Both failures come before the runner is asked to start anything, so a mistyped name does not
    // push out the model being served.
    EXPECT_TRUE(starts().empty());
}

} // namespace
} // namespace qlm::local
