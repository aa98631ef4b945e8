/*
 * Runs a real server on a loopback port and checks what clients see on the wire and what handlers
 * see inside. A request passes admission on its head, then has its body buffered, then reaches the
 * handler, whose answer is sent whole or pulled piece by piece from a producer. The tests cover
 * that path with its limits, timeouts, connection cap, failures and shutdown. The HTTP client
 * serves for ordinary exchanges, raw sockets where exact bytes, pipelining or the moment of
 * closing matter. Handlers run on server threads, so they share state with the test through
 * mutexes, atomics and signals.
 */
#include "server/http/server.hpp"

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "server/http/body.hpp"
#include "server/http/listener.hpp"
#include "server/http/sse.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace qlm::server::http {
namespace {

using namespace std::chrono_literals;
using fakes::Signal;
using test_support::RawSocket;
using ::testing::HasSubstr;
using ::testing::Not;

// A server on 127.0.0.1 at a free port.
struct Running {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // listener is bound before the server starts, and clients learn the real port from the server.
    explicit Running(Service service, ServerOptions options = {})
    {
        auto listener = QLM_MUST(Listener::bind("127.0.0.1", 0));
        server = QLM_MUST(Server::start(std::move(listener), std::move(service), options));
    }

    std::string url(std::string_view path) const
    {
        return fmt::format("http://127.0.0.1:{}{}", server->port(), path);
    }
    std::uint16_t port() const { return server->port(); }

    // Handlers capture test locals by reference, so tests declare those locals before the Running.
    // Locals are destroyed in reverse order, and the server then goes before anything its handlers
    // refer to.
    std::unique_ptr<Server> server;
};

// Admits every request with one body limit, for tests in which admission is not the subject. The
// limit is captured by value because the Service is used long after this call has returned.
Service service_of(Handler handler, std::size_t limit = DEFAULT_BODY_LIMIT)
{
    return Service {
        .admit = [limit](Request const&) { return Admission {.body_limit = limit}; },
        .handle = std::move(handler),
    };
}

// Generous for a slow machine, yet bounded: a server that never answers fails the test instead of
// hanging it.
qlm::http::Options patient()
{
    return {.connect_timeout = 10s, .total_timeout = 30s};
}

qlm::http::Request get(std::string url)
{
    return {.method = "GET", .url = std::move(url), .options = patient()};
}

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s)
{
    // The condition is tried before the clock is read, so one that already holds returns without
    // sleeping, and one that comes true during the last sleep still counts. It may run many times
    // and has to be repeatable. The steady clock is unaffected by changes to the system time.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts matches that do not overlap, since each search resumes after the whole of the last match:
// "aa" is found twice in "aaaa". The part must not be empty, or the search would stay in place.
std::size_t count_of(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(Listener, BindsAFreePortAndNamesABusyOne)
{
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().full_text();
    EXPECT_NE(listener->port(), 0);
    EXPECT_EQ(listener->local_address(), fmt::format("127.0.0.1:{}", listener->port()));

    // The first listener is still in scope and holds the port, so this bind must fail.
    auto again = Listener::bind("127.0.0.1", listener->port());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::Exists));
    // The port is the same on both sides, so this pins the error's message to exactly "Address
    // already in use", the part a log line would carry.
    EXPECT_EQ(fmt::format("port {} busy ({}); picking a free one", listener->port(), again.error().message()),
        fmt::format("port {} busy (Address already in use); picking a free one", listener->port()));
}

TEST(Server, KeepsTheConnectionAliveAndKnowsThePeer)
{
    std::mutex mutex;
    std::vector<PeerAddress> peers;
    Running running(service_of([&](Request& request) {
        std::lock_guard lock(mutex);
        peers.push_back(request.peer);
        return Response::plain_text(200, request.target);
    }));

    // Two separate sends; the client port recorded by the handler tells whether they shared a
    // connection, because a new connection would come from another port.
    for (auto const* path : {"/one", "/two?x=1"}) {
        auto response = qlm::http::send(get(running.url(path)));
        ASSERT_TRUE(response) << response.error().full_text();
        EXPECT_EQ(response->body, path);
    }
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].address, "127.0.0.1");
    EXPECT_NE(peers[0].port, 0);
    EXPECT_EQ(peers[1].port, peers[0].port) << "the second request came on a new connection";

    // Two requests sent at once are answered in order on the one connection.
    RawSocket raw(running.port());
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. Its "Connection: close" is what lets read_until_closed return.
    ASSERT_TRUE(raw.send(
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answers = raw.read_until_closed();
    EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), 2u) << answers;
    EXPECT_LT(answers.find("\r\n\r\n/a"), answers.find("\r\n\r\n/b")) << answers;
    EXPECT_EQ(peers.back().port, raw.local_port());
}

// A kept-alive connection waits for bytes that come after its last read: a request that ends
// exactly where the first read of the connection ended must not leave the next one unread.
TEST(Server, TheNextRequestIsReadWhereverTheFirstEnds)
{
    // If the second request were left unread, the idle timeout would close the connection after 2
    // seconds with one answer sent, and the count below would be 1 instead of 2.
    Running running(service_of([](Request& request) { return Response::plain_text(200, request.target); }),
        ServerOptions {.idle_timeout = 2s});
    // One byte short of 4096, exactly 4096 and one byte past it.
    for (std::size_t const first_bytes : {4095u, 4096u, 4097u}) {
        SCOPED_TRACE(first_bytes);
        std::string first = "GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        std::size_t const rest = std::string_view("\r\n\r\n").size();
        first.append(first_bytes - first.size() - rest, 'p').append("\r\n\r\n");
        ASSERT_EQ(first.size(), first_bytes);
        RawSocket raw(running.port());
        ASSERT_TRUE(raw.send(first + "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        auto answers = raw.read_until_closed();
        EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), 2u) << answers;
    }
}

TEST(Server, BodyLimitAtTheExactByte)
{
    std::atomic<int> handled {0};
    auto handler = [&](Request& request) {
        // Counted before the body is looked at, because a body over its limit still reaches the
        // handler; raw_body then yields the 413 answer to return.
        ++handled;
        auto body = raw_body(request);
        if (!body)
            return std::move(body).error();
        return Response::plain_text(200, std::to_string(body->size()));
    };
    // The limit is chosen per request from its head: 10 bytes for /small, the default elsewhere.
    Service service {
        .admit =
            [](Request const& head) {
                return Admission {
                    .body_limit = head.path == "/small" ? std::size_t {10} : DEFAULT_BODY_LIMIT};
            },
        .handle = handler,
    };
    Running running(std::move(service));

    // Large enough that the client asks "Expect: 100-continue" first.
    for (std::size_t size : {DEFAULT_BODY_LIMIT, DEFAULT_BODY_LIMIT + 1}) {
        SCOPED_TRACE(size);
        auto response = qlm::http::send({.method = "POST",
            .url = running.url("/upload"),
            .body = std::string(size, 'x'),
            .options = patient()});
        ASSERT_TRUE(response) << response.error().full_text();
        if (size == DEFAULT_BODY_LIMIT) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, std::to_string(DEFAULT_BODY_LIMIT));
        } else {
            EXPECT_EQ(response->status, 413);
            EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(response->headers.get("content-type"), "text/plain; charset=utf-8");
            // A body that was refused ends the connection, so no leftover bytes of it can be taken
            // for the next request.
            EXPECT_EQ(response->headers.get("connection"), "close");
        }
    }

    struct Case {
        char const* name;
        std::string request;
        char const* answer;
    };
    // Chunk sizes add up across the body: 4 + 6 = 10 is just allowed and the handler reports 10,
    // while 4 + 7 = 11 is refused. Chunked bodies declare no total, so the limit has to be applied
    // while they are read.
    Case const cases[] = {
        {"chunked at the limit",
            "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
            "chunked\r\n\r\n4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n",
            "\r\n\r\n10"},
        {"chunked one byte over",
            "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
            "chunked\r\n\r\n4\r\nabcd\r\n7\r\nefghijk\r\n0\r\n\r\n",
            "length limit exceeded"},
        // The client sends its whole body without waiting: the answer must still reach it.
        {"declared length over, sent anyway",
            "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'y'),
            "length limit exceeded"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket raw(running.port());
        // The result is not asserted, as the server may close before it has taken all 300000
        // bytes. What counts is that the answer can still be read.
        raw.send(c.request);
        auto answer = raw.read_until(c.answer);
        EXPECT_THAT(answer, HasSubstr(c.answer));
    }
    // Two uploads and three raw requests: each reached the handler once, refused or not.
    EXPECT_EQ(handled.load(), 5);
}

// Every phase of a connection has its own time limit: waiting for the first byte, for the rest of
// a head, for a body, and for the next request after an answer. All are set to 300 ms here, and
// each case gets stuck in a different phase.
TEST(Server, CutsOffSlowAndSilentClients)
{
    std::atomic<int> handled {0};
    Running running(service_of([&](Request&) {
        ++handled;
        return Response::plain_text(200, "ok");
    }),
        ServerOptions {.first_byte_timeout = 300ms,
            .idle_timeout = 300ms,
            .header_timeout = 300ms,
            .body_timeout = 300ms});

    struct Case {
        char const* name;
        std::string first;
        // Sent one byte at a time until the server closes; it never completes a request.
        std::string trickle;
        // Requests that reach the handler in this case; it is 1 only where a complete request
        // comes before the silence.
        int handled;
    };
    Case const cases[] = {
        {"silent from the start", "", "", 0},
        {"header byte by byte", "", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100000, 'a'), 0},
        {"body byte by byte", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
            std::string(100000, 'b'), 0},
        {"silent after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 1},
    };
    // A request line that came is answered: the client learns why it was cut off.
    {
        RawSocket raw(running.port());
        // The request line is complete but the blank line that ends the head is not sent, so the
        // server can answer 408. With just "GET / HT" there is no request to answer yet, and the
        // connection closes without a byte.
        ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: x\r\n"));
        EXPECT_TRUE(raw.read_until_closed().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
        RawSocket partial(running.port());
        ASSERT_TRUE(partial.send("GET / HT"));
        EXPECT_EQ(partial.read_until_closed(), "");
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One server and one counter serve all cases, so the count starts afresh in each.
        handled = 0;
        RawSocket raw(running.port());
        ASSERT_TRUE(raw.send(c.first));
        bool closed = false;
        std::size_t sent = 0;
        auto const guard = std::chrono::steady_clock::now() + 20s;
        // Each round sends one byte and then watches for a close for up to 20 ms. Bytes thus
        // arrive far more often than every 300 ms, and a timer restarted by each byte would never
        // fire; the limit has to cover the whole head or body. At this pace 100000 bytes would
        // take over half an hour, so the 20 second guard ends the loop long before the text runs
        // out.
        while (!closed && std::chrono::steady_clock::now() < guard) {
            // With nothing to trickle, the size check fails first and the round only watches. A
            // failed send also shows that the server has closed.
            if (sent < c.trickle.size() && !raw.send(c.trickle.substr(sent++, 1)))
                closed = true;
            else
                closed = raw.peer_closed(20ms);
        }
        EXPECT_TRUE(closed);
        if (!c.trickle.empty()) {
            // Some of the text was still unsent, so the close came from the time limit and not
            // from a finished request.
            EXPECT_LT(sent, c.trickle.size());
        }
        EXPECT_EQ(handled.load(), c.handled);
    }
    // Connections that were cut off must also leave the server's count, or they would go on using
    // up the cap.
    EXPECT_TRUE(eventually([&] { return running.server->active_connections() == 0; }));
}

// A request held in its handler, released by the test or at its end.
struct HeldAnswer {
    // Guards both flags. One condition variable carries news in both directions, handler to test
    // and test to handler, so each wait names its own condition and each change wakes all waiters.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;

    Response answer(Request const& request)
    {
        // Only /hold blocks; other paths are answered at once, which lets further connections be
        // served while one is held.
        if (request.path == "/hold") {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            // The flag stays set once released, so a release that comes before this wait is not
            // lost and later requests to /hold pass straight through.
            changed.wait(lock, [&] { return released; });
        }
        return Response::plain_text(200, request.path);
    }
    bool wait_holding()
    {
        std::unique_lock lock(mutex);
        // Returns whether the handler was reached, false after 10 seconds, so a request that never
        // arrives fails the test rather than blocking it.
        return changed.wait_for(lock, 10s, [&] { return holding; });
    }
    void release()
    {
        {
            // The lock is dropped before the notification, so a woken handler can take the mutex
            // straight away.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// Sends a request without "Connection: close" and reads up to the end of the body, which echoes
// the path. Nothing of the answer is left over, so the same socket can ask again.
void ask(RawSocket& raw, std::string const& path)
{
    EXPECT_TRUE(raw.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(raw.read_until("\r\n\r\n" + path), HasSubstr("HTTP/1.1 200 OK"));
}

// A server of three connections whose first holds a request in its handler until the end.
struct HeldAtTheCap {
    // The waits before and between requests are an hour long, so within a test a connection closes
    // because of the cap and not of a timeout. Construction ends once the handler really holds the
    // request: one of the three places is then taken by a request under way.
    explicit HeldAtTheCap(std::chrono::seconds keep_alive)
        : running(service_of([this](Request& request) { return held_answer.answer(request); }),
            ServerOptions {.max_connections = 3,
                .keep_alive_timeout = keep_alive,
                .first_byte_timeout = 1h,
                .idle_timeout = 1h,
                .header_timeout = 1h})
    {
        EXPECT_TRUE(held.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(held_answer.wait_holding());
    }
    // Runs before the members are destroyed, so the handler is let go before the server that runs
    // it is torn down. Releasing again after a test has already done so does no harm.
    ~HeldAtTheCap() { held_answer.release(); }

    // The order of these members matters: the handler uses held_answer, so it must outlive
    // running, and the held socket needs the port of a server that has started.
    HeldAnswer held_answer;
    Running running;
    RawSocket held {running.port()};
};

// At the cap, a connection that has sent nothing or only part of a head makes room first, the
// oldest first: closing it loses no request. One in the middle of a request never does; with
// nothing to close, the newcomer is told to come again.
TEST(Server, AtTheCapSilentAndHalfHeadsMakeRoomFirst)
{
    HeldAtTheCap at_cap(1h);
    auto& running = at_cap.running;
    auto& held = at_cap.held;
    auto& server = *running.server;
    // Opened before the half head, so this is the older of the two and the first to make room.
    RawSocket silent(running.port());
    RawSocket partial(running.port());
    ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\n"));
    // Waits until the server has counted held, silent and partial. A newcomer arriving earlier
    // could find a free place and nothing would be closed.
    ASSERT_TRUE(eventually([&] { return server.active_connections() == 3; }));

    // Each newcomer takes the place of the oldest that has sent no whole head.
    RawSocket first(running.port());
    EXPECT_TRUE(silent.peer_closed(10s));
    EXPECT_EQ(silent.read_until_closed(), "") << "closed without a word";
    // The first newcomer gets its answer and then rests. It has sent a whole head, so the next
    // newcomer displaces partial and not this one.
    ask(first, "/first");
    RawSocket second(running.port());
    EXPECT_TRUE(partial.peer_closed(10s));
    EXPECT_EQ(partial.read_until_closed(), "") << "closed without a word";
    ask(second, "/second");

    // A request under way and connections resting no longer than they were told are kept.
    RawSocket late(running.port());
    // Now the three places belong to the held request and two connections that were promised an
    // hour of rest, so none may be closed and the fourth caller gets the 503.
    ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto const busy = late.read_until_closed();
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_THAT(busy, HasSubstr("Retry-After: 1\r\n"));
    EXPECT_THAT(busy, HasSubstr("Connection: close\r\n"));
    for (auto* raw : {&held, &first, &second})
        EXPECT_FALSE(raw->peer_closed());
    // A connection that merely looks open is not enough: this one must still answer after the
    // newcomer was turned away.
    ask(first, "/again");
    at_cap.held_answer.release();
    EXPECT_THAT(held.read_until("\r\n\r\n/hold"), HasSubstr("HTTP/1.1 200 OK"));
}

// Every answer kept alive tells its client how long the connection is kept resting; only past
// that time is a resting connection closed for room, the one that rested longest first.
TEST(Server, AtTheCapOnlyConnectionsRestingPastTheirToldTimeMakeRoom)
{
    struct Case {
        char const* name;
        std::chrono::seconds keep_alive;
        char const* told;
        bool second_closed;
    };
    // With 0 seconds promised, any rest is already too long and a connection may be closed for
    // room. With an hour promised, which the header states as 3600 seconds, nothing may be closed
    // and the newcomer is refused.
    Case const cases[] = {
        {"rested past the time told", 0s, "Keep-Alive: timeout=0\r\n", true},
        {"within the time told", 1h, "Keep-Alive: timeout=3600\r\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HeldAtTheCap at_cap(c.keep_alive);
        auto& running = at_cap.running;
        auto& held = at_cap.held;
        auto& server = *running.server;
        RawSocket first(running.port());
        RawSocket second(running.port());
        ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_THAT(first.read_until("\r\n\r\n/first"), HasSubstr(c.told));
        ask(second, "/second");
        // The first one asks again: the second has now rested longest.
        ask(first, "/again");
        // An answer can reach the client before the server has marked the connection as resting.
        // Waiting for both makes sure the newcomer meets two resting connections in a known order.
        ASSERT_TRUE(eventually([&] { return server.resting_connections() == 2; }));

        RawSocket newcomer(running.port());
        ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        auto const said = newcomer.read_until_closed();
        if (c.second_closed) {
            EXPECT_THAT(said, HasSubstr("\r\n\r\n/new"));
            EXPECT_TRUE(second.peer_closed(10s));
            EXPECT_EQ(second.read_until_closed(), "") << "closed without a word";
        } else {
            EXPECT_TRUE(said.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << said;
            EXPECT_FALSE(second.peer_closed());
            ask(second, "/still");
        }
        // Exactly one connection makes room at most: the first, which rested less long, and the
        // held request stay in both cases.
        EXPECT_FALSE(first.peer_closed());
        EXPECT_FALSE(held.peer_closed());
    }
}

TEST(Server, ConnectionsOneAfterAnotherShareTheirThreads)
{
    std::mutex mutex;
    std::set<pid_t> threads;
    Running running(service_of([&](Request&) {
        std::lock_guard lock(mutex);
        // Records the kernel thread id of whichever thread runs the handler, so the size of the
        // set is the number of different threads used for 20 connections.
        threads.insert(::gettid());
        return Response::plain_text(200, "served");
    }),
        ServerOptions {.thread_keep = 1h});
    // Each connection is closed and has left the server's count before the next one opens.
    // Otherwise two could overlap and rightly need a thread each. The hour of thread_keep rules
    // out that a thread ends for lack of work in between.
    for (int i = 0; i < 20; ++i) {
        RawSocket client(running.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_THAT(client.read_until_closed(), HasSubstr("HTTP/1.1 200 OK"));
        client.close();
        ASSERT_TRUE(eventually([&] { return running.server->active_connections() == 0; }));
    }
    // One thread, or two when a connection came while the last one's thread was still closing.
    std::lock_guard lock(mutex);
    EXPECT_LE(threads.size(), 2u);
}

// The decision on a head comes before its body: a refused request is answered and closed at
// once, without "100 Continue" and without its body being waited for.
TEST(Server, RefusesOnTheHeadBeforeReadingTheBody)
{
    std::atomic<int> handled {0};
    std::atomic<int> admitted {0};
    Service service {
        .admit =
            [&](Request const& head) {
                ++admitted;
                // Admission sees the head alone; no body byte has been stored by then, even when
                // the client sent some along.
                EXPECT_TRUE(head.body.empty());
                // The name is looked up in lower case although the client writes "Authorization":
                // header names do not depend on case.
                if (head.headers.get("authorization") != "yes")
                    return Admission {.refusal = Response::plain_text(401, "no")};
                return Admission {.body_limit = 1024};
            },
        .handle =
            [&](Request& request) {
                ++handled;
                return Response::plain_text(200, std::to_string(request.body.size()));
            },
    };
    Running running(std::move(service));

    struct Case {
        char const* name;
        std::string request;
        char const* answer;
        bool closes;
    };
    Case const cases[] = {
        {"asks to go on",
            "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\nExpect: 100-continue\r\n\r\n",
            "HTTP/1.1 401 Unauthorized\r\n", true},
        {"sends part of its body", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\nabc",
            "HTTP/1.1 401 Unauthorized\r\n", true},
        {"no body at all, keep-alive asked", "GET /up HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 401 Unauthorized\r\n", true},
        {"admitted, asks to go on",
            "POST /up HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 5\r\nExpect: "
            "100-continue\r\n\r\n",
            "HTTP/1.1 100 Continue\r\n\r\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket raw(running.port());
        ASSERT_TRUE(raw.send(c.request));
        // Refused cases are read until the server closes, which also shows that it does not wait
        // for the 500 declared bytes. The answer must start with 401, so a "100 Continue" ahead of
        // it would fail the check.
        if (c.closes) {
            auto const answer = raw.read_until_closed();
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
            EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
        } else {
            auto const answer = raw.read_until("\r\n\r\n");
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
            // The five bytes promised by Content-Length go out only after the server has asked for
            // them, and the handler then reports a size of 5.
            ASSERT_TRUE(raw.send("hello"));
            EXPECT_THAT(raw.read_until("\r\n\r\n5"), HasSubstr("HTTP/1.1 200 OK"));
        }
    }
    // Admission runs once for each of the four requests, the handler for the admitted one alone.
    EXPECT_EQ(admitted.load(), 4);
    EXPECT_EQ(handled.load(), 1);
}

TEST(Server, BodiesHeldAtOnceStayWithinTheBudget)
{
    // The limit of 1024 applies to a single body, the budget of 1000 to all bodies held at once.
    // Each length used here is under both, so a refusal can come only from what other requests
    // already hold.
    Running running(
        service_of(
            [](Request& request) { return Response::plain_text(200, std::to_string(request.body.size())); },
            1024),
        ServerOptions {.max_buffered_body = 1000});
    auto const asking = [](std::size_t length) {
        return fmt::format(
            "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", length);
    };

    // A declared length takes its room before the body is asked for.
    RawSocket first(running.port());
    // Reserves 600 of the 1000 bytes, leaving 400. The next request declares 600 as well, 1200
    // together, and is refused on its declared length before it sends any of it.
    ASSERT_TRUE(first.send(asking(600)));
    EXPECT_TRUE(first.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
    RawSocket second(running.port());
    ASSERT_TRUE(second.send(asking(600)));
    auto const busy = second.read_until_closed();
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_THAT(busy, Not(HasSubstr("100 Continue")));

    // Chunks take room as they come.
    RawSocket chunked(running.port());
    // A chunked body declares no total, so it is let in and refused when its 700 bytes would go
    // past the 400 left. The chunk size is written in hexadecimal: 700 becomes 2bc.
    ASSERT_TRUE(chunked.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        + fmt::format("{:x}\r\n{}\r\n", 700, std::string(700, 'c'))));
    EXPECT_TRUE(chunked.read_until_closed().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));

    // The first body's room comes back once it has been answered.
    ASSERT_TRUE(first.send(std::string(600, 'a')));
    EXPECT_THAT(first.read_until("\r\n\r\n600"), HasSubstr("HTTP/1.1 200 OK"));
    // A request for 900 fits only if the 600 have been given back, which may happen shortly after
    // the answer was read. Each try therefore opens a new connection and asks again.
    EXPECT_TRUE(eventually([&] {
        RawSocket third(running.port());
        return third.send(asking(900)) && third.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue");
    }));
}

TEST(Server, StreamsEachPieceAsItIsMade)
{
    // Joins client and producer: the second frame cannot be made until the client reports the
    // first. A server that gathered pieces before sending would never let the client see frame
    // one, and the test would fail.
    Signal first_seen;
    Running running(service_of([&](Request&) {
        return event_stream(
            [&, calls = 0](std::stop_token const& stop) mutable -> Result<std::optional<std::string>> {
                // The count belongs to one producer, so each request to the server starts again
                // with the first frame. An empty optional ends the stream.
                switch (++calls) {
                case 1: return std::optional<std::string>("data: 1\n\n");
                case 2:
                    // The second frame is made only once the client has the first.
                    if (!first_seen.wait(stop))
                        return fail("the client never saw the first frame");
                    return std::optional<std::string>("data: 2\n\n");
                default: return std::optional<std::string>();
                }
            });
    }));

    auto stream = qlm::http::open(get(running.url("/events")));
    ASSERT_TRUE(stream) << stream.error().full_text();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
    EXPECT_EQ(stream->headers().get("cache-control"), "no-cache");
    std::string seen;
    // A network read may return any part of a frame, so chunks are gathered until a whole frame's
    // length is there. No more than that can come, as the producer is still waiting.
    while (seen.size() < std::string_view("data: 1\n\n").size()) {
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk && *chunk);
        seen += **chunk;
    }
    EXPECT_EQ(seen, "data: 1\n\n");
    first_seen.notify();
    auto rest = stream->read_all();
    ASSERT_TRUE(rest) << rest.error().full_text();
    EXPECT_EQ(*rest, "data: 2\n\n");

    // HTTP/1.0 has no chunks: the body ends with the connection.
    RawSocket raw(running.port());
    // The signal stays given from the first request, so this producer does not wait and both
    // frames arrive without help from the test.
    ASSERT_TRUE(raw.send("GET /events HTTP/1.0\r\n\r\n"));
    auto answer = raw.read_until_closed();
    EXPECT_THAT(answer, HasSubstr("\r\n\r\ndata: 1\n\ndata: 2\n\n"));
    EXPECT_THAT(answer, Not(HasSubstr("chunked")));
}

TEST(Server, AFirstPieceMadeWithTheAnswerGoesOutWithItsHead)
{
    // One per case: a signal stays given.
    std::array<Signal, 2> first_seen;
    // Picks the signal for the current case, and the counter below tells the producer's first call
    // from its second. Both are reset by the test before each request goes out, while no producer
    // is running.
    std::atomic<std::size_t> at {0};
    std::atomic<int> asked {0};
    Running running(service_of([&](Request&) {
        auto response = event_stream([&](std::stop_token const& stop) -> Result<std::optional<std::string>> {
            // The producer waits until the client holds the piece made beforehand.
            if (++asked == 1) {
                if (!first_seen[at].wait(stop))
                    return fail("the client never saw the first frame");
                return std::optional<std::string>("data: 1\n\n");
            }
            return std::optional<std::string>();
        });
        // A streamed answer may also carry a body: it goes out as the first piece, before the
        // producer is asked for anything.
        response.body = "data: 0\n\n";
        return response;
    }));

    struct Case {
        std::string name;
        std::string request;
        std::string first;
        std::string rest;
    };
    // Expected bytes on the wire. With HTTP/1.1 each piece is a chunk: "data: 0" with two line
    // feeds is 9 bytes, hence the leading 9, and a chunk of size 0 ends the body. HTTP/1.0 carries
    // the same pieces bare.
    std::vector<Case> const cases {
        {"HTTP/1.1", "GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "\r\n\r\n9\r\ndata: 0\n\n\r\n", "9\r\ndata: 1\n\n\r\n0\r\n\r\n"},
        {"HTTP/1.0", "GET /events HTTP/1.0\r\n\r\n", "\r\n\r\ndata: 0\n\n", "data: 1\n\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& one = cases[i];
        SCOPED_TRACE(one.name);
        at = i;
        asked = 0;
        RawSocket raw(running.port());
        ASSERT_TRUE(raw.send(one.request));
        // The producer is still blocked here, so whatever is read was sent without waiting for it.
        auto const head = raw.read_until(one.first);
        ASSERT_THAT(head, HasSubstr(one.first));
        first_seen[i].notify();
        auto const all = head + raw.read_until_closed();
        // Checking the joined end of the answer shows that the two pieces follow each other
        // directly, with nothing lost, repeated or put between them.
        EXPECT_TRUE(all.ends_with(one.first + one.rest)) << all;
    }
}

// Sends numbered progress values until nobody listens any more.
struct Worker {
    void start(ChannelSender<json::Value> sender)
    {
        thread = std::jthread([this, sender = std::move(sender)] {
            for (int n = 0;; ++n) {
                // Sending fails once the receiving end is gone, and that failure is the only way
                // out of the loop. The thread can be joined only after the stream it feeds has
                // been dropped.
                auto sent = sender.send(json::Object {{"n", n}});
                if (!sent) {
                    // Stored before the signal is given, so a test that has waited for saw_closed
                    // reads the kind that ended the loop.
                    closed_kind = sent.error().kind();
                    saw_closed.notify();
                    return;
                }
            }
        });
    }

    Signal saw_closed;
    std::atomic<ErrorKind> closed_kind {ErrorKind::Other};
    // Declared last and so destroyed first: a jthread joins in its destructor, while the signal
    // and the kind it writes to still exist.
    std::jthread thread;
};

TEST(Server, ClientThatGoesAwayStopsTheProducer)
{
    Worker worker;
    Running running(service_of([&](Request& request) {
        if (request.path != "/progress")
            return Response::plain_text(200, "still serving");
        auto [sender, receiver] = make_channel<json::Value>(4);
        worker.start(std::move(sender));
        // The receiver moves into the response, so its life is bound to the stream. When the
        // server drops the response, the worker's next send fails.
        return api::sse_response(std::move(receiver));
    }));
    {
        // The stream lives only in this block. Leaving it drops the client's side in the middle of
        // an endless answer, which is what the server has to notice.
        auto stream = qlm::http::open(get(running.url("/progress")));
        ASSERT_TRUE(stream) << stream.error().full_text();
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk && *chunk);
        EXPECT_THAT(**chunk, HasSubstr("data: {\"n\":0}\n\n"));
    }
    ASSERT_TRUE(worker.saw_closed.wait(20s));
    EXPECT_EQ(worker.closed_kind.load(), ErrorKind::Closed);

    // The lost client must not harm the server: a fresh request is still answered.
    auto after = qlm::http::send(get(running.url("/other")));
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_EQ(after->body, "still serving");
}

TEST(Server, BrokenStreamEndsWithoutItsLastPiece)
{
    Running running(service_of([](Request& request) {
        bool const throws = request.path == "/throws";
        // The status and one piece are already out when the producer fails, so the error can no
        // longer become a 500. The one sign left is a body that stops without its closing chunk,
        // which makes the client's read_all fail. A returned error and a thrown exception must
        // look alike to the client.
        return Response::streamed(200, {},
            [throws, calls = 0](std::stop_token const&) mutable -> Result<std::optional<std::string>> {
                if (++calls == 1)
                    return std::optional<std::string>("piece");
                if (throws)
                    throw std::runtime_error("producer blew up");
                return fail("upstream broke off");
            });
    }));
    for (auto const* path : {"/fails", "/throws"}) {
        SCOPED_TRACE(path);
        auto stream = qlm::http::open(get(running.url(path)));
        ASSERT_TRUE(stream) << stream.error().full_text();
        auto all = stream->read_all();
        EXPECT_FALSE(all) << "a broken body must not look complete";
    }
}

TEST(Server, HandlerExceptionIs500AndTheServerGoesOn)
{
    test_support::TempDir temp;
    auto const log_path = temp.path() / "server.log";
    // Tells whether this test's log file is the one in use. The log lines are checked further down
    // only if it is.
    bool const logging
        = log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(log_path)));

    std::mutex mutex;
    std::vector<std::uint16_t> ports;
    Running running(service_of([&](Request& request) -> Response {
        {
            std::lock_guard lock(mutex);
            ports.push_back(request.peer.port);
        }
        if (request.path == "/boom")
            throw std::runtime_error("boom");
        // Not derived from std::exception, so it has no message to log and needs a catch-all
        // handler.
        if (request.path == "/odd")
            throw 42;
        return Response::plain_text(200, "fine");
    }));
    for (auto const* path : {"/boom", "/odd", "/ok"}) {
        SCOPED_TRACE(path);
        auto response = qlm::http::send(get(running.url(path)));
        ASSERT_TRUE(response) << response.error().full_text();
        // Compared through a string_view, since == on two char pointers would compare addresses
        // and not text.
        EXPECT_EQ(response->status, std::string_view(path) == "/ok" ? 200 : 500);
    }
    ASSERT_EQ(ports.size(), 3u);
    // The client port is the same for the first and third request, so neither failure cost the
    // connection.
    EXPECT_EQ(ports[2], ports[0]) << "the connection should have gone on after the failures";
    if (logging) {
        auto const text = test_support::get(log_path);
        EXPECT_THAT(text, HasSubstr("ERROR zk_server: handler for GET /boom failed: boom"));
        EXPECT_THAT(
            text, HasSubstr("ERROR zk_server: handler for GET /odd failed with an unknown exception"));
    }
}

// Sets its flag when the last of its moved-to copies goes.
struct DestroyFlag {
    explicit DestroyFlag(std::shared_ptr<std::atomic<bool>> flag_)
        : flag(std::move(flag_))
    {
    }
    // Moving leaves the source's pointer null, so its destructor does nothing and only the final
    // holder sets the flag. Declaring this constructor also removes copying, so the flag cannot be
    // set early by a temporary copy.
    DestroyFlag(DestroyFlag&& other) noexcept = default;
    ~DestroyFlag()
    {
        if (flag)
            *flag = true;
    }
    std::shared_ptr<std::atomic<bool>> flag;
};

TEST(Server, HeadSendsTheHeadOnlyAndTheServerFramesBodies)
{
    auto producer_called = std::make_shared<std::atomic<bool>>(false);
    auto producer_destroyed = std::make_shared<std::atomic<bool>>(false);
    Running running(service_of([&](Request& request) {
        if (request.path == "/stream") {
            return Response::streamed(200, {{"content-type", "text/event-stream"}},
                [producer_called, guard = DestroyFlag(producer_destroyed)](
                    std::stop_token const&) -> Result<std::optional<std::string>> {
                    *producer_called = true;
                    return std::optional<std::string>();
                });
        }
        // A 204 answer has no body by definition, so the text given here must not reach the
        // client.
        if (request.path == "/empty")
            return Response {.status = 204, .body = "dropped"};
        // The handler sets framing headers that contradict its body, plus a value with a line
        // break in it. The server must write its own length, leave out the broken header and keep
        // the one with a tab.
        return Response {
            .status = 200,
            .headers = {{"content-type", "text/plain"}, {"Content-Length", "999"},
                {"Transfer-Encoding", "chunked"}, {"x-split", "a\r\nInjected: yes"}, {"x-fine", "tab\there"}},
            .body = "hello",
        };
    }));

    RawSocket raw(running.port());
    // Four requests in one write, so any stray byte after a HEAD or 204 answer would shift those
    // that follow. The last one closes the connection and ends the read.
    ASSERT_TRUE(raw.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answers = raw.read_until_closed();
    // The 200 answers belong to the two HEAD requests and the last GET. "hello" may appear once,
    // for that GET, while its length of 5 appears twice, because HEAD /file announces the length a
    // GET would have.
    EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), 3u) << answers;
    EXPECT_EQ(count_of(answers, "HTTP/1.1 204 No Content"), 1u) << answers;
    EXPECT_EQ(count_of(answers, "hello"), 1u) << answers;
    EXPECT_TRUE(answers.ends_with("\r\n\r\nhello")) << answers;
    EXPECT_EQ(count_of(answers, "Content-Length: 5\r\n"), 2u) << answers;
    EXPECT_THAT(answers, Not(HasSubstr("999")));
    EXPECT_THAT(answers, Not(HasSubstr("chunked")));
    EXPECT_THAT(answers, Not(HasSubstr("dropped")));
    EXPECT_THAT(answers, Not(HasSubstr("Injected")));
    EXPECT_EQ(count_of(answers, "x-fine: tab\there\r\n"), 2u) << answers;
    // The streamed answer to HEAD was let go without a piece asked of it.
    EXPECT_FALSE(producer_called->load());
    // Dropping the producer matters as much as not calling it: anything it holds is freed once the
    // head is sent.
    EXPECT_TRUE(producer_destroyed->load());
}

TEST(Server, RefusesRequestsItCannotRead)
{
    std::atomic<int> handled {0};
    Running running(service_of([&](Request&) {
        ++handled;
        return Response::plain_text(200, "ok");
    }),
        ServerOptions {.header_limit = 1024});
    struct Case {
        char const* name;
        std::string request;
        char const* status_line;
        char const* body;
    };
    // An empty expected body means that only the status is checked, since an empty text is found
    // in any answer. The broken chunk size "zz" is met after the head was accepted, so that answer
    // does carry a message.
    Case const cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"broken chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: "},
        // Read as no body, these bytes would make a second request.
        {"a last coding other than chunked",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /second HTTP/1.1\r\nHost: "
            "x\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
        {"chunked, then another coding",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket raw(running.port());
        raw.send(c.request);
        auto answer = raw.read_until_closed();
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_THAT(answer, HasSubstr(c.body));
        // Exactly one answer per connection: bytes after a request that could not be read must not
        // be taken for another request. The handler count of 0 at the end confirms it.
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
    }
    EXPECT_EQ(handled.load(), 0);
}

// Answers that take long, plain or streamed, hold only their own threads: while more of them are
// under way than the server has serving threads usually, every one of them is served and a caller
// that comes then is still answered.
TEST(Server, SlowAnswersDoNotHoldBackOtherCallers)
{
    // Each kind alone is more than the serving threads there are usually.
    constexpr int HELD = 10;
    // Counts handlers entered. It goes up before any waiting, so the test can tell that all
    // callers are being served at once while none has finished.
    std::atomic<int> started {0};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    auto const held_until_released = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    };
    Running running(service_of([&](Request& request) {
        if (request.path == "/fast")
            return Response::plain_text(200, "fast");
        ++started;
        if (request.path == "/slow") {
            held_until_released();
            return Response::plain_text(200, "slow");
        }
        // This handler returns at once and the waiting happens in the producer, so a thread is
        // held while the body is being sent. The /slow path holds one inside the handler instead.
        return Response::streamed(200, {{"content-type", "text/plain"}},
            [&, sent = false](std::stop_token const&) mutable -> Result<std::optional<std::string>> {
                if (sent)
                    return std::optional<std::string>();
                held_until_released();
                sent = true;
                return std::optional<std::string>("streamed");
            });
    }));

    std::vector<std::unique_ptr<RawSocket>> callers;
    // Even callers ask for /slow and odd ones for /stream, ten of each. The same rule picks the
    // expected text when the answers are read.
    for (int i = 0; i < 2 * HELD; ++i) {
        callers.push_back(std::make_unique<RawSocket>(running.port()));
        auto const path = i % 2 == 0 ? "/slow" : "/stream";
        ASSERT_TRUE(callers.back()->send(
            fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path)));
    }
    // All 20 must have started although none can finish yet. With a fixed number of threads below
    // 20, the count would stay short until the time ran out.
    EXPECT_TRUE(eventually([&] { return started.load() == 2 * HELD; }, 60s)) << started.load();
    RawSocket fast(running.port());
    ASSERT_TRUE(fast.send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Read before the release, so this answer came while every slow caller was still held.
    EXPECT_TRUE(fast.read_until_closed().ends_with("\r\n\r\nfast"));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (std::size_t i = 0; i < callers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(callers[i]->read_until_closed(), HasSubstr(i % 2 == 0 ? "\r\n\r\nslow" : "streamed"));
    }
}

TEST(Server, StopEndsStreamsAndConnectionsAndFreesThePort)
{
    // Keeps the sending end alive in the test, so the stream cannot end by itself and only the
    // server's stop can end it.
    std::optional<ChannelSender<json::Value>> held;
    std::mutex mutex;
    Signal streaming;
    auto listener = QLM_MUST(Listener::bind("127.0.0.1", 0));
    // Read before the listener is moved into the server; the port is needed again after the stop,
    // to bind it anew.
    auto const port = listener.port();
    auto server = QLM_MUST(Server::start(std::move(listener), service_of([&](Request&) {
        auto [sender, receiver] = make_channel<json::Value>(4);
        {
            std::lock_guard lock(mutex);
            held.emplace(std::move(sender));
        }
        streaming.notify();
        return api::sse_response(std::move(receiver));
    })));

    // Sends nothing, yet counts as a connection, which makes two together with the stream.
    // Stopping has to end both kinds.
    RawSocket idle(port);
    auto stream = qlm::http::open(get(fmt::format("http://127.0.0.1:{}/progress", port)));
    ASSERT_TRUE(stream) << stream.error().full_text();
    ASSERT_TRUE(streaming.wait());
    ASSERT_TRUE(eventually([&] { return server->active_connections() == 2; }));

    server->stop();
    // Returns once the stop is complete, so the count right after it can be checked without
    // polling.
    EXPECT_TRUE(server->wait());
    EXPECT_EQ(server->active_connections(), 0u);
    EXPECT_TRUE(idle.peer_closed(10s));
    EXPECT_FALSE(stream->read_all()) << "the stream ended without its last piece";
    {
        std::lock_guard lock(mutex);
        // The stopped server has let go of the receiver, so a producer still at work learns from
        // its next send that nobody listens.
        auto sent = held->send("late");
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().is(ErrorKind::Closed));
    }
    // The server object still exists here, so the port must have been freed by the stop and not by
    // its destructor.
    auto rebound = Listener::bind("127.0.0.1", port);
    EXPECT_TRUE(rebound) << rebound.error().full_text();
}

} // namespace
} // namespace qlm::server::http
