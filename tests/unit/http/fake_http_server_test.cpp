/*
 * Checks the scripted HTTP server that other tests rely on, over real loopback connections. A test
 * registers routes with their replies, sends requests, and then compares the answers with what the
 * server recorded. Requests go through the project's own client, except where exact bytes on one
 * connection matter; those are written to a raw socket. Besides matching and the order of replies,
 * the tests cover the server's end: hung handlers must not hold up its destruction, and a handler
 * that throws must fail the test that uses it.
 */
#include "tests/fakes/fake_http_server.hpp"

#include "core/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qlm::fakes {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Writes raw bytes to the server and reads until it closes the connection.
std::string raw_exchange(unsigned short port, std::string_view bytes)
{
    // The bytes have to ask for "Connection: close" in their last request; otherwise the server
    // may keep the connection open and the read below ends only at its time limit.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect to the fake server";
        return {};
    }
    // Bounds each recv to ten seconds, so a server that never closes makes the test fail on its
    // answer instead of hanging.
    timeval limit {.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // kill the whole test process; with it, send returns an error that the expectation reports.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string answer;
    char chunk[4096];
    while (true) {
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection, a negative value an error or the time
        // limit. Both end the loop, and what had arrived is returned.
        if (got <= 0)
            break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

Result<http::Response> get(FakeHttpServer const& server, std::string path, http::Options options = {})
{
    return http::send(http::Request {.url = server.url(path), .options = std::move(options)});
}

TEST(FakeHttpServer, AnswersInSequenceThenRepeatsTheLast)
{
    FakeHttpServer server;
    server.on("GET", "/flaky").reply(503, "busy").reply(200, "ok");
    std::vector<std::string> seen;
    // Three requests meet two replies, so the third shows that the last one repeats.
    for (int i = 0; i < 3; ++i) {
        auto response = get(server, "/flaky");
        ASSERT_TRUE(response) << response.error().full_text();
        seen.push_back(fmt::format("{} {}", response->status, response->body));
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("503 busy", "200 ok", "200 ok"));
}

TEST(FakeHttpServer, RouteMatching)
{
    struct Case {
        std::string_view name;
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    // The rows share one server and one set of routes. The body column counts only for status 200,
    // so the text of a 404 is left open.
    Case const cases[] = {
        {"exact", "GET", "/v1/models", 200, "exact"},
        {"exact ignores the query", "GET", "/v1/models?limit=100", 200, "exact"},
        {"exact with a query in the route", "GET", "/search?q=a", 200, "query a"},
        {"exact beats prefix", "GET", "/files/special", 200, "special"},
        {"longer prefix wins", "GET", "/files/deep/x.bin", 200, "deep"},
        {"prefix", "GET", "/files/x.bin", 200, "files"},
        {"any method", "DELETE", "/anything", 200, "any"},
        {"wrong method", "POST", "/v1/models", 404, ""},
        {"unmatched", "GET", "/nowhere", 404, ""},
    };
    FakeHttpServer server;
    server.on("GET", "/v1/models").reply(200, "exact");
    server.on("GET", "/search?q=a").reply(200, "query a");
    // The short prefix is registered before the longer one and before the exact path. A server
    // that took the first match would answer "files" for /files/deep/x.bin and for /files/special.
    server.on_prefix("GET", "/files/").reply(200, "files");
    server.on_prefix("GET", "/files/deep/").reply(200, "deep");
    server.on("GET", "/files/special").reply(200, "special");
    server.on("*", "/anything").reply(200, "any");
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto response = http::send(http::Request {.method = test.method, .url = server.url(test.path)});
        ASSERT_TRUE(response) << response.error().full_text();
        EXPECT_EQ(response->status, test.status);
        if (test.status == 200) {
            EXPECT_EQ(response->body, test.body);
        }
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases)) << "unmatched requests are recorded too";
    EXPECT_EQ(requests.back().path, "/nowhere");
}

TEST(FakeHttpServer, HandlerAnswersFromTheRequest)
{
    FakeHttpServer server;
    std::string const file = "0123456789";
    server.on("GET", "/file").handle([&](RecordedRequest const& request) {
        auto range = request.header("range");
        if (!range)
            return FakeReply {.status = 200, .body = file};
        // For "bytes=4-" the text after '=' is "4-"; stoul stops at the hyphen and gives 4, so the
        // body is "456789" and the range header "bytes 4-9/10".
        auto from = std::stoul(range->substr(range->find('=') + 1));
        return FakeReply {.status = 206,
            .body = file.substr(from),
            .headers = {{"content-range", fmt::format("bytes {}-9/10", from)}}};
    });
    auto partial = http::send(http::Request {.url = server.url("/file"), .headers = {{"Range", "bytes=4-"}}});
    ASSERT_TRUE(partial) << partial.error().full_text();
    EXPECT_EQ(partial->status, 206);
    EXPECT_EQ(partial->body, "456789");
    EXPECT_EQ(partial->headers.get("content-range"), "bytes 4-9/10");
}

TEST(FakeHttpServer, ReadsLengthAndChunkedBodiesOnOneConnection)
{
    FakeHttpServer server;
    server.on("POST", "/upload").reply(200, "stored");
    // Both requests go out in one write. The first has chunks of 5 and 7 bytes, a chunk extension
    // and a trailer; anything of these left unread would be taken for the start of the second
    // request. The second gives its length and asks for "100 Continue" first.
    auto answer = raw_exchange(server.port(),
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n"
        "POST /upload?second=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n"
        "Connection: close\r\n\r\nsecond");

    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 100 Continue\r\n\r\n"));
    auto first = answer.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(first, std::string::npos) << answer;
    // The search starts one past the first match, so this is a second 200 and not the same one
    // again.
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n", first + 1), std::string::npos) << answer;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "hello, world");
    EXPECT_EQ(requests[1].path, "/upload?second=1");
    EXPECT_EQ(requests[1].body, "second");
    // The lookup ignores case: the header was sent as "Host".
    EXPECT_EQ(requests[1].header("HOST"), "x");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(FakeHttpServer, DelayAppliesToTheNextAnswerOnly)
{
    FakeHttpServer server;
    // The delay belongs to "slow". Its client gives up after 200 ms, but that reply is used up all
    // the same, so the next request gets "fast" without waiting.
    server.on("GET", "/slowhead").delay(60s).reply(200, "slow").reply(200, "fast");
    auto slow = get(server, "/slowhead", {.total_timeout = 200ms});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
    auto fast = get(server, "/slowhead");
    ASSERT_TRUE(fast) << fast.error().full_text();
    EXPECT_EQ(fast->body, "fast");
}

TEST(FakeHttpServer, ShutsDownWithHungConnections)
{
    // Declared before the server because the stream's handler holds a reference to it, and the
    // handler may run until the server is gone.
    Signal never;
    auto server = std::make_unique<FakeHttpServer>();
    server->on("GET", "/hang").never_answer();
    server->on("GET", "/stuck").stream(200, [&](std::stop_token const& stop) -> std::optional<std::string> {
        never.wait(stop, 60s);
        return std::nullopt;
    });
    server->on("GET", "/slow").delay(60s).reply(200);

    // The peers stay connected: their requests go out on threads that end when the server goes.
    std::vector<std::jthread> clients;
    // The address is built here on the test's thread and moved into the lambda, so no client
    // thread touches the server while it is being destroyed.
    for (auto path : {"/hang", "/stuck", "/slow"})
        // These requests hang by design; what is under test is the server's shutdown.
        clients.emplace_back([url = server->url(path)] { (void)http::send(http::Request {.url = url}); });
    // All three must have arrived first, or the shutdown might not meet the hung connections it is
    // meant to end.
    ASSERT_TRUE(server->wait_for_requests(3));
    // Has to return without sitting out the 60 second waits. Once the server is gone the clients'
    // requests end, and the clear below can join their threads.
    server.reset();
    clients.clear();
}

TEST(FakeHttpServer, HandlerThatThrowsFailsTheTest)
{
    FakeHttpServer server;
    server.on("GET", "/boom").handle([](RecordedRequest const&) -> FakeReply {
        throw std::runtime_error("broken script");
    });
    int status = 0;
    // The failure is recorded on a server thread, hence the variant of the macro that watches all
    // threads. It takes the expected failure away, so this test itself passes.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            auto response = get(server, "/boom");
            status = response ? response->status : -1;
        },
        "broken script");
    // The client still gets an answer; -1 would mean that the request failed.
    EXPECT_EQ(status, 500);
}

} // namespace
} // namespace qlm::fakes
