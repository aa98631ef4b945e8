/*
 * Drives the Ollama provider against a scripted fake HTTP server and compares the events it yields
 * and, for a plain chat, the exact body it sends. The shape of the request picks the route: plain
 * text goes to /api/chat and is answered in JSON lines, while tools, pictures or tool messages go
 * to /v1/chat/completions and are answered as server-sent events. A server is scripted before the
 * provider calls it, and a stream is drained into JSON strings for comparison.
 */
#include "core/providers/ollama.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/providers/events.hpp"
#include "tests/unit/providers/pieces.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qlm::providers {
namespace {

using records::Role;
using namespace testing;

OllamaProvider provider_for(fakes::FakeHttpServer const& server)
{
    // No key is set, which is why the chat test can expect a request without an authorization
    // header.
    config::ProviderConfig config;
    config.kind = config::ProviderKind::ollama;
    config.base_url = server.url("/");
    return ollama_from_config("ollama", config, quick_client());
}

// Seven lines that must give four events. The blank line, the empty content and the line that is
// not JSON give nothing. An error counts only as a string: the one holding 5 is passed over and
// its "lo" still comes through. The closing line gives the token counts, and its "x" is not handed
// out as text.
std::string const LINES
    = "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\r\n"
      "\n"
      "{\"message\":{\"content\":\"\"},\"done\":false}\n"
      "not json\n"
      "{\"error\":\"model is loading\"}\n"
      "{\"error\":5,\"message\":{\"content\":\"lo\"}}\n"
      "{\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34,\"message\":{\"content\":\"x\"}}\n";

TEST(Ollama, NativeChatStreamsJsonLinesCutIntoPieces)
{
    fakes::FakeHttpServer server;
    std::mt19937 random(9);
    server.on("POST", "/api/chat").stream(200, random_pieces(LINES, random));
    ChatRequest request;
    request.model = "llama3";
    request.max_tokens = 64;
    request.system = "sys";
    request.messages
        = {message(Role::user, {TextPart {"a"}, TextPart {"b"}}), message(Role::assistant, {TextPart {""}})};
    auto stream = provider_for(server).chat(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    EXPECT_EQ(drain(**stream),
        (std::vector<std::string> {R"({"type":"text","text":"Hel"})",
            R"({"type":"error","message":"model is loading"})", R"({"type":"text","text":"lo"})",
            R"({"type":"done","input_tokens":12,"output_tokens":34})"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    // The token limit travels as options.num_predict, the system prompt becomes the first message,
    // the two text parts join to "ab", and the empty assistant text is still sent.
    EXPECT_EQ(requests[0].body,
        R"({"messages":[{"content":"sys","role":"system"},{"content":"ab","role":"user"},{"content":"","role":"assistant"}],"model":"llama3","options":{"num_predict":64},"stream":true})");
}

TEST(Ollama, ToolsPicturesAndToolMessagesGoTheCompatibleWay)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/chat/completions")
        .stream(200, {"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n", "data: [DONE]\n\n"});
    auto provider = provider_for(server);
    ChatRequest tools;
    tools.model = "m";
    tools.tools = {ToolDef {"t", "d", json::Object {}}};
    ChatRequest picture;
    picture.model = "m";
    picture.messages = {message(Role::user, {ImagePart {"image/png", "AA", "a.png"}})};
    ChatRequest tool_message;
    tool_message.model = "m";
    tool_message.messages = {message(Role::tool, {ToolResultPart {"c", "r", false}})};
    // One request for each reason to leave the native route; each has that reason alone, so no
    // other can cover for it.
    for (auto const& request : {tools, picture, tool_message}) {
        auto stream = provider.chat(request);
        ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
        EXPECT_EQ(drain(**stream).front(), R"({"type":"text","text":"ok"})");
    }
    EXPECT_EQ(server.requests().size(), 3U);
}

TEST(Ollama, RefusalsDropsAndModelLists)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/api/chat").reply(404, R"({"error":"model 'x' not found"})");
    // The list is read from the body despite the status 500, and the entry without a name is
    // skipped, which leaves one model.
    server.on("GET", "/api/tags").reply(500, R"({"models":[{"name":"a","size":1},{"size":2}]})");
    auto provider = provider_for(server);
    ChatRequest request;
    request.model = "x";
    auto refused = provider.chat(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full_text(), R"(ollama 404 Not Found: {"error":"model 'x' not found"})");
    auto listed = provider.test();
    ASSERT_TRUE(listed.has_value()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0].key, "ollama/a");

    fakes::FakeHttpServer dropping;
    // The second line is cut off in the middle, so only the first may become text; the drop then
    // shows as an error event in place of a done event.
    dropping.on("POST", "/api/chat").stream(200, {"{\"message\":{\"content\":\"a\"}}\n{\"mess"}).then_drop();
    auto stream = provider_for(dropping).chat(request);
    ASSERT_TRUE(stream.has_value());
    auto events = drain(**stream);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0], R"({"type":"text","text":"a"})");
    EXPECT_TRUE(events[1].starts_with(R"({"type":"error","message":"stream error: )")) << events[1];

    config::ProviderConfig gone;
    gone.kind = config::ProviderKind::ollama;
    // Relies on nothing listening on this port, so that the connection itself fails.
    gone.base_url = "http://127.0.0.1:1";
    auto unreachable = ollama_from_config("o", gone, quick_client()).list_models();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().is(ErrorKind::Network));
}

} // namespace
} // namespace qlm::providers
