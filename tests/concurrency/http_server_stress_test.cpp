/*
 * Runs a real server on a loopback port under many client threads and checks what each client gets
 * back. The handler keeps no state: it returns the path, the body or a short stream of frames, so
 * a client can work out its expected answer beforehand. Client threads note mismatches in strings
 * of their own and count good answers in one shared atomic. Both tests join their clients before
 * reading these, then stop the server, wait for it and look for connections left over.
 */
#include "server/http/body.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "server/http/sse.hpp"

#include "core/http/http_client.hpp"

#include "tests/support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qlm::server::http {
namespace {

using namespace std::chrono_literals;

constexpr int FRAMES = 5;

// May run for several connections at once, so it touches nothing but the request and its own
// locals. A path other than the two named comes back as the body, which lets a caller recognise
// its own answer.
Response answer(Request& request)
{
    if (request.path == "/echo") {
        auto body = raw_body(request);
        if (!body)
            return std::move(body).error();
        return Response::plain_text(200, std::string(*body));
    }
    if (request.path == "/stream") {
        // Frames from a worker through a small channel, as long operations report progress.
        auto [sender, receiver] = make_channel<json::Value>(2);
        // The detached worker can outlive this call, so it owns the sender and refers to no local.
        // It ends after the last frame or at the first send that fails, and the sender goes with
        // it.
        std::thread([sender = std::move(sender)] {
            for (int n = 0; n < FRAMES; ++n) {
                if (!sender.send(json::Value(n)))
                    return;
            }
        }).detach();
        return api::sse_response(std::move(receiver));
    }
    return Response::plain_text(200, request.path);
}

std::string expected_stream()
{
    std::string all;
    for (int n = 0; n < FRAMES; ++n)
        all += "data: " + std::to_string(n) + "\n\n";
    return all;
}

// A server on a free port of 127.0.0.1 that answers with answer().
std::unique_ptr<Server> start_answering(ServerOptions options)
{
    auto listener = QLM_MUST(Listener::bind("127.0.0.1", 0));
    // The limit is 65536 bytes; the largest body the clients post to /echo is 1000 + 28 * 100 =
    // 3800, well inside it.
    return QLM_MUST(Server::start(std::move(listener),
        Service {
            .admit = [](Request const&) { return Admission {.body_limit = 64 * 1024}; },
            .handle = answer,
        },
        options));
}

// Well-behaved clients on many connections at once, beside rude ones that break off half-way:
// every well-behaved request gets its own answer, and the server ends cleanly.
TEST(HttpServerStress, ManyConnectionsAtOnceWithRudeClientsBeside)
{
    constexpr int CLIENTS = 12;
    constexpr int REQUESTS = 30;
    constexpr int RUDE = 4;
    constexpr int RUDE_ROUNDS = 25;

    auto server = start_answering(
        ServerOptions {.max_connections = 32, .idle_timeout = 2s, .header_timeout = 2s, .body_timeout = 2s});
    auto const port = server->port();
    auto const base = fmt::format("http://127.0.0.1:{}", port);
    qlm::http::Options const options {.connect_timeout = 30s, .total_timeout = 60s};

    // One slot for each client, made before the threads start: a thread writes to its own slot
    // alone, so no lock is needed.
    std::vector<std::string> failures(CLIENTS);
    std::atomic<int> answered {0};
    {
        // Declared inside the block so that the block's end joins the threads; the checks after it
        // read finished results.
        std::vector<std::jthread> threads;
        for (int c = 0; c < CLIENTS; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < REQUESTS; ++i) {
                    auto const tag = fmt::format("/c{}-{}", c, i);
                    qlm::http::Request request {.url = base + tag, .options = options};
                    std::string expected = tag;
                    // Client 3 at i = 4 posts 1400 bytes of 'd': the length tells the round and
                    // the letter the client, so an echo that reached the wrong connection would
                    // not match.
                    switch (i % 3) {
                    case 1:
                        request.method = "POST";
                        request.url = base + "/echo";
                        request.body = std::string(1000 + i * 100, static_cast<char>('a' + c));
                        expected = request.body;
                        break;
                    case 2:
                        request.url = base + "/stream";
                        expected = expected_stream();
                        break;
                    default: break;
                    }
                    auto response = qlm::http::send(request);
                    if (!response)
                        failures[c] += response.error().full_text() + "; ";
                    else if (response->status != 200 || response->body != expected)
                        failures[c] += fmt::format(
                            "{} gave {} ({} bytes); ", tag, response->status, response->body.size());
                    else
                        ++answered;
                }
            });
        }
        for (int r = 0; r < RUDE; ++r) {
            threads.emplace_back([&, r] {
                for (int i = 0; i < RUDE_ROUNDS; ++i) {
                    test_support::RawSocket raw(port);
                    // Adding r starts the rude threads at different places in the cycle, so the
                    // three ways of breaking off are mixed.
                    switch ((r + i) % 3) {
                    case 0: raw.send("GET /half HTTP/1.1\r\nHo"); break;
                    case 1:
                        // Promises 500 bytes and sends 9, so the body never becomes complete.
                        raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\nonly some");
                        break;
                    default:
                        raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
                        // Waits for some of the answer first, so that the break can fall while the
                        // server is writing, not while it reads the request.
                        raw.read_some(1s);
                        break;
                    }
                }
            });
        }
    }
    for (int c = 0; c < CLIENTS; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_EQ(answered.load(), CLIENTS * REQUESTS);

    // The order matters: connections are expected to be gone once the server has been told to stop
    // and has been waited for.
    server->stop();
    EXPECT_TRUE(server->wait());
    EXPECT_EQ(server->active_connections(), 0u);
}

// Kept-alive connections whose clients send each request the moment the last answer is in, and
// close the moment the last one is: a connection is taken by another thread while the one that put
// it back may still be on its way out, and ended while that one is. Every answer comes whole, and
// under the thread sanitizer no thread uses a socket or connection another has closed or freed.
TEST(HttpServerStress, KeptAliveConnectionsTakenAndEndedRightAfterTheyArePutBack)
{
    constexpr int CLIENTS = 16;
    constexpr int CONNECTIONS = 20;
    constexpr int REQUESTS = 4;

    auto server = start_answering(ServerOptions {.max_connections = 64});
    auto const port = server->port();

    std::vector<std::string> failures(CLIENTS);
    std::atomic<int> answered {0};
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < CLIENTS; ++c) {
            threads.emplace_back([&, c] {
                for (int k = 0; k < CONNECTIONS; ++k) {
                    test_support::RawSocket raw(port);
                    std::string all;
                    for (int i = 0; i < REQUESTS; ++i) {
                        auto const tag = fmt::format("/k{}-{}-{}.", c, k, i);
                        raw.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", tag));
                        // The tag is the body, so once it is in, the answer is complete and the
                        // next request can follow at once. The text returned reaches back to the
                        // connection's first answer, which the count of heads below relies on.
                        all = raw.read_until(tag);
                        if (all.find(tag) == std::string::npos) {
                            failures[c] += fmt::format("{} unanswered; ", tag);
                            break;
                        }
                        ++answered;
                    }
                    std::size_t heads = 0;
                    for (auto at = all.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
                         at = all.find("HTTP/1.1 200 OK\r\n", at + 1))
                        ++heads;
                    // Four requests must leave four status lines: fewer mean a lost answer, more
                    // mean one sent twice.
                    if (heads != REQUESTS)
                        failures[c] += fmt::format("connection {} had {} answers; ", k, heads);
                }
            });
        }
    }
    for (int c = 0; c < CLIENTS; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_EQ(answered.load(), CLIENTS * CONNECTIONS * REQUESTS);

    server->stop();
    EXPECT_TRUE(server->wait());
    EXPECT_EQ(server->active_connections(), 0u);
}

} // namespace
} // namespace qlm::server::http
