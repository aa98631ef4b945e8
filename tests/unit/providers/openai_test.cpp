/*
 * Checks the OpenAI-compatible provider at three levels: whole exchanges with a fake HTTP server,
 * the chunk decoder fed by hand, and the request writer compared with expected JSON. In an
 * exchange the request is written as JSON text, the scripted answer returns as server-sent events,
 * and draining the stream gives one JSON string per event to compare. The decoder gathers tool
 * calls across chunks, so tests that feed it directly start each sequence with a new one. The
 * writer keeps the texts of tool definitions between requests, so tool names and the order of
 * requests matter in the tests that count or reuse them.
 */
#include "core/providers/openai.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/providers/events.hpp"
#include "tests/unit/providers/pieces.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace qlm::providers::openai_test {
namespace {

using records::Role;
using namespace testing;

// Tool calls arrive in fragments that belong together by index, not by order of arrival. Index 1
// starts first and gets its name as "li" and "st", so "list"; index 0 gets its arguments as {"p":
// and 1}, so {"p":1}. Later fragments carry no id, so the one from the first must be kept. The
// usage chunk follows the finish reason, so the done event cannot be made up before it. The chunk
// that is not JSON and the second [DONE] must add nothing.
std::string const STREAM
    = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"function\":{\"name\":\"li\","
      "\"arguments\":\"\"}}]}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read\","
      "\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"st\"}}]}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
      "data: not json\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":9}}\n\n"
      "data: [DONE]\n\n"
      "data: [DONE]\n\n";

// The calls come out by index, c1 before c2, although c2 began first. The empty arguments of c2
// become an empty object, and the two [DONE] markers give a single done event.
std::vector<std::string> const STREAM_EVENTS = {
    R"({"type":"text","text":"Hel"})",
    R"({"type":"text","text":"lo"})",
    R"({"type":"tool_call","id":"c1","name":"read","input":{"p":1}})",
    R"({"type":"tool_call","id":"c2","name":"list","input":{}})",
    R"({"type":"done","input_tokens":7,"output_tokens":9})",
};

ChatRequest simple_request(std::string model = "some-model")
{
    ChatRequest request;
    request.model = std::move(model);
    // The streaming test repeats this number in its expected body, so the two have to change
    // together.
    request.max_tokens = 8192;
    request.messages = {message(Role::user, {TextPart {"hi"}})};
    return request;
}

// The base address ends in two slashes while the routes are scripted as /v1/chat/completions and
// /v1/models, so the provider has to trim them before adding a path. With an empty model list the
// provider asks the service for its models; a filled one is listed as given.
OpenAiCompatProvider provider_for(fakes::FakeHttpServer const& server, std::vector<std::string> models = {},
    std::optional<std::string> key = "sk-o")
{
    return new_openai_compat_client("oa", server.url("/v1//"), config::Locality::cloud, std::move(models),
        std::move(key), quick_client());
}

TEST(OpenAiCompat, StreamsTextAndToolCallsCutIntoSmallPieces)
{
    fakes::FakeHttpServer server;
    // A fixed seed repeats the same random sequence on each run, so a failure caused by one
    // particular cut can be reproduced.
    std::mt19937 random(5);
    server.on("POST", "/v1/chat/completions").stream(200, random_pieces(STREAM, random));
    auto provider = provider_for(server);
    auto stream = provider.chat(simple_request());
    // An assertion rather than an expectation: it leaves the test on a refusal, before the missing
    // stream would be dereferenced below.
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    EXPECT_EQ(drain(**stream), STREAM_EVENTS);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-o");
    // The include_usage option asks the service for the closing usage chunk, the source of the
    // token counts in the done event.
    EXPECT_EQ(requests[0].body,
        R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"some-model","stream":true,"stream_options":{"include_usage":true}})");
}

// The server holds back its second piece until the test has seen the first event. A provider that
// waited for more data before handing out the first would leave both sides waiting, so passing
// shows that nothing is held back.
TEST(OpenAiCompat, HandsOutEachPieceTheMomentItArrives)
{
    fakes::FakeHttpServer server;
    fakes::Signal first_seen;
    int sent = 0;
    server.on("POST", "/v1/chat/completions")
        .stream(200, [&](std::stop_token const& stop) -> std::optional<std::string> {
            ++sent;
            if (sent == 1)
                return "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n";
            // The wait takes the stop token so that it can end without the signal, for instance
            // when the test has failed early. It then falls through to the empty result, as the
            // third call does.
            if (sent == 2 && first_seen.wait(stop))
                return "data: {\"choices\":[{\"delta\":{\"content\":\"second\"}}]}\n\ndata: [DONE]\n\n";
            return std::nullopt;
        });
    auto provider = provider_for(server);
    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value());
    auto first = (*stream)->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(event_json(*first), R"({"type":"text","text":"first"})");
    // Must come after the check of the first event. Signalled earlier, the second piece could
    // already be there when next() is called, and the test would no longer show prompt delivery.
    first_seen.notify();
    // Only the first remaining event is compared, because the [DONE] marker adds a done event
    // after it.
    EXPECT_EQ(drain(**stream).front(), R"({"type":"text","text":"second"})");
}

// Errors inside a stream do not end it: four chunks and a dropped connection give six events. Only
// an error object has its message quoted; a null and a bare string both become "provider error".
// The third chunk carries an error and a text and gives both, the error first.
TEST(OpenAiCompat, ErrorChunksAndDroppedConnections)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/chat/completions")
        .stream(200,
            {"data: {\"error\":{\"message\":\"rate limited\"}}\n\n", "data: {\"error\":null}\n\n",
                "data: {\"error\":\"boom\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
                "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n"})
        .then_drop();
    auto provider = provider_for(server);
    auto stream = provider.chat(simple_request());
    ASSERT_TRUE(stream.has_value());
    auto events = drain(**stream);
    ASSERT_EQ(events.size(), 6U) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], R"({"type":"error","message":"rate limited"})");
    EXPECT_EQ(events[1], R"({"type":"error","message":"provider error"})");
    EXPECT_EQ(events[2], R"({"type":"error","message":"provider error"})");
    EXPECT_EQ(events[3], R"({"type":"text","text":"x"})");
    EXPECT_EQ(events[4], R"({"type":"text","text":"y"})");
    // Only the beginning is compared, since the rest is the transport's own wording. A connection
    // lost before [DONE] ends in this error and not in a done event.
    EXPECT_TRUE(events[5].starts_with(R"({"type":"error","message":"stream error: )")) << events[5];
}

// A call may be completed by a finish reason or by [DONE] alone. Both ways must hand it out, and
// with a generated id when the service sent none, since a tool result refers to its call by id.
TEST(OpenAiCompat, CallsWithoutIdGetOneOnEveryPath)
{
    std::regex const generated(R"(call_[0-9a-f]{32})");
    char const* const endings[] = {"{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}", "[DONE]"};
    for (auto const* ending : endings) {
        SCOPED_TRACE(ending);
        // A new decoder for each ending, so that a call gathered in the first pass cannot show up
        // in the second.
        ChunkDecoder decoder;
        std::vector<records::TurnEvent> events;
        decode_openai_chunk(decoder,
            StreamItem(
                R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"n","arguments":""}}]}}]})"),
            events);
        decode_openai_chunk(decoder, StreamItem(ending), events);
        ASSERT_FALSE(events.empty());
        // Gives null when the event is of another kind, so the check below also covers the type
        // before the pointer is used.
        auto const* call = std::get_if<records::ToolCallEvent>(&events[0]);
        ASSERT_NE(call, nullptr);
        EXPECT_TRUE(std::regex_match(call->id, generated)) << call->id;
        EXPECT_EQ(call->input, json::Value(json::Object {}));
    }
    ChunkDecoder decoder;
    // A call cut short by the content filter is dropped: although it has an id and a finish reason
    // arrives, no event comes out.
    auto filtered = decode_openai_chunk(decoder,
        StreamItem(
            R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]},"finish_reason":"content_filter"}]})"));
    EXPECT_TRUE(filtered.empty());
}

TEST(OpenAiCompat, RefusalsCarryTheServiceText)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/v1/chat/completions").reply(401, "bad key");
    server.on("GET", "/v1/models").reply(403, "nope");
    auto provider = provider_for(server);
    auto refused = provider.chat(simple_request());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full_text(), "oa 401 Unauthorized: bad key");
    EXPECT_TRUE(refused.error().is(ErrorKind::Http));
    // The three operations word a refusal differently: chat gives name, status and body, the
    // listing gives the path and status without the body "nope", and test() gives the bare code
    // with the body.
    EXPECT_EQ(provider.list_models().error().full_text(), "oa /models: 403 Forbidden");
    EXPECT_EQ(provider.test().error().full_text(), "403 nope");
}

TEST(OpenAiCompat, RetriesOnceWithoutPictures)
{
    fakes::FakeHttpServer server;
    // The answers are used up in order: the first request gets the 400, the second the stream. The
    // refusal has IMAGE in capitals and must still be recognised as being about pictures.
    server.on("POST", "/v1/chat/completions")
        .reply(400, R"({"error":"This model does not support IMAGE input"})")
        .stream(200, {"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"});
    auto provider = provider_for(server);
    auto request = simple_request("retry-model-1");
    request.messages = {message(Role::user, {TextPart {"see"}, ImagePart {"image/png", "QUJD", "a.png"}})};
    // Nothing is known about this name yet. It has to be asked before the chat, because the
    // refusal changes the answer to false.
    EXPECT_EQ(provider.vision("retry-model-1"), std::nullopt);
    auto stream = provider.chat(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
    // The counts are null, not zero, because this stream carries no usage chunk.
    EXPECT_EQ(drain(**stream),
        (std::vector<std::string> {R"({"type":"text","text":"ok"})",
            R"({"type":"done","input_tokens":null,"output_tokens":null})"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].body.find("image_url"), std::string::npos);
    // The first attempt sends the picture and the second the same request with a line of text in
    // its place. Comparing with the writer's own output shows that nothing else differs between
    // the two.
    EXPECT_EQ(requests[0].body, openai_request_text(request));
    EXPECT_EQ(requests[1].body, openai_request_text(request, Pictures::as_texts));
    EXPECT_EQ(parse_json(requests[1].body)["messages"],
        parse_json(
            R"j([{"role":"user","content":"see\n(A picture was here; this model cannot see pictures, so it was left out.)"}])j"));
    // The refusal is remembered for the model: the answer goes from unknown to a definite no.
    EXPECT_EQ(provider.vision("retry-model-1"), false);
    EXPECT_FALSE(provider.supports_images("retry-model-1"));

    // A 400 that says nothing of pictures is not retried, even though this request still holds
    // one: the error is passed on and the server sees a single request.
    fakes::FakeHttpServer other;
    other.on("POST", "/v1/chat/completions").reply(400, "context too long");
    auto plain = provider_for(other);
    request.model = "retry-model-2";
    auto failed = plain.chat(request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(), "oa 400 Bad Request: context too long");
    EXPECT_EQ(other.requests().size(), 1U);
}

TEST(OpenAiCompat, ListsModels)
{
    fakes::FakeHttpServer server;
    // Entries without a string id are skipped, here the number 5 and the bare string, and the rest
    // are sorted: "alpha" comes before "zeta" although it was sent last.
    server.on("GET", "/v1/models").reply(200, R"({"data":[{"id":"zeta"},{"id":5},"bare",{"id":"alpha"}]})");
    auto listed = provider_for(server).list_models();
    ASSERT_TRUE(listed.has_value()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].key, "oa/alpha");
    EXPECT_EQ((*listed)[1].model, "zeta");

    auto configured = provider_for(server, {"b", "a"}).list_models();
    ASSERT_TRUE(configured.has_value());
    // Configured models keep their given order, b before a, and cost no request, so the count
    // below stays at one.
    EXPECT_EQ((*configured)[0].model, "b");
    EXPECT_EQ(server.requests().size(), 1U);
    // Unlike the listing, test() contacts the service even when models are configured, which
    // raises the count to two.
    EXPECT_TRUE(provider_for(server, {"b"}).test().has_value());
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST(OpenAiCompat, RequestBody)
{
    ChatRequest request;
    request.model = "m";
    request.max_tokens = 10;
    // An empty prompt is not the same as none: it is still sent as a system message with empty
    // content.
    request.system = "";
    request.temperature = 0.7F;
    request.tools = {ToolDef {"t", "d", json::Object {{"type", "object"}}}};
    // Six messages become seven, plus the system message in front. The tool message splits into
    // one message per result, and its picture moves to a user message behind both, so that the
    // results stay together. The text in the last tool message is not sent, and the flag on the
    // second result leaves no trace in the body. A document is joined to plain text after a blank
    // line, but becomes a part of its own beside a picture.
    request.messages = {
        message(Role::assistant, {ToolCallPart {"c1", "t", json::Object {{"b", 1}, {"a", 2}}}}),
        message(Role::assistant, {TextPart {"plain"}}),
        message(Role::user,
            {ImagePart {"image/jpeg", "AA", "x.jpg"}, DocumentPart {"application/pdf", "BB", "doc.pdf"}}),
        message(Role::user, {TextPart {"read"}, DocumentPart {"application/pdf", "BB", "doc.pdf"}}),
        message(Role::tool,
            {ToolResultPart {"c1", "r1", false}, ImagePart {"image/png", "CC", "s.png"},
                ToolResultPart {"c2", "r2", true}}),
        message(Role::tool, {TextPart {"ignored"}}),
    };
    auto body = parse_json(openai_request_text(request));
    // Both sides are parsed, so the order of members does not count here. The temperature is 0.7F
    // widened to a double, hence 0.699999988079071. The tool arguments are a string holding JSON,
    // and the order inside that string does count: b and a were given, a and b are expected.
    auto expected
        = parse_json(R"({"max_tokens":10,"model":"m","stream":true,"stream_options":{"include_usage":true},
        "temperature":0.699999988079071,
        "tools":[{"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object"}}}],
        "messages":[
          {"role":"system","content":""},
          {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{\"a\":2,\"b\":1}"}}]},
          {"role":"assistant","content":"plain"},
          {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AA"}},
            {"type":"text","text":"[Attached PDF: doc.pdf. No text could be extracted on this machine.]"}]},
          {"role":"user","content":"read\n\n[Attached PDF: doc.pdf. No text could be extracted on this machine.]"},
          {"role":"tool","tool_call_id":"c1","content":"r1"},
          {"role":"tool","tool_call_id":"c2","content":"r2"},
          {"role":"user","content":[{"type":"text","text":"The picture from the tool call above."},
            {"type":"image_url","image_url":{"url":"data:image/png;base64,CC"}}]}]})");
    EXPECT_EQ(body, expected) << json::to_string(body);
}

// The body as the service gets it, to the byte: members in the byte order of their names, and for a
// model that refused pictures each picture a line saying it was left out.
TEST(OpenAiCompat, RequestText)
{
    // An empty as_texts stands for "same as sent". A case with a picture has to fill it in,
    // because the loop also takes it as the mark of a request that sends pictures.
    struct Case {
        char const* name;
        ChatRequest request;
        std::string sent;
        // When it differs from what is sent with pictures.
        std::string as_texts = {};
    };
    auto with = [](std::vector<ChatMessage> messages, std::optional<std::string> system = std::nullopt) {
        ChatRequest request;
        // The quotes must be escaped in the body while the slash stays as it is.
        request.model = "fake/m \"quoted\"";
        request.max_tokens = 8192;
        // Left unset, no system message is written at all, as the first case shows with its empty
        // message list.
        request.system = std::move(system);
        request.messages = std::move(messages);
        return request;
    };
    std::vector<Case> cases = {
        {"no messages", with({}),
            R"j({"max_tokens":8192,"messages":[],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"a system prompt and one line",
            with({message(Role::user, {TextPart {"Hi \u00e9\n\t\"there\"\x01"}})}, "You plan\nkitchens."),
            R"j({"max_tokens":8192,"messages":[{"content":"You plan\nkitchens.","role":"system"},{"content":"Hi é\n\t\"there\"\u0001","role":"user"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"texts in pieces",
            with({message(Role::user, {TextPart {"a"}, TextPart {"b"}}),
                message(Role::assistant, {TextPart {"c"}, TextPart {"d"}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"ab","role":"user"},{"content":"cd","role":"assistant"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"a system message in the list", with({message(Role::system, {TextPart {"rules"}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"rules","role":"system"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"a document alone", with({message(Role::user, {DocumentPart {"application/pdf", "BB", "a.pdf"}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"\n\n[Attached PDF: a.pdf. No text could be extracted on this machine.]","role":"user"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"two documents",
            with({message(Role::user,
                {TextPart {"t"}, DocumentPart {"application/pdf", "B", "a.pdf"},
                    DocumentPart {"application/pdf", "C", "b.pdf"}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"t\n\n[Attached PDF: a.pdf. No text could be extracted on this machine.]\n\n[Attached PDF: b.pdf. No text could be extracted on this machine.]","role":"user"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"text and calls",
            with({message(Role::assistant,
                {TextPart {"Let me look."}, ToolCallPart {"c1", "read", json::Object {{"p", "x"}}},
                    ToolCallPart {"c2", "list", json::Object {}}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"Let me look.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":\"x\"}","name":"read"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":"list"},"id":"c2","type":"function"}]}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"a picture among texts",
            with({message(
                Role::user, {TextPart {"see"}, ImagePart {"image/png", "AA", "a.png"}, TextPart {"this"}})}),
            R"j({"max_tokens":8192,"messages":[{"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},{"text":"this","type":"text"}],"role":"user"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j",
            R"j({"max_tokens":8192,"messages":[{"content":"see\n(A picture was here; this model cannot see pictures, so it was left out.)\nthis","role":"user"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"results without pictures", with({message(Role::tool, {ToolResultPart {"c1", "out", false}})}),
            R"j({"max_tokens":8192,"messages":[{"content":"out","role":"tool","tool_call_id":"c1"}],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
        {"an empty tool message", with({message(Role::tool, {})}),
            R"j({"max_tokens":8192,"messages":[],"model":"fake/m \"quoted\"","stream":true,"stream_options":{"include_usage":true}})j"},
    };
    ChatRequest full;
    full.model = "m";
    full.max_tokens = 10;
    full.system = "";
    full.temperature = 0.7F;
    full.tools = {ToolDef {"t", "d", json::Object {{"type", "object"}, {"properties", json::Object {}}}},
        ToolDef {"u", "e\"", json::Object {}}};
    // Pictures stand between and after the results, yet both are expected in one user message
    // behind the second result, introduced by a single sentence.
    full.messages = {
        message(Role::assistant, {ToolCallPart {"c1", "t", json::Object {{"b", 1}, {"a", 2}}}}),
        message(Role::user,
            {ImagePart {"image/jpeg", "AA", "x.jpg"}, DocumentPart {"application/pdf", "BB", "doc.pdf"}}),
        message(Role::tool,
            {ToolResultPart {"c1", "r1", false}, ImagePart {"image/png", "CC", "s.png"},
                ToolResultPart {"c2", "r2", true}, ImagePart {"image/png", "DD", "t.png"}}),
    };
    // Without pictures, content that was a list of parts collapses into one string with a line
    // break between the parts. So the document line follows the picture line directly, without the
    // blank line it gets after plain text.
    cases.push_back({"every kind of part, tools and a temperature", std::move(full),
        R"j({"max_tokens":10,"messages":[{"content":"","role":"system"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"t"},"id":"c1","type":"function"}]},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AA"},"type":"image_url"},{"text":"[Attached PDF: doc.pdf. No text could be extracted on this machine.]","type":"text"}],"role":"user"},{"content":"r1","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":"c2"},{"content":[{"text":"The picture from the tool call above.","type":"text"},{"image_url":{"url":"data:image/png;base64,CC"},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,DD"},"type":"image_url"}],"role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,"tools":[{"function":{"description":"d","name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"},{"function":{"description":"e\"","name":"u","parameters":{}},"type":"function"}]})j",
        R"j({"max_tokens":10,"messages":[{"content":"","role":"system"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"t"},"id":"c1","type":"function"}]},{"content":"(A picture was here; this model cannot see pictures, so it was left out.)\n[Attached PDF: doc.pdf. No text could be extracted on this machine.]","role":"user"},{"content":"r1","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":"c2"},{"content":"The picture from the tool call above.\n(A picture was here; this model cannot see pictures, so it was left out.)\n(A picture was here; this model cannot see pictures, so it was left out.)","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,"tools":[{"function":{"description":"d","name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"},{"function":{"description":"e\"","name":"u","parameters":{}},"type":"function"}]})j"});
    // Tools of the names above with other definitions: a text kept for a name is not used for them.
    ChatRequest changed;
    changed.model = "m";
    changed.max_tokens = 10;
    // Each tool differs from those of the case before in one respect: t in its schema, u in its
    // description, t2 in its name only. A kept text may be reused only when all three agree.
    changed.tools
        = {ToolDef {"t", "d", json::Object {{"type", "string"}}}, ToolDef {"u", "e", json::Object {}},
            ToolDef {"t2", "d", json::Object {{"type", "object"}, {"properties", json::Object {}}}}};
    cases.push_back({"tools of the same names, defined otherwise", std::move(changed),
        R"j({"max_tokens":10,"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description":"d","name":"t","parameters":{"type":"string"}},"type":"function"},{"function":{"description":"e","name":"u","parameters":{}},"type":"function"},{"function":{"description":"d","name":"t2","parameters":{"properties":{},"type":"object"}},"type":"function"}]})j"});
    // Every case twice, so that the tools' texts are also copied from what the first round kept.
    auto const rounds = cases.size() * 2;
    // Goes through the whole list and then again, rather than running each case twice in a row.
    // The two cases with tools thus take turns, and t and u change their definition within each
    // round and back again in the second.
    for (std::size_t round = 0; round < rounds; ++round) {
        auto const& c = cases[round % cases.size()];
        SCOPED_TRACE(c.name);
        auto const sent = openai_request_text(c.request);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(
            openai_request_text(c.request, Pictures::as_texts), c.as_texts.empty() ? c.sent : c.as_texts);
        // Ties the test for pictures to the writer: it must say yes exactly for the cases whose
        // two forms differ.
        EXPECT_EQ(sends_pictures(c.request), !c.as_texts.empty());
        // Written as our own writer writes the same value.
        EXPECT_EQ(json::to_string(parse_json(sent)), sent);
    }
}

// A request offering the tools of the last is written without writing their definitions again; a
// changed definition is written anew.
TEST(OpenAiCompat, RequestToolsAreWrittenOnce)
{
    ChatRequest request;
    request.model = "m";
    request.max_tokens = 10;
    // These names must not be used with the same definitions by another test in this program.
    // Their texts could then be kept already, and the first request would write fewer than two.
    request.tools = {ToolDef {"kept_a", "first", json::Object {{"type", "object"}}},
        ToolDef {"kept_b", "second", json::Object {{"type", "object"}}}};
    // The counter runs on across requests and tests, so only the difference from this point means
    // anything.
    auto const before = tool_texts_written();
    auto const first = openai_request_text(request);
    EXPECT_EQ(tool_texts_written() - before, 2U);
    EXPECT_EQ(openai_request_text(request), first);
    // Tool definitions hold no pictures, so this form shares the kept texts and the count stays at
    // two.
    EXPECT_EQ(openai_request_text(request, Pictures::as_texts), first);
    EXPECT_EQ(tool_texts_written() - before, 2U);

    // Only the second tool changes, so one text is written and the count goes from two to three;
    // the first is still copied.
    request.tools[1].input_schema = json::Object {{"type", "object"}, {"required", json::Array {"x"}}};
    auto const changed = openai_request_text(request);
    EXPECT_EQ(tool_texts_written() - before, 3U);
    EXPECT_NE(changed.find(R"("required":["x"])"), std::string::npos) << changed;
    request.tools[0].description = "first, again";
    // The request has to be written before the count is read: it is this call that writes the new
    // description and brings the count to four.
    EXPECT_NE(openai_request_text(request).find("first, again"), std::string::npos);
    EXPECT_EQ(tool_texts_written() - before, 4U);

    // A zero and a negative zero are equal values written differently: each is written as it is.
    ChatRequest zero;
    zero.model = "m";
    zero.tools = {ToolDef {"kept_zero", "z", json::Object {{"minimum", 0.0}}}};
    auto const positive = openai_request_text(zero);
    // Since 0.0 == -0.0, comparing schemas by value alone would find them equal and send the kept
    // text of the positive zero.
    zero.tools[0].input_schema = json::Object {{"minimum", -0.0}};
    auto const negative = openai_request_text(zero);
    EXPECT_EQ(json::to_string(parse_json(negative)), negative);
    EXPECT_NE(positive, negative);
    // Four from above and one for each zero.
    EXPECT_EQ(tool_texts_written() - before, 6U);
}

TEST(OpenAiCompat, VisionGuess)
{
    struct Guess {
        char const* model;
        // Three answers are possible: yes, no, and empty for a name that tells nothing, as with
        // "mistral-large".
        std::optional<bool> answer;
    };
    // Near misses matter most here. "gpt-4o-mini" sees pictures while "gpt-oss-120b" does not, the
    // word "vision" in a name is not enough by itself, and "Qwen2-VL-7B" has to be recognised in
    // mixed case.
    Guess const guesses[] = {{"gpt-4o-mini", true}, {"o1-mini", false}, {"gpt-oss-120b", false},
        {"mistral-large", std::nullopt}, {"o3-mini", false}, {"llama-3.1-vision", false},
        {"Qwen2-VL-7B", true}};
    for (auto const& g : guesses) {
        SCOPED_TRACE(g.model);
        EXPECT_EQ(vision_guess(g.model), g.answer);
    }
}

} // namespace
} // namespace qlm::providers::openai_test

namespace qlm::providers::openai_test {
namespace {

// Feeds single chunks of odd shape straight to the decoder. Whatever the shape, a chunk gives its
// proper events or none, and never an error of the decoder's own.
TEST(OpenAiCompat, DecodesUnusualChunksLikeAnyOther)
{
    struct Case {
        char const* name;
        char const* data;
        std::vector<std::string> events;
    };
    // Only the first choice is read. Of a repeated member the last one wins, so "a" then "b" gives
    // "b". An error is reported before the text even when it stands behind it in the chunk. One
    // stray bracket after the object voids the whole chunk, including the text already complete in
    // it.
    Case const cases[] = {
        {"plain",
            R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"a\nb"},"finish_reason":null}]})",
            {R"({"type":"text","text":"a\nb"})"}},
        {"second choice ignored", R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})",
            {R"({"type":"text","text":"one"})"}},
        {"empty content", R"({"choices":[{"delta":{"content":""}}]})", {}},
        {"content not a string", R"({"choices":[{"delta":{"content":5}}]})", {}},
        {"repeated choices",
            R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
            {R"({"type":"text","text":"b"})"}},
        {"repeated content", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
            {R"({"type":"text","text":"b"})"}},
        {"error beside text", R"({"choices":[{"delta":{"content":"a"}}],"error":{"message":"m"}})",
            {R"({"type":"error","message":"m"})", R"({"type":"text","text":"a"})"}},
        {"empty choices", R"({"choices":[]})", {}},
        {"trailing bytes", R"({"choices":[{"delta":{"content":"a"}}]}])", {}},
        {"not an object", R"([1])", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that nothing carried over from an earlier chunk can add to the
        // events.
        ChunkDecoder decoder;
        std::vector<std::string> events;
        for (auto const& event : decode_openai_chunk(decoder, StreamItem(c.data)))
            events.push_back(testing::event_json(event));
        EXPECT_EQ(events, c.events);
    }
}

} // namespace
} // namespace qlm::providers::openai_test
