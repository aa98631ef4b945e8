/*
 * Runs a real HTTP server on a loopback port and checks what a client receives when a body or
 * query string is read or refused. Each test builds its own Node, whose constructor adds the
 * routes, binds the listener and then starts the server. Requests go out through post, the HTTP
 * client or a raw socket. Refused input is answered in plain text, while an error the handler
 * itself reports is JSON.
 */
#include "server/api/api.hpp"

#include "core/http/http_client.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "server/router.hpp"

#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qlm::api::socket_test {
namespace {

using namespace std::chrono_literals;
using test_support::RawSocket;
using ::testing::HasSubstr;

struct SendBody {
    std::string text;
    std::vector<std::string> attachments;
    std::optional<std::string> agent;
};
// Only text must be present. agent can hold filler of any length, which the limit test uses to
// reach an exact body size.
QLM_RECORD(SendBody, field(&Self::text, "text", required),
    field(&Self::attachments, "attachments", defaulted), field(&Self::agent, "agent", defaulted));

struct SharedMessagesQuery {
    std::string chat;
    std::int64_t after = 0;
};
QLM_RECORD(
    SharedMessagesQuery, field(&Self::chat, "chat", required), field(&Self::after, "after", defaulted));

constexpr std::size_t SMALL_LIMIT = 64;

// The node's router on 127.0.0.1 with a few routes that read bodies and query strings as the route
// families do, each in one line.
struct Node {
    // The handlers capture this, so the Node must stay at its address; its atomic member already
    // rules out copying and moving.
    Node()
    {
        auto router = std::make_shared<server::Router>();
        QLM_MUST(router->add(server::Method::Post, "/api/sessions/:id/send", [this](Request& request) {
            ++handled;
            // What json_body refuses is returned from the handler by QLM_API_TRY, so the check for
            // empty text sees only a body that fits SendBody.
            auto body = QLM_API_TRY(json_body<SendBody>(request));
            if (body.text.empty())
                return error_response(Error("empty message"));
            return json_response(
                json::Object {{"id", std::string(*request.param("id"))}, {"text", body.text}});
        }));
        QLM_MUST(router->add(
            server::Method::Post, "/api/account/support",
            [this](Request& request) {
                ++handled;
                auto body = QLM_API_TRY(json_body<json::Value>(request));
                return json_response(body);
            },
            SMALL_LIMIT));
        QLM_MUST(router->add(server::Method::Get, "/api/shared/messages", [](Request& request) {
            auto query = QLM_API_TRY(query_record<SharedMessagesQuery>(request));
            return json_record_response(query);
        }));
        // Port 0 lets the system choose a free port, so tests do not compete for a fixed one; url
        // asks the server which port it got.
        auto listener = QLM_MUST(server::http::Listener::bind("127.0.0.1", 0));
        server = QLM_MUST(server::http::Server::start(std::move(listener), server::make_service(router)));
    }

    std::string url(std::string_view path) const
    {
        return fmt::format("http://127.0.0.1:{}{}", server->port(), path);
    }

    std::atomic<int> handled {0};
    // Declared after handled and so destroyed before it, which keeps the counter alive while the
    // server is being torn down.
    std::unique_ptr<server::http::Server> server;
};

qlm::http::Response post(
    Node const& node, std::string_view path, std::string body, std::string_view content_type)
{
    qlm::http::Request request {.method = "POST", .url = node.url(path), .body = std::move(body)};
    request.headers.add("content-type", std::string(content_type));
    request.options = {.connect_timeout = 10s, .total_timeout = 60s};
    auto response = qlm::http::send(request);
    EXPECT_TRUE(response) << response.error().full_text();
    // After a failed send the caller gets a default Response, so its checks can go on without
    // reading a value that is not there.
    return response ? *response : qlm::http::Response {};
}

TEST(ApiOverSockets, BodyRefusalsAndAnswersThroughTheRouter)
{
    Node node;
    struct Case {
        char const* name;
        std::string body;
        char const* content_type;
        int status;
        char const* answer_type;
        std::string answer;
    };
    // Must outlive cases, which keep only the pointer from c_str.
    std::string const plain = "text/plain; charset=utf-8";
    // The statuses tell the refusals apart: 415 for the content type, 400 for text that is not
    // complete JSON, 422 for JSON of the wrong shape. Columns count from 1: the cut-off body has 8
    // bytes and fails at column 8, the 5 is the 10th byte of its body, and an empty body reports
    // column 0. Text after a complete value is ignored, as the first case shows.
    std::vector<Case> const cases = {
        {"read", R"({"text":"hi"} and more)", "application/json", 200, "application/json",
            R"({"id":"abc","text":"hi"})"},
        {"handler failure", R"({"text":""})", "application/json; charset=utf-8", 400, "application/json",
            R"({"error":"empty message"})"},
        {"not JSON", R"({"text":"hi"})", "text/plain", 415, plain.c_str(),
            "Expected request with `Content-Type: application/json`"},
        {"malformed", R"({"text":)", "application/json", 400, plain.c_str(),
            "Failed to parse the request body as JSON: text: EOF while parsing a value at line 1 column 8"},
        {"empty", "", "application/json", 400, plain.c_str(),
            "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"does not fit", R"({"text": 5})", "application/json", 422, plain.c_str(),
            "Failed to deserialize the JSON body into the target type: text: invalid type: integer `5`, "
            "expected a "
            "string at line 1 column 10"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const response = post(node, "/api/sessions/abc/send", c.body, c.content_type);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("content-type"), c.answer_type);
        EXPECT_EQ(response.body, c.answer);
    }
}

TEST(ApiOverSockets, MissingContentTypeIsRefused)
{
    Node node;
    RawSocket raw(node.server->port());
    // post puts a content type on every request, so this one is written by hand. The body is 13
    // bytes, matching Content-Length, and Connection: close asks the server to end the connection,
    // which read_until_closed waits for.
    ASSERT_TRUE(raw.send("POST /api/sessions/abc/send HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n"
                         "Connection: close\r\n\r\n{\"text\":\"hi\"}"));
    auto const answer = raw.read_until_closed();
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 415 Unsupported Media Type\r\n"));
    EXPECT_THAT(answer, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
    EXPECT_TRUE(answer.ends_with("\r\n\r\nExpected request with `Content-Type: application/json`")) << answer;
}

TEST(ApiOverSockets, BodyLimitAtTheExactByte)
{
    Node node;
    // The default limit of a route without its own, as JSON text of exactly that size.
    auto const padded = [](std::size_t size) {
        std::string body = R"({"text":"x","agent":")";
        // The opening takes 21 bytes and the closing quote and brace 2, so a size of 30 gets 7
        // letters. size must be at least 23, or the unsigned subtraction wraps around.
        body += std::string(size - body.size() - 2, 'a');
        body += "\"}";
        return body;
    };
    auto const at_limit
        = post(node, "/api/sessions/abc/send", padded(server::http::DEFAULT_BODY_LIMIT), "application/json");
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, R"({"id":"abc","text":"x"})");
    auto const over = post(
        node, "/api/sessions/abc/send", padded(server::http::DEFAULT_BODY_LIMIT + 1), "application/json");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    // A route with its own limit.
    std::string const exact = "\"" + std::string(SMALL_LIMIT - 2, 'a') + "\"";
    // 62 letters and two quotes make the 64 bytes; the requests below rely on this being exact.
    ASSERT_EQ(exact.size(), SMALL_LIMIT);
    EXPECT_EQ(post(node, "/api/account/support", exact, "application/json").status, 200);
    // The added blank is white space that JSON allows, so the 65th byte can be refused only for
    // the size.
    auto const small_over = post(node, "/api/account/support", exact + " ", "application/json");
    EXPECT_EQ(small_over.status, 413);
    EXPECT_EQ(small_over.body, "Failed to buffer the request body: length limit exceeded");
    // The content type is looked at before the size.
    EXPECT_EQ(post(node, "/api/account/support", exact + " ", "text/plain").status, 415);
}

TEST(ApiOverSockets, QueryRecords)
{
    Node node;
    struct Case {
        char const* target;
        int status;
        char const* body;
    };
    Case const cases[] = {
        {"/api/shared/messages?chat=abc&after=%2B5", 200, R"({"chat":"abc","after":5})"},
        {"/api/shared/messages?chat=a+b", 200, R"({"chat":"a b","after":0})"},
        {"/api/shared/messages", 400, "Failed to deserialize query string: missing field `chat`"},
        {"/api/shared/messages?chat=a&chat=b", 400,
            "Failed to deserialize query string: duplicate field `chat`"},
        {"/api/shared/messages?chat=a&after=", 400,
            "Failed to deserialize query string: cannot parse integer from empty string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = qlm::http::send({.method = "GET",
            .url = node.url(c.target),
            .options = {.connect_timeout = 10s, .total_timeout = 30s}});
        // ASSERT, because the lines below read the response, which a failed send does not have.
        ASSERT_TRUE(response) << response.error().full_text();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->headers.get("content-type"),
            c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
        EXPECT_EQ(response->body, c.body);
    }
}

} // namespace
} // namespace qlm::api::socket_test
