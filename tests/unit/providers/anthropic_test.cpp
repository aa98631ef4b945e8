/*
 * Drives the Anthropic provider against a local fake HTTP server and compares what it sends and
 * what it hands back as compact JSON. A chat request becomes a POST to /v1/messages, and the
 * server-sent events of the reply go through a decoder that turns them into turn events, read one
 * at a time from the stream. Failures before the stream starts come back as errors with a kind,
 * while failures during it arrive as error events. Model lists, the request body and the decoder
 * are also tested by themselves.
 */
#include "core/providers/anthropic.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/providers/events.hpp"
#include "tests/unit/providers/pieces.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qlm::providers {
namespace {

using records::Role;
using namespace testing;

// The doubled slash and the blanks around the workspace id are deliberate input: requests must
// still arrive at /v1/messages, with ws-1 as the header value.
config::ProviderConfig anthropic_config(std::string const& base_url)
{
    config::ProviderConfig config;
    config.kind = config::ProviderKind::anthropic;
    config.base_url = base_url + "//";
    config.locality = config::Locality::cloud;
    // These two models are the list that list_models gives when there is no key, or when the
    // service cannot be reached and no earlier list is remembered.
    config.models = {"claude-a", "claude-b"};
    config.workspace_id = "  ws-1 ";
    return config;
}

// One reply that mixes the cases the decoder must keep apart. Some events have an event line and
// others just data, and a ping has to pass without output. Tool tu_1 gets its input in two
// fragments, {"path": and "a.txt"}, which are valid JSON only once joined, and a text delta falls
// between them and the end of that block. tu_2 has no input at all, and the input of tu_3 is not
// JSON.
std::string const STREAM
    = "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12}}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}"
      "\n\n"
      "data: {\"type\":\"ping\"}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_"
      "1\",\"name\":\"read\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"partial_json\":\"{\\\"path\\\":\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"partial_json\":\"\\\"a.txt\\\"}\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"text\":\"lo\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_"
      "2\",\"name\":\"list\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":4,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_"
      "3\",\"name\":\"x\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"partial_json\":\"{oops\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":34}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";

// Text is passed on at once, but a tool call waits for its content_block_stop, so "lo" comes
// before tu_1 although that block started earlier. Missing input becomes {}, and input that does
// not parse is kept as a string under _raw. The done event joins the 12 input tokens from
// message_start with the 34 output tokens from message_delta.
std::vector<std::string> const STREAM_EVENTS = {
    R"({"type":"text","text":"Hel"})",
    R"({"type":"text","text":"lo"})",
    R"({"type":"tool_call","id":"tu_1","name":"read","input":{"path":"a.txt"}})",
    R"({"type":"tool_call","id":"tu_2","name":"list","input":{}})",
    R"({"type":"tool_call","id":"tu_3","name":"x","input":{"_raw":"{oops"}})",
    R"({"type":"done","input_tokens":12,"output_tokens":34})",
};

ChatRequest simple_request(std::string model = "claude-sonnet-4-5")
{
    ChatRequest request;
    request.model = std::move(model);
    request.max_tokens = 8192;
    request.messages = {message(Role::user, {TextPart {"hi"}})};
    return request;
}

TEST(Anthropic, StreamsTextAndToolCallsCutIntoSmallPieces)
{
    fakes::FakeHttpServer server;
    // A fixed seed gives the same random sequence on each run, so a failing cut can be repeated.
    std::mt19937 random(3);
    // Cuts may fall inside a JSON string or between the two newlines that end an event, so the
    // events must not depend on where the network splits the body.
    server.on("POST", "/v1/messages")
        .stream(200, random_pieces(STREAM, random), std::chrono::milliseconds(0),
            {{"content-type", "text/event-stream"}});
    AnthropicProvider provider("claude", anthropic_config(server.url()), "sk-1", quick_client());

    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    EXPECT_EQ(drain(**stream), STREAM_EVENTS);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-1");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("anthropic-workspace-id"), "ws-1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The whole body is compared as text, with keys in alphabetical order. System, tools and
    // temperature were not set in the request, so their keys must be absent.
    EXPECT_EQ(requests[0].body,
        R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5","stream":true})");
}

TEST(Anthropic, HandsOutEachPieceTheMomentItArrives)
{
    fakes::FakeHttpServer server;
    // Links the server's callback to the test body. It has to be declared before the callback that
    // captures it by reference.
    fakes::Signal first_seen;
    int sent = 0;
    server.on("POST", "/v1/messages")
        .stream(200, [&](std::stop_token const& stop) -> std::optional<std::string> {
            ++sent;
            if (sent == 1)
                return "data: "
                       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"first\"}}\n\n";
            if (sent == 2) {
                // The second piece goes out only once the caller holds the first.
                if (!first_seen.wait(stop))
                    return std::nullopt;
                return "data: "
                       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"second\"}}\n\n"
                       "data: {\"type\":\"message_stop\"}\n\n";
            }
            return std::nullopt;
        });
    AnthropicProvider provider("claude", anthropic_config(server.url()), "sk-1", quick_client());
    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    // The server is holding back the second piece at this point. If the provider collected the
    // whole body before handing anything out, this call and the server would wait for each other.
    auto first = (*stream)->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(event_json(*first), R"({"type":"text","text":"first"})");
    first_seen.notify();
    // The body has no message_delta, and message_stop alone produces no done event, so the text is
    // the last thing in the stream.
    EXPECT_EQ(drain(**stream), std::vector<std::string> {R"({"type":"text","text":"second"})"});
}

TEST(Anthropic, ErrorEventsAndDroppedConnections)
{
    fakes::FakeHttpServer server;
    // An error event does not end the stream: the text "still" follows two of them. The last piece
    // holds one complete event and the start of another. The complete one is delivered, the
    // fragment is dropped, and the lost connection becomes the fifth event.
    server.on("POST", "/v1/messages")
        .stream(200,
            {"data: "
             "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
                "data: {\"type\":\"error\",\"error\":\"x\"}\n\n",
                "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"still\"}}\n\n",
                "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"cut\"}}\n\ndata: "
                "{\"ty"})
        .then_drop();
    AnthropicProvider provider("claude", anthropic_config(server.url()), "sk-1", quick_client());
    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    auto events = drain(**stream);
    ASSERT_EQ(events.size(), 5U) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], R"({"type":"error","message":"Overloaded"})");
    // An error that is a bare string instead of an object with a message gets the general text.
    EXPECT_EQ(events[1], R"({"type":"error","message":"provider error"})");
    EXPECT_EQ(events[2], R"({"type":"text","text":"still"})");
    EXPECT_EQ(events[3], R"({"type":"text","text":"cut"})");
    // Just the start is compared, since the rest describes the connection failure.
    EXPECT_TRUE(events[4].starts_with(R"({"type":"error","message":"stream error: )")) << events[4];
}

TEST(Anthropic, SilentStreamEndsWithStreamError)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/messages")
        .stream(200, [sent = false](std::stop_token const& stop) mutable -> std::optional<std::string> {
            if (!sent) {
                sent = true;
                return "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"a\"}}\n\n";
            }
            // Nothing notifies this signal, so the wait lasts until the stop token ends it. The
            // connection stays open and silent meanwhile.
            fakes::Signal never;
            never.wait(stop);
            return std::nullopt;
        });
    // The short idle limit of 300 milliseconds is what ends the silent stream; the helper's
    // default of 20 seconds would make the test slow.
    AnthropicProvider provider(
        "claude", anthropic_config(server.url()), "sk-1", quick_client(std::chrono::milliseconds(300)));
    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    auto events = drain(**stream);
    // The text received before the silence is kept, and the error follows it.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_TRUE(events[1].starts_with(R"({"type":"error","message":"stream error: )")) << events[1];
}

TEST(Anthropic, RefusalsAndUnreachableServicesCarryTheirKind)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/messages").reply(401, R"({"error":{"message":"invalid x-api-key"}})");
    AnthropicProvider provider("claude", anthropic_config(server.url()), "sk-1", quick_client());
    auto refused = provider.chat(simple_request());
    ASSERT_FALSE(refused.has_value());
    // The error text joins the provider kind, the status with its reason phrase and the reply body
    // as received.
    EXPECT_EQ(refused.error().full_text(),
        R"(anthropic 401 Unauthorized: {"error":{"message":"invalid x-api-key"}})");
    EXPECT_TRUE(refused.error().is(ErrorKind::Http));

    // Without a key, chat fails before anything is sent, and list_models still succeeds with the
    // configured models. A listed key is the provider's name, a slash and the model.
    AnthropicProvider keyless("claude", anthropic_config(server.url()), std::nullopt, quick_client());
    auto no_key = keyless.chat(simple_request());
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error().full_text(), "no API key for provider 'claude' in secrets.toml");
    EXPECT_TRUE(no_key.error().is(ErrorKind::Permission));
    EXPECT_EQ(keyless.test().error().full_text(), "no key");
    auto listed = keyless.list_models();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[1].key, "claude/claude-b");
    // The one request is the refused chat, which shows that the three calls without a key did not
    // reach the server.
    EXPECT_EQ(server.requests().size(), 1U);

    // Port 1 on the local machine stands for a service that does not answer; the error kind must
    // differ from that of an HTTP refusal.
    AnthropicProvider gone("claude", anthropic_config("http://127.0.0.1:1"), "sk-1", quick_client());
    auto unreachable = gone.chat(simple_request());
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().is(ErrorKind::Network)) << unreachable.error().full_text();
}

TEST(Anthropic, ModelListsFallBackToTheLastGoodList)
{
    fakes::FakeHttpServer server;
    // Replies are used in order: a good list, a failure, then an empty list. In the first, the
    // entry with a numeric id and the bare string are skipped, which leaves claude-x and claude-y.
    server.on("GET", "/v1/models?limit=100")
        .reply(200,
            R"({"data":[{"id":"claude-x","display_name":"Claude X"},{"id":5},"bare",{"id":"claude-y"}]})")
        .reply(500, std::string(500, 'e'))
        .reply(200, R"({"data":[]})");
    AnthropicProvider provider("cache-test", anthropic_config(server.url()), "sk-1", quick_client());

    auto first = provider.list_models();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 2U);
    EXPECT_EQ((*first)[0].label, "Claude X");
    // An entry without display_name has no label; the id is not copied into it. Locality comes
    // from the configuration, as the reply does not mention it.
    EXPECT_EQ((*first)[1].label, std::nullopt);
    EXPECT_EQ((*first)[1].locality, config::Locality::cloud);

    auto failed = provider.test();
    ASSERT_FALSE(failed.has_value());
    // The 500-byte error body is cut to 400 characters after the status.
    EXPECT_EQ(failed.error().full_text(), "500 " + std::string(400, 'e'));
    // Later fetches fail or come back empty: the remembered list stands in.
    EXPECT_EQ(provider.list_models().value(), *first);
    EXPECT_EQ(provider.list_models().value(), *first);

    // This provider has its own name and has not fetched a list, so nothing is remembered for it
    // and the two configured models are returned.
    AnthropicProvider fresh("cache-test-2", anthropic_config("http://127.0.0.1:1"), "sk-1", quick_client());
    auto configured = fresh.list_models();
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->size(), 2U);
    EXPECT_EQ((*configured)[0].model, "claude-a");
}

TEST(Anthropic, RequestBody)
{
    ChatRequest request;
    request.model = "claude-3-5-haiku-20241022";
    request.max_tokens = 100;
    request.system = "be brief";
    // The float nearest to 0.7 is widened to double before printing, hence 0.699999988079071 in
    // the expected body.
    request.temperature = 0.7F;
    request.tools = {ToolDef {"read", "Reads", json::Object {{"type", "object"}}}};
    // Seven messages become three. The system-role message is dropped because the system text
    // comes from request.system, and blank text parts go, along with messages left empty by that.
    // A tool result is sent under the user role and merged with the user message after it, so user
    // and assistant alternate. The tool call inside the tool message is left out.
    request.messages = {
        message(Role::system, {TextPart {"dropped"}}),
        message(Role::user, {TextPart {"look"}, ImagePart {"image/png", "QUJD", "a.png"}, TextPart {""}}),
        message(Role::assistant, {TextPart {" \n "}}),
        message(
            Role::assistant, {TextPart {"calling"}, ToolCallPart {"t1", "read", json::Object {{"p", 1}}}}),
        message(Role::tool, {ToolResultPart {"t1", "failed", true}, ToolCallPart {"x", "y", json::Value()}}),
        message(Role::user, {TextPart {"and"}, DocumentPart {"application/pdf", "UERG", ""}}),
        message(Role::user, {TextPart {"  "}}),
    };
    auto body = json::to_string(anthropic_request_body(request));
    // The image's file name is not sent, but a document's title is, even when empty.
    EXPECT_EQ(body,
        R"({"max_tokens":100,"messages":[)"
        R"({"content":[{"text":"look","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
        R"({"content":[{"text":"calling","type":"text"},{"id":"t1","input":{"p":1},"name":"read","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"failed","is_error":true,"tool_use_id":"t1","type":"tool_result"},{"text":"and","type":"text"},)"
        R"({"source":{"data":"UERG","media_type":"application/pdf","type":"base64"},"title":"","type":"document"}],"role":"user"}],)"
        R"("model":"claude-3-5-haiku-20241022","stream":true,"system":"be brief","temperature":0.699999988079071,)"
        R"("tools":[{"description":"Reads","input_schema":{"type":"object"},"name":"read"}]})");

    struct Temperature {
        char const* model;
        bool sent;
    };
    // Whether temperature is sent depends on the model name alone. A dated form of
    // claude-sonnet-4-5 gets the same answer as the undated one, and a name with no version number
    // gets false.
    Temperature const temperatures[] = {{"claude-3-5-haiku", true}, {"claude-sonnet-4-5", true},
        {"claude-sonnet-4-5-20250929", true}, {"claude-opus-4-7", false}, {"claude-sonnet-4-20250514", false},
        {"claude-5", false}, {"claude", false}};
    for (auto const& t : temperatures) {
        SCOPED_TRACE(t.model);
        EXPECT_EQ(anthropic_takes_temperature(t.model), t.sent);
    }
}

} // namespace
} // namespace qlm::providers

namespace qlm::providers {
namespace {

// Feeds single events straight to the decoder, without a server, to fix how odd but possible JSON
// is read. Key order does not matter, the last of two equal keys wins ("two", not "one"), and text
// is taken even when partial_json stands beside it. A wrong type or bytes after the object drop
// the whole event without an error, whereas an empty text still yields an event.
TEST(Anthropic, DecodesUnusualDeltasLikeAnyOther)
{
    struct Case {
        char const* name;
        char const* data;
        char const* event; // nullptr: nothing
    };
    Case const cases[] = {
        {"plain", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b"}})",
            R"({"type":"text","text":"a\"b"})"},
        {"type last", R"({"delta":{"text":"x"},"type":"content_block_delta"})",
            R"({"type":"text","text":"x"})"},
        {"text and partial json", R"({"type":"content_block_delta","delta":{"partial_json":"{","text":"t"}})",
            R"({"type":"text","text":"t"})"},
        {"repeated delta", R"({"type":"content_block_delta","delta":{"text":"one"},"delta":{"text":"two"}})",
            R"({"type":"text","text":"two"})"},
        {"text not a string", R"({"type":"content_block_delta","delta":{"text":5}})", nullptr},
        {"delta not an object", R"({"type":"content_block_delta","delta":"x"})", nullptr},
        {"type not a string", R"({"type":1,"delta":{"text":"x"}})", nullptr},
        {"trailing bytes", R"({"type":"content_block_delta","delta":{"text":"x"}} x)", nullptr},
        {"empty text", R"({"type":"content_block_delta","delta":{"text":""}})",
            R"({"type":"text","text":""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder carries open tool blocks and token counts from one event to the next, so
        // each case starts with a new one.
        AnthropicDecoder decoder;
        auto events = decode_anthropic_event(decoder, StreamItem(c.data));
        // The null case has to leave the loop body here, because the comparison below needs a real
        // string.
        if (!c.event) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(testing::event_json(events[0]), c.event);
    }
}

} // namespace
} // namespace qlm::providers
