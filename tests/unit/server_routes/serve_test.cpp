#include "server/routes/serve.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <stop_token>

namespace qlm::api::test {
namespace {

using json::Array;
using json::Object;

json::Object object_of(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed && parsed->is_object()) << text;
    return parsed && parsed->is_object() ? parsed->object() : json::Object {};
}

TEST(ServedBody, TheModelsSettingsMeetTheCallersMessagesAsLlamaServerExpects)
{
    local::ResolvedModel const plain {.file = "m.gguf"};
    local::ResolvedModel const variant {.file = "base.gguf", .system = "Be brief.", .temperature = 0.2F};
    local::ResolvedModel const blank {.file = "base.gguf", .blank_system = true};
    local::ResolvedModel const odd {.file = "m.gguf", .temperature = std::numeric_limits<float>::quiet_NaN()};
    struct Case {
        char const* name;
        local::ResolvedModel const& model;
        char const* body;
        char const* sent;
    };
    std::vector<Case> const cases {
        {"a plain file is only named", plain,
            R"({"model":"m.gguf","messages":[{"role":"user","content":"Hi"}],"stream":true})",
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"m.gguf","stream":true})"},
        {"the system text goes before the caller's, two line breaks between", variant,
            R"({"model":"variant:v","messages":[{"role":"system","content":"Mine."},{"role":"user","content":"Hi"}]})",
            R"({"messages":[{"content":"Be brief.\n\nMine.","role":"system"},{"content":"Hi","role":"user"}],"model":"base.gguf","temperature":0.20000000298023224})"},
        {"a system message of parts keeps only the model's text", variant,
            R"({"model":"variant:v","messages":[{"role":"system","content":[{"type":"text","text":"x"}]}],"temperature":null})",
            R"({"messages":[{"content":"Be brief.\n\n","role":"system"}],"model":"base.gguf","temperature":0.20000000298023224})"},
        {"no system message: one is put first", variant,
            R"({"model":"variant:v","messages":[{"role":"user","content":"Hi"}],"temperature":1})",
            R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],"model":"base.gguf","temperature":1})"},
        {"without messages nothing is put in", variant, R"({"model":"variant:v"})",
            R"({"model":"base.gguf","temperature":0.20000000298023224})"},
        {"messages that are no list stay as they are", variant,
            R"({"model":"variant:v","messages":"Hi","temperature":0.5})",
            R"({"messages":"Hi","model":"base.gguf","temperature":0.5})"},
        {"an empty list gets the system message", variant,
            R"({"model":"variant:v","messages":[],"temperature":0})",
            R"({"messages":[{"content":"Be brief.","role":"system"}],"model":"base.gguf","temperature":0})"},
        {"a first entry that is no object is no system message", variant,
            R"({"model":"variant:v","messages":["system"],"temperature":0})",
            R"({"messages":[{"content":"Be brief.","role":"system"},"system"],"model":"base.gguf","temperature":0})"},
        {"the built-in system text left out: a blank one", blank,
            R"({"model":"variant:b","messages":[{"role":"user","content":"Hi"}]})",
            R"({"messages":[{"content":"","role":"system"},{"content":"Hi","role":"user"}],"model":"base.gguf"})"},
        {"the built-in system text left out, the caller's kept", blank,
            R"({"model":"variant:b","messages":[{"role":"system","content":"Mine."}]})",
            R"({"messages":[{"content":"Mine.","role":"system"}],"model":"base.gguf"})"},
        {"a temperature that is no number is null", odd, R"({"model":"m.gguf"})",
            R"({"model":"m.gguf","temperature":null})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = object_of(c.body);
        adjust_served_body(body, c.model);
        EXPECT_EQ(json::to_string(body), c.sent);
    }
}

// The whole body of an answer: a first piece made with it, then one producer call per piece.
std::vector<std::string> pieces_of(server::http::Response& answer)
{
    std::vector<std::string> pieces;
    if (!answer.is_streamed())
        return {answer.body};
    if (!answer.body.empty())
        pieces.push_back(answer.body);
    std::stop_source stop;
    while (true) {
        auto piece = answer.stream(stop.get_token());
        EXPECT_TRUE(piece) << piece.error().full_text();
        if (!piece || !*piece)
            return pieces;
        pieces.push_back(std::move(**piece));
    }
}

TEST(ServedRelay, EachPieceIsPassedOnBeforeLlamaServerSendsTheNext)
{
    fakes::FakeHttpServer llama;
    fakes::Signal first_seen;
    std::size_t sent = 0;
    llama.on("POST", "/v1/chat/completions")
        .stream(200,
            [&](std::stop_token const& stop) -> std::optional<std::string> {
                if (sent == 1 && !first_seen.wait(stop))
                    return std::nullopt;
                return ++sent <= 2
                    ? std::optional<std::string>("data: piece " + std::to_string(sent) + "\n\n")
                    : std::nullopt;
            },
            {{"content-type", "text/event-stream"}, {"x-llama", "kept back"}});
    auto answer = relay_completion(llama.url("/v1/chat/completions"), R"({"stream":true})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("content-type"), "text/event-stream");
    EXPECT_FALSE(answer.headers.contains("x-llama"));
    ASSERT_TRUE(answer.is_streamed());
    // The first piece leaves with the head.
    EXPECT_EQ(answer.body, "data: piece 1\n\n");
    answer.body.clear();
    first_seen.notify();
    EXPECT_EQ(pieces_of(answer), std::vector<std::string> {"data: piece 2\n\n"});
    auto const requests = llama.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"stream":true})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST(ServedRelay, StatusBodyAndTypeComeAsLlamaServerGivesThem)
{
    fakes::FakeHttpServer llama;
    llama.on("POST", "/error")
        .reply(500, R"({"error":{"code":500,"message":"boom"}})",
            {{"content-type", "application/json; charset=utf-8"}});
    llama.on("POST", "/untyped").reply(200, "{}");
    llama.on("POST", "/odd-type").reply(200, "{}", {{"content-type", "text/plain; name=\xc3\xa9"}});
    llama.on("POST", "/empty").reply(503, "", {{"content-type", "text/event-stream"}});
    struct Case {
        char const* path;
        std::uint16_t status;
        char const* type;
        char const* body;
    };
    std::vector<Case> const cases {
        {"/error", 500, "application/json; charset=utf-8", R"({"error":{"code":500,"message":"boom"}})"},
        {"/untyped", 200, "application/json", "{}"},
        {"/odd-type", 200, "application/json", "{}"},
        {"/empty", 503, "text/event-stream", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = relay_completion(llama.url(c.path), "{}");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers.get("content-type"), c.type);
        std::string body;
        for (auto const& piece : pieces_of(answer))
            body += piece;
        EXPECT_EQ(body, c.body);
    }
}

TEST(ServedRelay, NoLlamaServerIsTheClientsErrorText)
{
    std::string url;
    {
        fakes::FakeHttpServer gone;
        url = gone.url("/v1/chat/completions");
    }
    auto answer = relay_completion(url, "{}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_FALSE(answer.is_streamed());
    auto const error = object_of(answer.body);
    EXPECT_FALSE(error.find("error")->as_string().value_or("").empty()) << answer.body;
}

class ServeRoutes : public RouteTest { };

// Every one of these is answered before the models folder is looked at for a start, so no
// llama-server is reached.
TEST_F(ServeRoutes, RequestsThatCannotLoadAModelAreRefusedBeforeAnyStart)
{
    start();
    put(dir.path() / "models" / "variants" / "v.json",
        R"({"name":"v","label":"V","base_file":"gone.gguf","system":"","temperature":null,"top_p":null,)"
        R"("ctx":null,"notes":"","remove_builtin":false})");
    struct Case {
        char const* body;
        char const* error_start;
    };
    std::vector<Case> const cases {
        {"", ""},
        {"{\"model\":", ""},
        {R"({"model":"m.gguf"} x)", ""},
        {R"({"messages":[]})", "model is required"},
        {R"({"model":""})", "model is required"},
        {R"({"model":7})", "model is required"},
        {R"(["m.gguf"])", "model is required"},
        {R"({"model":"variant:nope"})", "version nope not found"},
        {R"({"model":"gone.gguf"})", "The model file gone.gguf is not on this computer any more."},
        {R"({"model":"variant:v"})", "The model file gone.gguf is not on this computer any more."},
        {R"({"model":"../outside.gguf"})",
            "The model file ../outside.gguf is not on this computer any more."},
        {R"({"model":"/etc/passwd"})", "The model file /etc/passwd is not on this computer any more."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto in = request("POST", c.body);
        auto const answer = post_serve_v1_chat_completions(engine, in);
        EXPECT_EQ(answer.status, 400);
        auto const error = std::string(json_of(answer)["error"].as_string().value_or(""));
        EXPECT_FALSE(error.empty()) << answer.body;
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime"));
}

TEST_F(ServeRoutes, ABodyOverTheRoutesLimitIsRefusedUnread)
{
    start();
    auto in = request("POST");
    in.body_over_limit = true;
    auto const answer = post_serve_v1_chat_completions(engine, in);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServeRoutes, TheModelListNamesFilesAndVariantsByModelNotLabel)
{
    start();
    put(dir.path() / "models" / "b-model.gguf", "GGUF");
    put(dir.path() / "models" / "a-model.gguf", "GGUF");
    put(dir.path() / "models" / "variants" / "brief.json",
        R"({"name":"brief","label":"Brief one","base_file":"a-model.gguf","system":"Be brief.","temperature":null,)"
        R"("top_p":null,"ctx":null,"notes":"","remove_builtin":false})");
    auto in = request("GET");
    auto const answer = get_serve_v1_models(engine, in);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
        R"({"data":[{"id":"a-model.gguf","object":"model","owned_by":"this computer"},)"
        R"({"id":"b-model.gguf","object":"model","owned_by":"this computer"},)"
        R"({"id":"variant:brief","object":"model","owned_by":"this computer"}],"object":"list"})");
}

} // namespace
} // namespace qlm::api::test
