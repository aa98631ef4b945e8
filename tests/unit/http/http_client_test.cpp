/*
 * Checks the HTTP client built on libcurl against the scripted server on the loopback address. A
 * request goes either through send, which returns the whole answer, or through open, which returns
 * a stream read piece by piece until an empty result marks the end. The tests cover what arrives
 * at the server, how failures are reported, the limits on time and memory, and the reuse of
 * connections and handles. Several counters and the idle connections belong to the process and not
 * to one test, so the tests compare differences. Stopping all transfers cannot be undone and
 * therefore runs in a child process.
 */
#include "core/http/http_client.hpp"

#include "core/base/text.hpp"
#include "core/http/http_errors.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace qlm::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::Signal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sent in a header by the tests below; where a transfer fails, its error text is searched for it.
constexpr std::string_view SECRET = "sk-SECRET-4242";

// Every piece a stream yields until its end or its first error.
struct Drained {
    // What arrived before an error is kept beside it, so a test can check that a broken transfer
    // still handed over its first bytes.
    std::vector<std::string> pieces;
    std::optional<Error> error;

    std::string joined() const
    {
        std::string all;
        for (auto const& piece : pieces)
            all += piece;
        return all;
    }
};

// Tells the three results of next_chunk apart: an error, a success without a piece, which is the
// clean end, and a piece. The stream stays with the caller, who can ask it again afterwards.
Drained drain(Stream& stream)
{
    Drained drained;
    while (true) {
        auto chunk = stream.next_chunk();
        if (!chunk) {
            drained.error = chunk.error();
            return drained;
        }
        if (!*chunk)
            return drained;
        drained.pieces.push_back(std::move(**chunk));
    }
}

Request get(std::string url, Options options = {})
{
    return Request {.method = "GET", .url = std::move(url), .options = std::move(options)};
}

TEST(HttpClient, SendReadsStatusHeadersAndBody)
{
    FakeHttpServer server;
    // The two cookies differ in the case of their header names; get_all must still find both, in
    // the order sent.
    server.on("GET", "/v1/info")
        .reply(201, R"({"ok":true})",
            {{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}});

    auto response = send(get(server.url("/v1/info")));
    ASSERT_TRUE(response) << response.error().full_text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(response->headers.get("content-type"), "application/json");
    EXPECT_EQ(response->headers.get("CONTENT-TYPE"), "application/json");
    EXPECT_THAT(response->headers.get_all("set-cookie"), ElementsAre("a=1", "b=2"));
    EXPECT_FALSE(response->headers.get("x-missing"));
    EXPECT_EQ(response->url, server.url("/v1/info"));

    // A status outside 2xx is an answer like any other, not an error.
    auto missing = send(get(server.url("/nowhere")));
    ASSERT_TRUE(missing) << missing.error().full_text();
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, HeadersSetReplacesEveryOccurrenceAndRemoveDropsThem)
{
    Headers headers {{"Vary", "a"}, {"x-one", "1"}, {"vary", "b"}, {"x-two", "2"}};
    // The name given here differs in case from both "Vary" and "vary", and both must be found.
    headers.set("VARY", "c");
    std::vector<std::string> seen;
    for (auto const& header : headers)
        seen.push_back(header.name + "=" + header.value);
    // The first occurrence keeps its place and spelling; the later one is gone.
    EXPECT_THAT(seen, ElementsAre("Vary=c", "x-one=1", "x-two=2"));

    headers.set("x-new", "n");
    // Three headers were left after the first set, and a name not yet present is added at the end.
    EXPECT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers.get("x-new"), "n");

    headers.add("x-one", "again");
    // The result is the number removed: the original "x-one" and the one just added. Four headers
    // plus one minus two leaves the three checked below.
    EXPECT_EQ(headers.remove("X-ONE"), 2u);
    EXPECT_EQ(headers.remove("x-one"), 0u);
    EXPECT_FALSE(headers.contains("x-one"));
    EXPECT_EQ(headers.size(), 3u);
}

TEST(HttpClient, RequestArrivesExactlyAsGiven)
{
    FakeHttpServer server;
    server.on("POST", "/v1/messages").reply(200);

    // Large enough that libcurl would otherwise ask "Expect: 100-continue", with every byte value.
    std::string body(2 * 1024 * 1024, '\0');
    // Because 31 is odd, i * 31 runs through all 256 values before it repeats, so the body holds
    // zero bytes, line breaks and bytes above 127. Text handling anywhere on the way would change
    // or shorten it.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31 % 256);

    Request request {
        .method = "POST",
        .url = server.url("/v1/messages?limit=100&x=%20y"),
        .headers = {{"X-Api-Key", std::string(SECRET)}, {"anthropic-version", "2023-06-01"}, {"X-Empty", ""},
            {"x-repeat", "1"}, {"x-repeat", "2"}},
        .body = body,
        .options = {.user_agent = "quillmere"},
    };
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().full_text();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/messages?limit=100&x=%20y");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("x-api-key"), SECRET);
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    // libcurl drops a header given as a name and a colon with nothing after it, so an empty value
    // needs special treatment to arrive at all.
    EXPECT_EQ(seen.header("x-empty"), "");
    EXPECT_EQ(seen.header("user-agent"), "quillmere");
    EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(seen.header("content-type")) << "no form type invented for the body";
    EXPECT_FALSE(seen.header("expect"));

    std::vector<std::string> ours;
    // Leaves out the headers that are added on the way, such as Host. The rest must match in order
    // and spelling, with the repeated header still sent as two.
    for (auto const& [name, value] : seen.headers) {
        if (name.starts_with("X-") || name.starts_with("x-") || name == "anthropic-version")
            ours.push_back(name + "=" + value);
    }
    EXPECT_THAT(ours,
        ElementsAre(fmt::format("X-Api-Key={}", SECRET), "anthropic-version=2023-06-01",
            "X-Empty=", "x-repeat=1", "x-repeat=2"));
}

TEST(HttpClient, MethodsAndBodies)
{
    struct Case {
        std::string_view name;
        std::string method;
        std::string body;
        std::optional<std::string> content_length;
    };
    // No value in the last column means that the header must be missing. An empty POST has to
    // state a length of 0, while a GET or DELETE without a body states none.
    Case const cases[] = {
        {"get", "GET", "", std::nullopt},
        {"post with body", "POST", R"({"a":1})", "7"},
        {"empty post", "POST", "", "0"},
        {"put", "PUT", "file bytes", "10"},
        {"patch", "PATCH", "{}", "2"},
        {"delete without body", "DELETE", "", std::nullopt},
        {"delete with body", "DELETE", "why", "3"},
    };
    FakeHttpServer server;
    // Answers with the method it saw, so the response itself shows whether the method survived.
    server.on("*", "/thing").handle([](fakes::RecordedRequest const& request) {
        return fakes::FakeReply {.status = 200, .body = request.method};
    });
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share one server, so each compares with the count before its own request.
        auto before = server.requests().size();
        Request request {.method = test.method, .url = server.url("/thing"), .body = test.body};
        auto response = send(request);
        ASSERT_TRUE(response) << response.error().full_text();
        EXPECT_EQ(response->body, test.method);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, test.method);
        EXPECT_EQ(requests.back().body, test.body);
        EXPECT_EQ(requests.back().header("content-length"), test.content_length);
    }

    // The handler gives a body for this method as well. The answer to a HEAD has none, so the
    // client must neither wait for it nor return it.
    auto head = send(Request {.method = "HEAD", .url = server.url("/thing")});
    ASSERT_TRUE(head) << head.error().full_text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

TEST(HttpClient, AJsonPostSaysItsTypeOnce)
{
    FakeHttpServer server;
    server.on("POST", "/v1/images/generations").reply(200);
    auto request = json_post(server.url("/v1/images/generations"), R"({"n":1})", {.user_agent = "quillmere"});
    request.headers.set("Authorization", "Bearer k");
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().full_text();
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> types;
    // Counted by hand and without regard to case: looking up a single value would hide a second
    // content type that libcurl or json_post had added.
    for (auto const& [name, value] : requests[0].headers) {
        if (text::to_lower(name) == "content-type")
            types.push_back(value);
    }
    EXPECT_THAT(types, ElementsAre("application/json"));
    EXPECT_EQ(requests[0].body, R"({"n":1})");
    EXPECT_EQ(requests[0].header("user-agent"), "quillmere");
}

TEST(HttpClient, StreamHandsOverEachPieceAsItArrives)
{
    // The signals are declared before the server, since its piece source refers to them and may
    // use them until the server is gone.
    Signal opened;
    Signal got_first;
    FakeHttpServer server;
    // Each piece waits for the test to confirm the one before, so a client that waited for more
    // than what had arrived would never see the piece.
    server.on("POST", "/v1/chat")
        .stream(200,
            [&, sent = 0](std::stop_token const& stop) mutable -> std::optional<std::string> {
                // The counter picks the step: call one waits for `opened`, call two for
                // `got_first`, and call three finds sent at 2 and ends the body. A wait that gives
                // up because the server stops also falls through to the end.
                if (sent == 0 && opened.wait(stop)) {
                    ++sent;
                    return "data: one\n\n";
                }
                if (sent == 1 && got_first.wait(stop)) {
                    ++sent;
                    return "data: two\n\n";
                }
                return std::nullopt;
            },
            {{"content-type", "text/event-stream"}});

    auto stream = open(Request {.method = "POST", .url = server.url("/v1/chat"), .body = "{}"});
    ASSERT_TRUE(stream) << stream.error().full_text();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
    // Given only after the status and headers were read, which proves that open returns once the
    // head is there and does not wait for the first byte of the body.
    opened.notify();

    auto first = stream->next_chunk();
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, "data: one\n\n");
    got_first.notify();

    auto second = stream->next_chunk();
    ASSERT_TRUE(second) << second.error().full_text();
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, "data: two\n\n");

    auto end = stream->next_chunk();
    ASSERT_TRUE(end) << end.error().full_text();
    // The end is a success that holds no piece; an error here would mean that the end was taken
    // for a broken transfer.
    EXPECT_FALSE(*end);
}

TEST(HttpClient, EveryBodyFramingEndsCleanly)
{
    struct Case {
        std::string_view name;
        std::function<void(fakes::FakeRoute)> script;
    };
    std::vector<std::string> const pieces = {"{\"a\":1}\n", "{\"b\":2}\n", "{\"c\":3}\n"};
    // The same 24 bytes in four framings. The close-delimited one has neither a length nor a last
    // chunk, so there the closing of the connection is the proper end and must not be reported as
    // an error.
    Case const cases[] = {
        {"chunked", [&](fakes::FakeRoute route) { route.stream(200, pieces, 10ms); }},
        {"content-length",
            [&](fakes::FakeRoute route) {
                // Three pieces of eight bytes each, the line break included.
                route.stream(200, pieces, 10ms, {{"content-length", "24"}});
            }},
        {"close-delimited",
            [&](fakes::FakeRoute route) { route.stream(200, pieces, 10ms).close_delimited(); }},
        {"whole reply",
            [&](fakes::FakeRoute route) { route.reply(200, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n"); }},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // A server for each case, because they all script the same path.
        FakeHttpServer server;
        test.script(server.on("GET", "/api/chat"));
        auto stream = open(get(server.url("/api/chat")));
        ASSERT_TRUE(stream) << stream.error().full_text();
        auto drained = drain(*stream);
        EXPECT_FALSE(drained.error) << drained.error->full_text();
        EXPECT_EQ(drained.joined(), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    }
}

TEST(HttpClient, SlowTransportFailuresAreErrorsWithKindAndHost)
{
    // The received column holds the bytes that must have been handed over before the failure; kind
    // is the error that has to follow them.
    struct Case {
        std::string_view name;
        std::function<void(fakes::FakeRoute)> script;
        Options options;
        ErrorKind kind;
        std::string received;
    };
    // The first call gives one piece; later ones hold the body open until the server stops or a
    // minute has passed, far longer than any limit in the table. The counter is the caller's, so
    // each route counts for itself.
    auto stall_after_first = [](std::stop_token const& stop, int& sent) -> std::optional<std::string> {
        if (sent++ == 0)
            return "data: first\n\n";
        Signal never;
        never.wait(stop, 60s);
        return std::nullopt;
    };
    // Cut transfers must end as Network and exceeded limits as Timeout. The limits are tried both
    // before the head of the answer and in the middle of a body, because the first makes open fail
    // and the second a later next_chunk.
    Case const cases[] = {
        {"chunked body cut off",
            [](fakes::FakeRoute route) { route.stream(200, {"data: a\n\n"}).then_drop(); }, {},
            ErrorKind::Network, "data: a\n\n"},
        {"declared length cut off",
            [](fakes::FakeRoute route) { route.reply(200, "0123456789").then_drop(); }, {},
            ErrorKind::Network, "01234"},
        {"streamed length cut off",
            [](fakes::FakeRoute route) {
                // Three bytes of a declared ten: the missing seven are the only sign that the body
                // is incomplete.
                route.stream(200, {"abc"}, 0ms, {{"content-length", "10"}}).then_drop();
            },
            {}, ErrorKind::Network, "abc"},
        {"never answers, total limit", [](fakes::FakeRoute route) { route.never_answer(); },
            {.total_timeout = 300ms}, ErrorKind::Timeout, ""},
        {"never answers, idle limit", [](fakes::FakeRoute route) { route.never_answer(); },
            {.idle_timeout = 300ms}, ErrorKind::Timeout, ""},
        {"slow to answer, total limit", [](fakes::FakeRoute route) { route.delay(60s).reply(200, "late"); },
            {.total_timeout = 300ms}, ErrorKind::Timeout, ""},
        {"stalls mid-body, idle limit",
            [&](fakes::FakeRoute route) {
                route.stream(200, [&, sent = 0](std::stop_token const& stop) mutable {
                    return stall_after_first(stop, sent);
                });
            },
            {.idle_timeout = 1000ms}, ErrorKind::Timeout, "data: first\n\n"},
        {"stalls mid-body, total limit",
            [&](fakes::FakeRoute route) {
                route.stream(200, [&, sent = 0](std::stop_token const& stop) mutable {
                    return stall_after_first(stop, sent);
                });
            },
            {.total_timeout = 1500ms}, ErrorKind::Timeout, "data: first\n\n"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        FakeHttpServer server;
        test.script(server.on("GET", "/v1/models"));
        Request request = get(server.url("/v1/models"), test.options);
        request.headers.add("Authorization", fmt::format("Bearer {}", SECRET));

        Drained drained;
        // A failure before the head leaves no stream, a later one shows up while draining. Both
        // are gathered in `drained`, so one set of checks fits every case.
        auto stream = open(request);
        if (stream)
            drained = drain(*stream);
        else
            drained.error = stream.error();

        EXPECT_EQ(drained.joined(), test.received);
        ASSERT_TRUE(drained.error) << "a broken transfer must not end quietly";
        EXPECT_EQ(drained.error->kind(), test.kind) << drained.error->full_text();
        // The text has to name host and port so that a user can tell which service failed, but
        // nothing of the request's headers.
        EXPECT_THAT(drained.error->full_text(), HasSubstr(fmt::format("127.0.0.1:{}", server.port())));
        EXPECT_THAT(drained.error->full_text(), Not(HasSubstr(SECRET)));

        // The stream stays failed rather than turning into a clean end.
        if (stream) {
            auto again = stream->next_chunk();
            EXPECT_FALSE(again);
        }
    }
}

TEST(HttpClient, RefusedConnectionIsANetworkError)
{
    // Nothing listens on this port, so the connection is refused at once and no time limit is
    // involved.
    test_support::ClosedPort const closed;
    auto response = send(get(closed.url("/v1/models")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::Network) << response.error().full_text();
    EXPECT_THAT(response.error().full_text(), HasSubstr("127.0.0.1"));
}

TEST(HttpClient, IdleLimitCountsOnlyTheGapBetweenBytes)
{
    FakeHttpServer server;
    // Together the gaps last longer than the limit; each one stays far below it, also on a loaded
    // machine.
    std::vector<std::string> pieces(6, "tick\n");
    server.on("GET", "/ticks").stream(200, pieces, 400ms);

    // The limit is five times the gap. Were it measured from the start of the transfer, this
    // stream would be cut off before its end.
    auto stream = open(get(server.url("/ticks"), {.idle_timeout = 2000ms}));
    ASSERT_TRUE(stream) << stream.error().full_text();
    auto drained = drain(*stream);
    EXPECT_FALSE(drained.error) << drained.error->full_text();
    // Six pieces of five bytes.
    EXPECT_EQ(drained.joined().size(), 30u);
}

// `count` pieces of `size` bytes, the first all 'a', the next all 'b', and so on round the alphabet.
fakes::PieceSource lettered_pieces(std::size_t size, std::size_t count)
{
    // The count lives in the returned function, so each call of lettered_pieces starts at 'a'. The
    // letter is taken before the count goes up: piece 0 is 'a', piece 25 is 'z' and piece 26 is
    // 'a' again.
    return
        [size, count, sent = std::size_t {0}](std::stop_token const&) mutable -> std::optional<std::string> {
            if (sent == count)
                return std::nullopt;
            return std::string(size, static_cast<char>('a' + sent++ % 26));
        };
}

TEST(HttpClient, AStopFromAnotherThreadEndsAStreamThatWaitsForever)
{
    FakeHttpServer server;
    server.on("GET", "/quiet")
        .stream(200, [sent = false](std::stop_token const& stop) mutable -> std::optional<std::string> {
            if (!sent) {
                sent = true;
                return std::string("hello\n");
            }
            // Nothing more until the server shuts down.
            Signal never;
            never.wait(stop, std::chrono::hours(1));
            return std::nullopt;
        });
    std::stop_source stop;
    auto stream = open(get(server.url("/quiet"), {.stop = stop.get_token()}));
    ASSERT_TRUE(stream) << stream.error().full_text();
    auto first = stream->next_chunk();
    ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().full_text());
    // Started only after the first piece was read, so the stop meets a transfer that is under way
    // with nothing more to come.
    std::jthread stopper([&] { stop.request_stop(); });
    std::optional<std::string> ended;
    // The stop may be noticed a little later than it is asked for, so the loop goes on until an
    // error comes; a clean end would wrongly look like a complete body.
    while (!ended) {
        auto chunk = stream->next_chunk();
        if (!chunk)
            ended = chunk.error().full_text();
        else
            ASSERT_TRUE(*chunk) << "the stream ended without the stop";
    }
    EXPECT_THAT(*ended, HasSubstr("the transfer was stopped"));

    // A stop asked for before the request goes out ends it at once.
    auto refused = open(get(server.url("/quiet"), {.stop = stop.get_token()}));
    // A stop source stays stopped once asked, so its token is already set when this request
    // begins.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Closed);
}

// The first check that failed, as the exit code of the process the stop was asked in; 0 when none.
int stopped_transfers_check()
{
    // Sets up one transfer between pieces and one waiting for its head, stops everything, and then
    // tries a third. Codes 10 and 11 mean that the setup failed, 20 to 23 name the check that did.
    // It must run in a process that ends afterwards, because no later transfer can succeed there.
    FakeHttpServer server;
    // Shared with the handlers, which stay waiting until the process ends.
    auto const never = std::make_shared<Signal>();
    server.on("GET", "/head").handle([never](fakes::RecordedRequest const&) {
        never->wait();
        return fakes::FakeReply {200};
    });
    server.on("GET", "/quiet").stream(200, [never, sent = false](std::stop_token const& stop) mutable {
        // exchange returns the old value, so the first call skips the wait and gives "hello", and
        // the second waits.
        if (std::exchange(sent, true))
            never->wait(stop, std::chrono::hours(1));
        return std::optional<std::string>("hello\n");
    });
    auto streaming = open(get(server.url("/quiet")));
    if (!streaming || !streaming->next_chunk())
        return 10;
    std::optional<Result<Stream>> waiting_for_head;
    // The thread writes this result and the function reads it only after the join, so it needs no
    // lock.
    std::thread asker([&] { waiting_for_head = open(get(server.url("/head"))); });
    // Without this wait the stop could come before the second request was sent, and the check
    // would no longer cover a transfer that waits for its answer.
    if (!test_support::wait_until([&] { return server.requests().size() == 2; })) {
        // Releases the handler on the way out; otherwise the thread's request would stay open and
        // the join would never return.
        never->notify();
        asker.join();
        return 11;
    }

    auto const stopped = stop_all_transfers();
    // Returns only because the stop has ended the request: the handler behind it is still waiting.
    asker.join();
    auto const is_stop = [](Error const& error) {
        return error.kind() == ErrorKind::Closed && error.full_text().contains("the node is stopping");
    };
    struct Case {
        int code;
        std::function<bool()> ended;
    };
    // The checks are functions, so they run in the loop below, after the stop and in this order.
    // The last one sends a request of its own and needs the count of two left by the others.
    Case const cases[] = {
        {20, [&] { return stopped >= 1 && transfers_stopped(); }},
        // One waiting for the head of its answer.
        {21, [&] { return !*waiting_for_head && is_stop(waiting_for_head->error()); }},
        // One between the pieces of its body.
        {22,
            [&] {
                auto next = streaming->next_chunk();
                return !next && is_stop(next.error());
            }},
        // One asked for afterwards, which sends nothing.
        {23,
            [&] {
                auto later = open(get(server.url("/head")));
                return !later && is_stop(later.error()) && server.requests().size() == 2;
            }},
    };
    int failed = 0;
    for (auto const& c : cases)
        if (!failed && !c.ended())
            failed = c.code;
    // The server waits for its handlers as it ends.
    never->notify();
    return failed;
}

// A stop of every transfer has no way back, so it is asked in a process of its own.
TEST(HttpClientDeathTest, AStopOfEveryTransferEndsThoseUnderWayAndLaterOnesAtOnce)
{
    // In this style the child starts the test program anew and runs only this test. A plain fork
    // would copy a process whose other threads are gone, along with any lock they held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child without running static destructors or exit handlers, so the code is the
    // function's result and nothing else; 0 means that every check held.
    EXPECT_EXIT(std::_Exit(stopped_transfers_check()), testing::ExitedWithCode(0), "");
}

TEST(HttpClient, SlowLargeBodyStreamsThroughABoundedBuffer)
{
    constexpr std::size_t PIECE = 64 * 1024;
    constexpr std::size_t PIECES = 800; // 50 MiB
    FakeHttpServer server;
    server.on("GET", "/model.gguf").stream(200, lettered_pieces(PIECE, PIECES));

    // libcurl's own receive buffer, and one larger than the stream's whole buffer.
    for (std::optional<std::size_t> receive_buffer :
        {std::optional<std::size_t>(), std::optional(PIECE * 4)}) {
        SCOPED_TRACE(receive_buffer.value_or(0));
        // Both passes read the same route and expect the body from its first letter, so each
        // answer has to start with the piece source in its initial state.
        auto stream = open(get(server.url("/model.gguf"), {.receive_buffer_bytes = receive_buffer}));
        ASSERT_TRUE(stream) << stream.error().full_text();
        std::size_t total = 0;
        std::size_t wrong = 0;
        std::size_t largest = 0;
        while (true) {
            auto chunk = stream->next_chunk();
            ASSERT_TRUE(chunk) << chunk.error().full_text();
            if (!*chunk)
                break;
            // Tracks the largest piece handed over, which must stay within the buffer limit even
            // when libcurl receives into a larger buffer.
            largest = std::max(largest, (*chunk)->size());
            for (char c : **chunk) {
                // The expected letter follows from the position alone: byte 65535 belongs to piece
                // 0 and is 'a', byte 65536 to piece 1 and is 'b'. A lost, doubled or swapped block
                // shifts the letters. Mismatches are counted because an expectation for each of 50
                // million bytes would be far too slow.
                if (c != static_cast<char>('a' + total / PIECE % 26))
                    ++wrong;
                ++total;
            }
        }
        EXPECT_EQ(total, PIECE * PIECES);
        EXPECT_EQ(wrong, 0u);
        EXPECT_LE(largest, Stream::BUFFER_LIMIT);
        // Guards the next check: a peak that was never recorded would be 0 and pass any upper
        // limit.
        EXPECT_GT(stream->peak_buffered_bytes(), 0u);
        EXPECT_LE(stream->peak_buffered_bytes(), Stream::BUFFER_LIMIT);
    }
}

TEST(HttpClient, BlocksGoToTheTakerAsTheyArrive)
{
    constexpr std::size_t PIECE = 64 * 1024;
    constexpr std::size_t PIECES = 64; // 4 MiB
    FakeHttpServer server;
    server.on("GET", "/model.gguf").stream(200, lettered_pieces(PIECE, PIECES));
    // Declares ten bytes, sends three and closes, so the taker sees a block before the transfer
    // fails.
    server.on("GET", "/broken").stream(200, {"abc"}, 0ms, {{"content-length", "10"}}).then_drop();

    struct Case {
        std::string name;
        std::string path;
        // Bytes after which the taker stops (false) or fails; 0 never.
        std::size_t stop_after = 0;
        bool fails = false;
        // What each_block gives: true, false or an error.
        std::optional<bool> outcome;
        std::string error;
    };
    // An empty error text with no outcome means that some error must come but its wording is left
    // open, as for the broken transfer.
    Case const cases[] = {
        {"whole body", "/model.gguf", 0, false, true, ""},
        {"taker stops", "/model.gguf", PIECE * 3, false, false, ""},
        {"taker fails", "/model.gguf", PIECE, true, std::nullopt, "disk full"},
        {"broken transfer", "/broken", 0, false, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open(get(server.url(c.path)));
        ASSERT_TRUE(stream) << stream.error().full_text();
        std::size_t total = 0;
        std::size_t wrong = 0;
        // The taker's result steers the transfer: true asks for more, false ends it with
        // each_block returning false, and an error comes back from each_block with its message
        // unchanged.
        auto taken = stream->each_block([&](std::string_view block) -> Result<bool> {
            for (char ch : block) {
                // Only this path has a lettered body; "abc" from the other one would count as
                // wrong from its second byte.
                if (c.path == "/model.gguf" && ch != static_cast<char>('a' + total / PIECE % 26))
                    ++wrong;
                ++total;
            }
            if (c.stop_after && total >= c.stop_after) {
                if (c.fails)
                    return fail(c.error);
                return false;
            }
            return true;
        });
        EXPECT_EQ(wrong, 0u);
        if (c.outcome) {
            ASSERT_TRUE(taken) << taken.error().full_text();
            EXPECT_EQ(*taken, *c.outcome);
        } else {
            ASSERT_FALSE(taken);
            if (!c.error.empty()) {
                EXPECT_EQ(taken.error().message(), c.error);
            }
        }
        if (c.name == "whole body") {
            EXPECT_EQ(total, PIECE * PIECES);
        }
        // The taker counts a whole block before it answers, so the total may pass stop_after by
        // part of a block. For the stop after 196608 bytes it must stay below 262144.
        if (c.stop_after) {
            // Nothing is handed on after the taker has said so.
            EXPECT_LT(total, c.stop_after + 64 * 1024);
        }
    }
}

TEST(HttpClient, DroppingAStreamAbortsTheTransfer)
{
    FakeHttpServer server;
    server.on("GET", "/endless").stream(200, [](std::stop_token const&) -> std::optional<std::string> {
        return std::string(16 * 1024, 'x');
    });
    server.on("GET", "/after").reply(200, "still fine");
    {
        auto stream = open(get(server.url("/endless")));
        ASSERT_TRUE(stream) << stream.error().full_text();
        // Reading one piece makes sure the body is flowing when the stream goes out of scope at
        // the end of this block.
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk && *chunk);
    }
    // The server's writes fail once the client has closed the connection.
    EXPECT_TRUE(server.wait_for_closed_connections(1));

    // The aborted connection still had unread bytes on it, so this request must not be sent over
    // it.
    auto after = send(get(server.url("/after")));
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_EQ(after->body, "still fine");
}

TEST(HttpClient, ReusesTheConnectionForTheNextRequest)
{
    FakeHttpServer server;
    server.on("GET", "/ping").reply(200, "pong");
    for (int i = 0; i < 3; ++i) {
        auto response = send(get(server.url("/ping")));
        ASSERT_TRUE(response) << response.error().full_text();
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The server numbers its connections, so equal numbers show that no new one was opened.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// A request after a clean one takes up its handles, reset: nothing of the last request's method,
// headers or body goes with the next.
TEST(HttpClient, TheNextRequestTakesUpTheHandlesOfTheLast)
{
    FakeHttpServer server;
    server.on("POST", "/echo").reply(200, "posted");
    server.on("GET", "/ping").reply(200, "pong");
    auto post = get(server.url("/echo"));
    post.method = "POST";
    post.body = "first body";
    post.headers.add("X-Only-First", "1");
    ASSERT_TRUE(send(post));
    // Taken after the first request, so that handles made by it or by earlier tests do not count.
    auto const made = transfer_handles_made();
    auto ping = send(get(server.url("/ping")));
    ASSERT_TRUE(ping) << ping.error().full_text();
    EXPECT_EQ(ping->body, "pong");
    EXPECT_EQ(transfer_handles_made() - made, 0U);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // libcurl handles keep their options until they are reset, so a leftover from the POST would
    // show in this method, the body or the extra header.
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("X-Only-First"));
    EXPECT_EQ(requests[1].connection, requests[0].connection);

    // A failed request's handles are not taken up again.
    server.on("GET", "/cut").stream(200, {"partial"}).then_drop();
    EXPECT_FALSE(send(get(server.url("/cut"))));
    // The cut transfer has given up the handles it used, so the next request must make exactly one
    // new set.
    auto const after_failure = transfer_handles_made();
    ASSERT_TRUE(send(get(server.url("/ping"))));
    EXPECT_EQ(transfer_handles_made() - after_failure, 1U);
}

// The roots TLS trusts are looked up for every transfer that may meet TLS, and only for those: a
// plain request to a local service pays no system calls for a bundle it never reads.
TEST(HttpClient, OnlyATransferThatMayMeetTlsLooksUpTheRoots)
{
    FakeHttpServer server;
    server.on("GET", "/ping").reply(200, "pong");
    test_support::ClosedPort const closed;
    // port() gives an optional, and the address below is built from its value.
    ASSERT_TRUE(closed.port());
    // Nothing listens there, so the requests to it fail. That does not matter, since the lookup
    // comes before the connection and is counted either way.
    auto const secure = fmt::format("https://127.0.0.1:{}/ping", *closed.port());
    struct Case {
        std::string name;
        std::string url;
        Options options;
        std::uint64_t lookups;
    };
    // Plain http counts one lookup when redirects are followed, since one may lead to https, and
    // one when a proxy is set. With neither, TLS cannot come into play and the count stays 0.
    std::vector<Case> const cases {
        {"plain http, no redirects", server.url("/ping"), {.follow_redirects = false}, 0},
        {"plain http, redirects followed", server.url("/ping"), {}, 1},
        {"plain http through a proxy", server.url("/ping"),
            {.follow_redirects = false, .proxy = closed.url()}, 1},
        {"https, no redirects", secure, {.follow_redirects = false}, 1},
        {"https, redirects followed", secure, {}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter covers the whole process, so each case looks at the difference its own
        // request makes.
        auto const before = roots_looked_up();
        (void)send(get(c.url, c.options));
        EXPECT_EQ(roots_looked_up() - before, c.lookups);
    }
}

// Each chat turn runs on a thread of its own, so an idle connection must outlive the thread that
// used it: later threads take it up, and only requests that overlap open connections of their own.
TEST(HttpClient, LaterThreadsReuseTheConnectionsOfEarlierOnes)
{
    FakeHttpServer server;
    server.on("GET", "/ping").reply(200, "pong");
    // Bodies that end only when the test says so, so that two answers are surely open at once.
    auto held = [&](std::string const& path) {
        // Owned by both the route's source and the test, so it lasts as long as either may still
        // use it.
        auto release = std::make_shared<Signal>();
        server.on("GET", path)
            .stream(200, [release](std::stop_token const& stop) -> std::optional<std::string> {
                release->wait(stop);
                return std::nullopt;
            });
        return release;
    };
    auto first_pair = held("/held-1");
    auto second_pair = held("/held-2");
    auto ping_on_new_thread = [&] {
        // Joined at once, so these threads never overlap and the connection is idle again when the
        // next one starts.
        std::thread([&] {
            auto response = send(get(server.url("/ping")));
            EXPECT_TRUE(response) << response.error().full_text();
        }).join();
    };
    // Returns nothing because ASSERT_TRUE leaves the function it stands in with a plain return.
    auto two_at_once = [&](std::string const& path, Signal& release) {
        auto one = open(get(server.url(path)));
        auto two = open(get(server.url(path)));
        ASSERT_TRUE(one && two);
        // By now both heads have arrived and neither body has ended, so the two answers need two
        // connections. One notify releases both, which is why the second round uses another path
        // with its own signal.
        release.notify();
        // Reading to the end is what frees the connection for later requests.
        EXPECT_TRUE(one->read_all());
        EXPECT_TRUE(two->read_all());
    };

    ping_on_new_thread();
    ping_on_new_thread();
    EXPECT_EQ(server.accepted_connections(), 1u);
    two_at_once("/held-1", *first_pair);
    EXPECT_EQ(server.accepted_connections(), 2u);
    // Both connections were kept: two answers at once again, then another thread, open none.
    two_at_once("/held-2", *second_pair);
    ping_on_new_thread();
    EXPECT_EQ(server.accepted_connections(), 2u);
    // One ping each from two threads, two pairs of held answers and one last ping: 2 + 4 + 1.
    EXPECT_EQ(server.requests().size(), 7u);
}

TEST(HttpClient, TheConnectionCheckSeesEveryPeerAndItsRefusalIsTheError)
{
    FakeHttpServer first;
    FakeHttpServer second;
    // The redirect leads to a second server on another port, so following it needs a new
    // connection and a second check.
    first.on("GET", "/hop").reply(302, "", {{"location", second.url("/end")}});
    first.on("GET", "/ping").reply(200, "pong");
    second.on("GET", "/end").reply(200, "end");
    std::vector<std::pair<std::string, std::uint16_t>> seen;
    auto checked = get(first.url("/hop"));
    // Allows the first server and refuses the second. The error returned here must come out of
    // send with its message and kind, not wrapped as a network error.
    checked.options.check_connection = [&](std::string_view address, std::uint16_t port) -> Result<> {
        seen.emplace_back(address, port);
        if (port == second.port())
            return fail("not that one", ErrorKind::Permission);
        return {};
    };
    auto refused = send(checked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not that one");
    EXPECT_TRUE(refused.error().is(ErrorKind::Permission));
    EXPECT_THAT(seen,
        ElementsAre(std::pair<std::string, std::uint16_t>("127.0.0.1", first.port()),
            std::pair<std::string, std::uint16_t>("127.0.0.1", second.port())));
    // The refusal came before anything was sent over the new connection.
    EXPECT_TRUE(second.requests().empty());

    // A reused connection is asked about again.
    seen.clear();
    checked.url = first.url("/ping");
    // value_or turns a failed request into an empty body, so the comparison fails instead of
    // reading a missing value.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(send(checked).value_or(Response {}).body, "pong");
    EXPECT_EQ(seen.size(), 2U);
    // Both pings went over one connection, so the two entries in `seen` do not come from two
    // connects.
    EXPECT_EQ(first.requests().back().connection, first.requests()[first.requests().size() - 2].connection);
}

TEST(HttpClient, Redirects)
{
    struct Case {
        std::string_view name;
        std::string path;
        Options options;
        bool streamed;
        int status;
        std::string body;
        std::string final_path;
    };
    // /older leads to /old and /old to /new. The address reported must be that of the last answer,
    // and with following turned off that is /old, with its own status and body.
    Case const cases[] = {
        {"followed", "/old", {}, false, 200, "new body", "/new"},
        {"followed while streaming", "/old", {}, true, 200, "new body", "/new"},
        {"two hops", "/older", {}, false, 200, "new body", "/new"},
        {"not followed", "/old", {.follow_redirects = false}, false, 302, "moved", "/old"},
    };
    FakeHttpServer server;
    // The location is only a path, so the client has to resolve it against the address it asked.
    server.on("GET", "/older").reply(301, "", {{"location", "/old"}});
    server.on("GET", "/old").reply(302, "moved", {{"Location", "/new"}});
    server.on("GET", "/new").reply(200, "new body");
    server.on("GET", "/loop").reply(302, "", {{"location", "/loop"}});

    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto request = get(server.url(test.path), test.options);
        int status = 0;
        std::string body;
        std::string url;
        if (test.streamed) {
            auto stream = open(request);
            ASSERT_TRUE(stream) << stream.error().full_text();
            auto drained = drain(*stream);
            ASSERT_FALSE(drained.error) << drained.error->full_text();
            status = stream->status();
            body = drained.joined();
            url = stream->url();
        } else {
            auto response = send(request);
            ASSERT_TRUE(response) << response.error().full_text();
            status = response->status;
            body = response->body;
            url = response->url;
        }
        EXPECT_EQ(status, test.status);
        EXPECT_EQ(body, test.body);
        EXPECT_EQ(url, server.url(test.final_path));
    }

    // The cases above sent requests to the same server; only those for the loop are to be counted.
    auto before = server.requests().size();
    auto looping = send(get(server.url("/loop"), {.max_redirects = 3}));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().kind(), ErrorKind::Network) << looping.error().full_text();
    EXPECT_EQ(server.requests().size() - before, 4u) << "the first request and three redirects";
}

TEST(HttpClient, WholeBodySizeCap)
{
    struct Case {
        std::string_view name;
        std::string path;
        std::size_t cap;
        bool fits;
    };
    // A declared length can be judged from the header, but a chunked body shows its size only as
    // it arrives, so both paths need the limit. 1000 bytes under a cap of 1000 still fit; a cap of
    // 999 refuses them.
    Case const cases[] = {
        {"declared length above the cap", "/length", 999, false},
        {"declared length at the cap", "/length", 1000, true},
        {"chunked body above the cap", "/chunked", 999, false},
        {"chunked body at the cap", "/chunked", 1000, true},
    };
    FakeHttpServer server;
    server.on("GET", "/length").reply(200, std::string(1000, 'L'));
    // Ten chunks of 100 bytes, none of them near the cap by itself.
    server.on("GET", "/chunked").stream(200, std::vector<std::string>(10, std::string(100, 'C')));
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto response = send(get(server.url(test.path), {.max_body_bytes = test.cap}));
        if (test.fits) {
            ASSERT_TRUE(response) << response.error().full_text();
            EXPECT_EQ(response->body.size(), 1000u);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind(), ErrorKind::InvalidInput);
            EXPECT_THAT(response.error().full_text(), HasSubstr(fmt::format("127.0.0.1:{}", server.port())));
        }
    }
}

TEST(HttpClient, RefusesMalformedRequestsBeforeSending)
{
    struct Case {
        std::string_view name;
        Request request;
    };
    FakeHttpServer server;
    // Accepts whatever arrives, so a malformed request that did get out would succeed and be
    // recorded.
    server.on_prefix("*", "/").reply(200);
    // The line break matters most: sent as it stands, the value would end early and the rest would
    // be read as a Host header of its own. Spaces in a method or header name would likewise change
    // how the server reads the line.
    Case const cases[] = {
        {"not a URL", get("not a url")},
        {"unsupported scheme", get(fmt::format("ftp://127.0.0.1:{}/file", server.port()))},
        {"line break in a header value",
            Request {.url = server.url("/a"), .headers = {{"x-injected", "a\r\nHost: elsewhere"}}}},
        {"space in a header name", Request {.url = server.url("/a"), .headers = {{"x bad", "1"}}}},
        {"bad method", Request {.method = "GE T", .url = server.url("/a")}},
        {"empty method", Request {.method = "", .url = server.url("/a")}},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto response = send(test.request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), ErrorKind::InvalidInput) << response.error().full_text();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ProxyOnlyWhenAsked)
{
    test_support::ClosedPort const closed_proxy;
    FakeHttpServer server;
    server.on("GET", "/direct").reply(200, "direct");

    // A proxy named by the environment is ignored.
    struct SavedVariable {
        char const* name;
        std::optional<std::string> value;
    };
    // The environment belongs to the whole process, so all six variables are saved and cleared
    // first. That includes the no_proxy pair, which could exempt the loopback address and make the
    // test pass for the wrong reason.
    std::vector<SavedVariable> saved;
    for (char const* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        char const* value = std::getenv(name);
        // Copied into a string because the pointer from getenv may no longer be valid once the
        // variable is changed or removed.
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        ::unsetenv(name);
    }
    ::setenv("http_proxy", closed_proxy.url().c_str(), 1);
    ::setenv("ALL_PROXY", closed_proxy.url().c_str(), 1);
    auto direct = send(get(server.url("/direct")));
    // Restored before the first assertion: a failing ASSERT_TRUE returns at once and would leave
    // the dead proxy set for later tests.
    for (auto const& variable : saved) {
        if (variable.value)
            ::setenv(variable.name, variable.value->c_str(), 1);
        else
            ::unsetenv(variable.name);
    }
    ASSERT_TRUE(direct) << direct.error().full_text();
    EXPECT_EQ(direct->body, "direct");

    // A proxy in the options is used: this one refuses, so the request fails.
    auto proxied = send(get(server.url("/direct"), {.proxy = closed_proxy.url()}));
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error().kind(), ErrorKind::Network);
    // Still one, from the direct request: when the proxy refuses, the client does not fall back to
    // connecting directly.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads)
{
    FakeHttpServer server;
    server.on("GET", "/echo").handle([](fakes::RecordedRequest const& request) {
        return fakes::FakeReply {.status = 200, .body = request.header("x-n").value_or("?")};
    });
    constexpr int THREADS = 8;
    constexpr int EACH = 5;
    // Sized before the threads start, and thread t writes only to element t, so no lock is needed.
    std::vector<std::string> failures(THREADS);
    {
        // The block ends the life of the jthreads, which joins them, before the main thread reads
        // the failures.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    // Unique for every request, since i stays below 100: thread 3 sends 300 to
                    // 304. An answer handed to the wrong caller shows up as another number.
                    auto n = std::to_string(t * 100 + i);
                    auto response = send(Request {.url = server.url("/echo"), .headers = {{"x-n", n}}});
                    if (!response)
                        failures[t] += response.error().full_text() + "; ";
                    else if (response->body != n)
                        failures[t] += "got " + response->body + " for " + n + "; ";
                }
            });
        }
    }
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    // Eight threads with five requests each make 40, so none was lost or sent twice.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(THREADS * EACH));
}

} // namespace
} // namespace qlm::http
