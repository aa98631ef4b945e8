#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server on 127.0.0.1 that stands in for outside services in tests:
//
//     FakeHttpServer server;
//     server.on("POST", "/v1/messages").reply(200, R"({"ok":true})", {{"content-type", "application/json"}});
//     server.on("GET", "/stream").stream(200, {"data: a\n\n", "data: b\n\n"}, 50ms);
//     server.on("GET", "/drop").stream(200, {"data: a\n\n"}).then_drop();
//     server.on("GET", "/hang").never_answer();
//     server.on("GET", "/flaky").reply(503).reply(200, "ok");     // first call 503, later calls 200
//     auto answer = qlm::http::send({ .method = "POST", .url = server.url("/v1/messages") });
//     auto requests = server.requests();          // method, path with query, headers, body
//
// One thread per connection, keep-alive, Content-Length and chunked request bodies. A fault of the
// server itself (a handler that throws, a request it cannot read) fails the running test.
namespace qlm::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method {};
    // The path with its query, as sent.
    std::string path {};
    FakeHeaders headers {};
    // The body as sent, chunked bodies joined.
    std::string body {};
    // Which accepted connection carried the request, counted from 0.
    std::size_t connection = 0;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The value of the first member of that name in a query ("a=1&b=2", or a path with one after its
// "?"), as written; none when there is no such member.
std::optional<std::string> query_value(std::string_view path_or_query, std::string_view name);

struct FakeReply {
    int status = 200;
    std::string body {};
    FakeHeaders headers {};
};

using FakeHandler = std::function<FakeReply(RecordedRequest const& request)>;

// Gives the next piece of a streamed body, or none at the end. It runs on the connection's thread
// and may block, but must return once `stop` is requested (the server is shutting down).
using PieceSource = std::function<std::optional<std::string>(std::stop_token const& stop)>;

// A one-way signal from the test to a piece source (or back): "piece one has arrived, go on".
class Signal {
public:
    void notify();
    // False when the wait ended because of `stop` or the time limit.
    bool wait(std::stop_token const& stop, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_set = false;
};

namespace detail {
struct Route;
struct ServerState;
} // namespace detail

// The answers of one route, used in order: the first request gets the first answer, and so on; the
// last answer is repeated once the list is used up.
class FakeRoute {
public:
    FakeRoute& reply(int status, std::string body = {}, FakeHeaders headers = {});
    // A body sent in pieces with `gap` before each, chunked unless `headers` give a content-length.
    FakeRoute& stream(int status, std::vector<std::string> pieces,
        std::chrono::milliseconds gap = std::chrono::milliseconds(0), FakeHeaders headers = {});
    FakeRoute& stream(int status, PieceSource source, FakeHeaders headers = {});
    FakeRoute& handle(FakeHandler handler);
    // Reads the request and never answers; the connection stays open until the peer closes it.
    FakeRoute& never_answer();

    // Waits this long before sending the next answer added.
    FakeRoute& delay(std::chrono::milliseconds wait);
    // The last answer added ends by dropping the connection before its body is complete: a stream
    // after its pieces (no final chunk), a reply after half its declared body.
    FakeRoute& then_drop();
    // The last answer added carries no length and no chunking; closing the connection ends it.
    FakeRoute& close_delimited();

private:
    friend class FakeHttpServer;
    FakeRoute(detail::ServerState& state, detail::Route& route);

    detail::ServerState& m_state;
    detail::Route& m_route;
};

class FakeHttpServer {
public:
    enum class Reach {
        Loopback,
        // Every address of the IPv4 and IPv6 wildcard (127.0.0.2, ::1, the addresses of every
        // interface): only inside a network namespace the test made, with loopback alone up.
        EveryAddress,
    };

    // Listens on 127.0.0.1 at a free port.
    FakeHttpServer();
    // Listens on 127.0.0.1 at this port; port() is 0 when it cannot be had.
    explicit FakeHttpServer(unsigned short port);
    // Listens at a free port where `reach` says.
    explicit FakeHttpServer(Reach reach);
    FakeHttpServer(FakeHttpServer const&) = delete;
    FakeHttpServer& operator=(FakeHttpServer const&) = delete;
    // Ends every connection, hung ones included, and joins all threads.
    ~FakeHttpServer();

    // A route matching the path exactly; the query is ignored unless `path` holds one. The method
    // "*" matches any method.
    FakeRoute on(std::string method, std::string path);
    // A route matching every path (with its query) that begins with `prefix`. Exact routes win
    // over prefix routes, longer prefixes over shorter ones.
    FakeRoute on_prefix(std::string method, std::string prefix);

    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Every request received so far, unmatched ones (answered 404) included.
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How many TCP connections the server has accepted so far.
    std::size_t accepted_connections() const;
    // Waits until this many connections have ended, whoever ended them.
    bool wait_for_closed_connections(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void listen_at(unsigned short port, Reach reach);

    std::unique_ptr<detail::ServerState> m_state;
    unsigned short m_port = 0;
};

} // namespace qlm::fakes
