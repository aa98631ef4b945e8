/*
 * Checks which events a chat stream ends with when the service stops early, sends damaged text or
 * never stops. Small builders produce the JSON chunks of the OpenAI-compatible and Anthropic
 * protocols, a fake server streams them, and the real providers parse them. The resulting events
 * are drained into JSON strings and compared as a whole list, so a missing, extra or reordered
 * event fails the test. Both protocols must lead to the same kinds of events and the same error
 * texts.
 */
#include "core/providers/anthropic.hpp"
#include "core/providers/openai.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/providers/events.hpp"

#include <gtest/gtest.h>

namespace qlm::providers::stream_endings_test {
namespace {

using namespace testing;

ChatRequest simple_request(std::string model)
{
    ChatRequest request;
    request.model = std::move(model);
    request.max_tokens = 8192;
    request.messages = {message(records::Role::user, {TextPart {"hi"}})};
    return request;
}

// The blank line ends the event; without it the next chunk would be read as part of this one.
std::string sse(std::string const& data)
{
    return "data: " + data + "\n\n";
}

std::string openai_text(std::string const& text)
{
    return sse(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
}

// Unlike the name, the arguments are encoded as a JSON string, so a fragment such as {"p": travels
// as "{\"p\":" and the chunk around it stays valid JSON.
std::string openai_call(std::string const& name, std::string const& arguments)
{
    return sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":")" + name
        + R"(","arguments":)" + json::to_string(json::Value(arguments)) + "}}]}}]}");
}

std::string anthropic_text(std::string const& text)
{
    return sse(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
}

// Runs one whole chat against a fresh server. The server is declared before the provider and the
// stream, so it is destroyed after them. A failed chat gives an empty list, because ASSERT cannot
// be used in a function that returns a value.
std::vector<std::string> openai_events(std::vector<std::string> pieces)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/chat/completions").stream(200, std::move(pieces));
    auto provider = new_openai_compat_client(
        "oa", server.url("/v1"), config::Locality::cloud, {}, std::string("sk"), quick_client());
    auto stream = provider.chat(simple_request("m"));
    EXPECT_TRUE(stream.has_value());
    return stream ? drain(**stream) : std::vector<std::string> {};
}

// The address is given without /v1: the provider adds /v1/messages itself, while the
// OpenAI-compatible client expects /v1 in its base address.
AnthropicProvider anthropic_for(fakes::FakeHttpServer const& server)
{
    config::ProviderConfig config;
    config.kind = config::ProviderKind::anthropic;
    config.base_url = server.url();
    config.locality = config::Locality::cloud;
    return AnthropicProvider("claude", config, "sk", quick_client());
}

std::vector<std::string> anthropic_events(std::vector<std::string> pieces)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/messages").stream(200, std::move(pieces));
    auto provider = anthropic_for(server);
    auto stream = provider.chat(simple_request("claude-a"));
    EXPECT_TRUE(stream.has_value());
    return stream ? drain(**stream) : std::vector<std::string> {};
}

// Expected in place of the done event when the closing signal of the protocol never came.
constexpr char EARLY[] = R"({"type":"error","message":"The model service ended the reply early."})";

// A body that ends cleanly but before the service said the reply was complete is an error, not a
// finished reply; a lone surrogate half becomes U+FFFD; arguments that are not JSON arrive as
// received.
TEST(StreamEndings, OpenAiCompat)
{
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::vector<std::string> events;
    };
    Case const cases[] = {
        {"no finish, no [DONE]", {openai_text("Hal"), openai_text("f")},
            {R"({"type":"text","text":"Hal"})", R"({"type":"text","text":"f"})", EARLY}},
        {"a call cut off is not run", {openai_text("a"), openai_call("read", R"({"p":)")},
            {R"({"type":"text","text":"a"})", EARLY}},
        {"finish without [DONE]",
            {openai_text("a"), sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")},
            {R"({"type":"text","text":"a"})", R"({"type":"done","input_tokens":null,"output_tokens":null})"}},
        {"an error is not followed by another", {sse(R"({"error":{"message":"busy"}})")},
            {R"({"type":"error","message":"busy"})"}},
        {"lone surrogate halves",
            {openai_text(R"(smile \ud83d)"), openai_text(R"(\ude00 \\ud800 \ud83d\ude00)"), sse("[DONE]")},
            {"{\"type\":\"text\",\"text\":\"smile \xef\xbf\xbd\"}",
                "{\"type\":\"text\",\"text\":\"\xef\xbf\xbd \\\\ud800 \xf0\x9f\x98\x80\"}",
                R"({"type":"done","input_tokens":null,"output_tokens":null})"}},
        {"arguments that are not JSON",
            {openai_call("read", R"({"p": 1,)"),
                sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")},
            {R"({"type":"tool_call","id":"c1","name":"read","input":{"_raw":"{\"p\": 1,"}})",
                R"({"type":"done","input_tokens":null,"output_tokens":null})"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openai_events(c.pieces), c.events);
    }
}

TEST(StreamEndings, Anthropic)
{
    // The two token counts arrive in different events: 3 input tokens here and 2 output tokens in
    // the closing message_delta. The done event has to combine them.
    auto const start = sse(R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})");
    auto const stop
        = sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})")
        + sse(R"({"type":"message_stop"})");
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::vector<std::string> events;
    };
    // In the first case the text has arrived in full, but no stop reason follows it, so the reply
    // counts as cut short.
    Case const cases[] = {
        {"no message_delta", {start, anthropic_text("Hal")}, {R"({"type":"text","text":"Hal"})", EARLY}},
        {"complete", {start, anthropic_text("All"), stop},
            {R"({"type":"text","text":"All"})", R"({"type":"done","input_tokens":3,"output_tokens":2})"}},
        {"lone surrogate", {start, anthropic_text(R"(x\udc00)"), stop},
            {"{\"type\":\"text\",\"text\":\"x\xef\xbf\xbd\"}",
                R"({"type":"done","input_tokens":3,"output_tokens":2})"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(anthropic_events(c.pieces), c.events);
    }
}

// A model whose tool call never ends: the arguments stop growing at the limit, the reply ends
// with an error that says why, and the rest of the stream is not read.
TEST(StreamEndings, EndlessToolArgumentsStopAtTheLimit)
{
    // 64 KiB for each chunk, so 16 chunks add 1 MiB of arguments and the limit is reached quickly.
    std::string const piece(64 * 1024, 'x');
    // Builds a body generator that sends the opening chunk once and then repeats the other for
    // good. Only a stop request ends it, so a provider that kept reading would never finish this
    // test.
    auto endless = [](std::string first, std::string again) {
        return [first = std::move(first), again = std::move(again), sent = 0](
                   std::stop_token const& stop) mutable -> std::optional<std::string> {
            if (stop.stop_requested())
                return std::nullopt;
            return sent++ == 0 ? first : again;
        };
    };
    // The message gives the limit in whole MiB; the shift by 20 turns 1048576 bytes into 1. Taking
    // it from the constant keeps the test valid when the limit changes.
    auto const limit = std::to_string(MAX_TOOL_ARGUMENT_BYTES >> 20);
    {
        fakes::FakeHttpServer server;
        // The repeated chunk carries neither id nor name, only index 0. The name in the error must
        // therefore have been kept from the first chunk.
        auto again = sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece
            + R"("}}]}}]})");
        server.on("POST", "/v1/chat/completions")
            .stream(200, endless(openai_call("write_file", "{\"content\":\""), again));
        auto provider = new_openai_compat_client(
            "oa", server.url("/v1"), config::Locality::cloud, {}, std::string("sk"), quick_client());
        auto stream = provider.chat(simple_request("m"));
        ASSERT_TRUE(stream.has_value());
        // The error is the only event: the oversized call is not reported as a tool call, and no
        // second error about an early end follows.
        EXPECT_EQ(drain(**stream),
            std::vector<std::string> {
                R"({"type":"error","message":"The model's call of write_file grew past )" + limit
                + R"( MB of arguments, so the reply was stopped there."})"});
    }
    {
        fakes::FakeHttpServer server;
        // Here the name comes in a content_block_start with no arguments yet, and the deltas refer
        // to it by index 1.
        auto first = sse(
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"write_file"}})");
        auto again = sse(
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")"
            + piece + R"("}})");
        server.on("POST", "/v1/messages").stream(200, endless(first, again));
        auto provider = anthropic_for(server);
        auto stream = provider.chat(simple_request("claude-a"));
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(drain(**stream),
            std::vector<std::string> {
                R"({"type":"error","message":"The model's call of write_file grew past )" + limit
                + R"( MB of arguments, so the reply was stopped there."})"});
    }
}

} // namespace
} // namespace qlm::providers::stream_endings_test
