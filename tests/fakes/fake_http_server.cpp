/*
 * Runs a small HTTP/1.1 server inside the test process, with one acceptor thread and one thread
 * for each accepted connection. A test registers routes and appends scripted answers to them; a
 * connection thread reads a request, records it, picks the matching route's next answer and writes
 * it out, then repeats while the connection is kept alive. The test's thread and the server's
 * threads share one state object, whose mutex guards the routes, the recorded requests and the
 * connection counters, and whose condition variable wakes tests that wait for requests or closed
 * connections. Shutdown combines a stop source, a wake-up pipe and socket shutdowns, so that
 * blocked threads return and can be joined.
 */
#include "tests/fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <thread>

namespace qlm::fakes {

namespace {

// Folds only the ASCII letters, so the result does not depend on the locale: "Content-Length"
// equals "content-length". The sizes are compared first because std::equal reads as many
// characters from b as a has.
bool same_name(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// With repeated headers the first one wins. The value comes back as a copy, so it does not depend
// on the lifetime of the list.
std::optional<std::string> find_header(FakeHeaders const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A status not listed here still gives a well-formed status line; 418, for example, goes out as
// "HTTP/1.1 418 Status".
std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

} // namespace

namespace detail {

enum class AnswerKind { Reply, Stream, Handler, Hang };

// One scripted answer. The kind decides which fields count: a reply uses the body, a stream uses
// the source or else the pieces with their gap, and a handler fills in status, body and headers
// when the request arrives. The delay applies to every kind.
struct Answer {
    AnswerKind kind = AnswerKind::Reply;
    int status = 200;
    FakeHeaders headers {};
    std::string body {};
    std::vector<std::string> pieces {};
    std::chrono::milliseconds gap {0};
    PieceSource source {};
    FakeHandler handler {};
    std::chrono::milliseconds delay {0};
    bool drop = false;
    bool close_delimited = false;
};

struct Route {
    std::string method {};
    std::string path {};
    bool prefix = false;
    std::vector<Answer> answers {};
    // Set by delay() and moved into the next answer added, which resets it to zero.
    std::chrono::milliseconds pending_delay {0};
    // Counts the requests this route has answered and so selects the next answer.
    std::size_t hits = 0;
};

// Everything the test's thread and the server's threads share. The mutex guards the routes,
// requests, open descriptors, counters and the growing list of connection threads. The listening
// socket and the pipe are set up before the acceptor starts and closed after all threads are
// joined, so they are read without the lock.
struct ServerState {
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::stop_source stop {};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Held by pointer so the FakeRoute handles given out stay valid.
    std::vector<std::unique_ptr<Route>> routes {};
    std::vector<RecordedRequest> requests {};
    // Sockets whose connection threads have not closed them yet; the server's destructor shuts
    // these down to wake threads blocked in recv or send.
    std::set<int> open_fds {};
    std::size_t accepted = 0;
    std::size_t closed = 0;

    std::thread acceptor {};
    std::vector<std::thread> connections {};

    // Sleeps that end early when the server shuts down; false then.
    bool pause_for(std::chrono::milliseconds wait)
    {
        if (wait <= std::chrono::milliseconds(0))
            return !stop.stop_requested();
        std::mutex sleep_mutex;
        std::condition_variable_any sleeper;
        std::unique_lock lock(sleep_mutex);
        // The predicate is always false, so a spurious wake-up does not shorten the wait. Only the
        // time limit or a stop request ends it, and the mutex is local because no other thread
        // signals this sleeper.
        sleeper.wait_for(lock, stop.get_token(), wait, [] { return false; });
        return !stop.stop_requested();
    }

    // Chooses the answer under the lock and returns a copy, so the connection thread can change it
    // and send it slowly without holding up other threads. The copy includes any piece source or
    // handler: state such a function captured by value starts afresh for each request, while state
    // captured by reference is shared.
    Answer pick_answer(RecordedRequest const& request)
    {
        std::lock_guard lock(mutex);
        // Without a "?" find gives npos, and substr then keeps the whole path.
        auto without_query = std::string_view(request.path).substr(0, request.path.find('?'));
        Route* exact = nullptr;
        Route* longest_prefix = nullptr;
        for (auto const& route : routes) {
            if (route->method != "*" && route->method != request.method)
                continue;
            if (!route->prefix) {
                // A route path that holds a query is compared with the full request path, any
                // other with the query cut off. A route "/a" thus matches "/a?x=1", while a route
                // "/a?x=1" does not match "/a".
                auto target = route->path.find('?') != std::string::npos ? std::string_view(request.path)
                                                                         : without_query;
                // Among exact routes that match, the first one registered wins, even if it has the
                // method "*" and a later one names the method. A later duplicate is never reached.
                if (!exact && target == route->path)
                    exact = route.get();
            } else if (request.path.starts_with(route->path)
                && (!longest_prefix || route->path.size() > longest_prefix->path.size())) {
                // The comparison above is strict, so of two equal prefixes the earlier one stays.
                longest_prefix = route.get();
            }
        }
        Route* route = exact ? exact : longest_prefix;
        if (!route)
            return Answer {.status = 404, .body = "no route for " + request.method + " " + request.path};
        if (route->answers.empty()) {
            ADD_FAILURE() << "fake server: route " << route->method << " " << route->path << " has no answer";
            return Answer {.status = 500, .body = "route without an answer"};
        }
        // Stays on the last answer once the list is used up: with two answers, hits of 0, 1 and 2
        // give the indexes 0, 1 and 1. The list is not empty here, so size() - 1 cannot wrap.
        auto index = std::min(route->hits, route->answers.size() - 1);
        ++route->hits;
        return route->answers[index];
    }
};

} // namespace detail

using detail::Answer;
using detail::AnswerKind;
using detail::ServerState;

namespace {

// One accepted connection: reads requests, answers them in order, and ends when either side
// closes or the server shuts down.
class Connection {
public:
    Connection(ServerState& server, int fd, std::size_t index)
        : m_server(server)
        , m_fd(fd)
        , m_index(index)
    {
    }

    void serve()
    {
        while (!m_server.stop.stop_requested()) {
            bool keep_alive = true;
            auto request = read_request(keep_alive);
            if (!request)
                break;
            {
                // The request is recorded before its answer is chosen or sent. A test woken by
                // wait_for_requests() therefore knows that the request arrived, not that the
                // client has its answer.
                std::lock_guard lock(m_server.mutex);
                m_server.requests.push_back(*request);
            }
            m_server.changed.notify_all();
            auto answer = m_server.pick_answer(*request);
            if (!answer_with(*request, answer, keep_alive))
                break;
        }
        ::shutdown(m_fd, SHUT_RDWR);
        {
            // Closing the socket and erasing its number happen under one lock. The system may hand
            // the same number to a new connection at once, but the acceptor needs this lock to
            // insert it, so the erase cannot remove the newcomer, and the destructor cannot shut
            // down a number that is already closed.
            std::lock_guard lock(m_server.mutex);
            ::close(m_fd);
            m_server.open_fds.erase(m_fd);
            ++m_server.closed;
        }
        m_server.changed.notify_all();
    }

private:
    // Compared with the bytes buffered while no line end has been found, so it bounds one
    // unfinished line at 1 MiB.
    static constexpr std::size_t MAX_HEAD_BYTES = 1 << 20;

    // Blocks until at least one more byte has been appended to m_input. False means the peer
    // finished sending, the socket was shut down or recv failed; callers treat these alike and end
    // the connection.
    bool fill()
    {
        char chunk[16 * 1024];
        while (true) {
            auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                m_input.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    // Returns a line without its CRLF and removes both from the buffer. Bytes after the line stay
    // in m_input for the next read, so a request may arrive split or together with others.
    std::optional<std::string> read_line()
    {
        while (true) {
            auto end = m_input.find("\r\n");
            if (end != std::string::npos) {
                auto line = m_input.substr(0, end);
                m_input.erase(0, end + 2);
                return line;
            }
            if (m_input.size() > MAX_HEAD_BYTES || !fill())
                return std::nullopt;
        }
    }

    // Takes exactly this many bytes, reading more as needed; a count of 0 gives an empty string
    // without touching the socket. A peer that closes too early gives none, and the partial bytes
    // are not used.
    std::optional<std::string> read_exact(std::size_t count)
    {
        while (m_input.size() < count) {
            if (!fill())
                return std::nullopt;
        }
        auto bytes = m_input.substr(0, count);
        m_input.erase(0, count);
        return bytes;
    }

    void bad_request(std::string_view why)
    {
        ADD_FAILURE() << "fake server: cannot read a request: " << why;
        send_all("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    }

    // None when the peer closed the connection (at any point) or the request could not be read.
    std::optional<RecordedRequest> read_request(bool& keep_alive)
    {
        std::optional<std::string> line;
        // Blank lines between requests are allowed.
        do {
            line = read_line();
            if (!line)
                return std::nullopt;
        } while (line->empty());

        RecordedRequest request;
        request.connection = m_index;
        auto first_space = line->find(' ');
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from position 4. If there is no first space, npos + 1 wraps to 0 and this search finds
        // nothing either.
        auto second_space = line->find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) {
            bad_request("request line \"" + *line + "\"");
            return std::nullopt;
        }
        request.method = line->substr(0, first_space);
        request.path = line->substr(first_space + 1, second_space - first_space - 1);
        auto version = line->substr(second_space + 1);

        while (true) {
            auto header = read_line();
            if (!header)
                return std::nullopt;
            if (header->empty())
                break;
            auto colon = header->find(':');
            if (colon == std::string::npos) {
                bad_request("header line \"" + *header + "\"");
                return std::nullopt;
            }
            request.headers.emplace_back(std::string(trim(std::string_view(*header).substr(0, colon))),
                std::string(trim(std::string_view(*header).substr(colon + 1))));
        }

        auto connection = request.header("connection");
        // HTTP/1.1 connections persist unless the client says "close"; with any other version the
        // connection closes unless the client asks for "keep-alive".
        keep_alive = version == "HTTP/1.1" ? !(connection && same_name(*connection, "close"))
                                           : (connection && same_name(*connection, "keep-alive"));

        // A client that sent this header may hold its body back until it sees the interim answer,
        // so it has to go out before the body is read.
        if (auto expect = request.header("expect"); expect && same_name(*expect, "100-continue"))
            send_all("HTTP/1.1 100 Continue\r\n\r\n");

        auto encoding = request.header("transfer-encoding");
        // Chunked encoding takes precedence over a content-length. With neither header the body
        // stays empty and the next bytes belong to the following request.
        if (encoding && same_name(*encoding, "chunked")) {
            if (!read_chunked_body(request.body))
                return std::nullopt;
        } else if (auto length = request.header("content-length")) {
            std::size_t count = 0;
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), count);
            // Requires the number to fill the whole value: "12x" stops at the x and is refused, as
            // are an empty value and one too large for size_t.
            if (error != std::errc() || end != length->data() + length->size()) {
                bad_request("content-length \"" + *length + "\"");
                return std::nullopt;
            }
            auto body = read_exact(count);
            if (!body)
                return std::nullopt;
            request.body = std::move(*body);
        }
        return request;
    }

    bool read_chunked_body(std::string& body)
    {
        while (true) {
            auto size_line = read_line();
            if (!size_line)
                return false;
            std::size_t size = 0;
            // Drops a chunk extension after ";". Chunk sizes are hexadecimal, so "1f;name=value"
            // gives 31.
            auto digits = std::string_view(*size_line).substr(0, size_line->find(';'));
            digits = trim(digits);
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
                bad_request("chunk size \"" + *size_line + "\"");
                return false;
            }
            if (size == 0)
                break;
            // The two extra bytes are the CRLF that ends the chunk's data. For a size of 5, 7
            // bytes are taken and the first 5 kept; leaving the CRLF in the buffer would make the
            // next size line empty.
            auto data = read_exact(size + 2);
            if (!data)
                return false;
            body.append(*data, 0, size);
        }
        // Trailer lines up to the empty one.
        while (true) {
            auto trailer = read_line();
            if (!trailer)
                return false;
            if (trailer->empty())
                return true;
        }
    }

    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; otherwise SIGPIPE could end the whole
            // test process.
            auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The framing is either empty or a complete header line with its CRLF. A "connection" header
    // in the scripted answer is sent as given, and none is added beside it.
    std::string head(int status, FakeHeaders const& headers, std::string_view framing, bool close)
    {
        std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
        for (auto const& [name, value] : headers)
            text += fmt::format("{}: {}\r\n", name, value);
        text += framing;
        if (close && !find_header(headers, "connection"))
            text += "connection: close\r\n";
        text += "\r\n";
        return text;
    }

    // Returns whether the connection stays open for another request.
    bool answer_with(RecordedRequest const& request, Answer& answer, bool keep_alive)
    {
        if (!m_server.pause_for(answer.delay))
            return false;
        if (answer.kind == AnswerKind::Hang) {
            wait_for_peer_to_close();
            return false;
        }
        if (answer.kind == AnswerKind::Handler) {
            try {
                // Runs on the connection's thread without the server's mutex, so a handler may
                // call requests() or other locking methods of the server. The result is then sent
                // as an ordinary reply.
                auto reply = answer.handler(request);
                answer.status = reply.status;
                answer.body = std::move(reply.body);
                answer.headers = std::move(reply.headers);
            } catch (std::exception const& e) {
                ADD_FAILURE() << "fake server: handler for " << request.method << " " << request.path
                              << " threw: " << e.what();
                // Replaces the whole answer, so a drop or close_delimited set for the handler no
                // longer applies to this 500.
                answer = Answer {.status = 500, .body = "handler threw"};
            }
        }
        // Dropped and close-delimited answers need the close even if the client wanted keep-alive:
        // closing is what cuts the first short and what marks the end of the second.
        bool close = !keep_alive || answer.drop || answer.close_delimited;
        bool no_body = request.method == "HEAD";
        if (answer.kind == AnswerKind::Stream)
            return send_stream(answer, close, no_body) && !close;
        return send_reply(answer, close, no_body) && !close;
    }

    bool send_reply(Answer const& answer, bool close, bool no_body)
    {
        std::string framing;
        // A content-length among the scripted headers is kept as written, which lets a test
        // declare a length that differs from the body.
        if (!answer.close_delimited && !find_header(answer.headers, "content-length"))
            framing = fmt::format("content-length: {}\r\n", answer.body.size());
        std::string_view body = answer.body;
        // The head still declares the full size, so the client sees a truncated body: of 10 bytes
        // it gets 5, of 5 bytes it gets 2.
        if (answer.drop)
            body = body.substr(0, body.size() / 2);
        return send_all(head(answer.status, answer.headers, framing, close)) && (no_body || send_all(body));
    }

    bool send_stream(Answer& answer, bool close, bool no_body)
    {
        // With a scripted content-length or a close-delimited answer the pieces go out raw,
        // without chunk framing.
        bool chunked = !answer.close_delimited && !find_header(answer.headers, "content-length");
        if (!send_all(
                head(answer.status, answer.headers, chunked ? "transfer-encoding: chunked\r\n" : "", close)))
            return false;
        if (no_body)
            return true;
        auto stop = m_server.stop.get_token();
        std::size_t next = 0;
        while (true) {
            std::optional<std::string> piece;
            if (answer.source) {
                piece = answer.source(stop);
            } else if (next < answer.pieces.size()) {
                // The gap comes before every piece, the first included, and ends early when the
                // server shuts down.
                if (!m_server.pause_for(answer.gap))
                    return false;
                piece = std::move(answer.pieces[next++]);
            }
            if (!piece || stop.stop_requested())
                break;
            // An empty chunk would end a chunked body early.
            if (piece->empty())
                continue;
            // The size line is hexadecimal: a piece of 16 bytes is sent as "10", CRLF, the bytes,
            // CRLF.
            bool sent
                = chunked ? send_all(fmt::format("{:x}\r\n{}\r\n", piece->size(), *piece)) : send_all(*piece);
            if (!sent)
                return false;
        }
        // Returning before the final zero-sized chunk leaves a chunked body visibly incomplete to
        // the client, which is how a dropped stream shows itself.
        if (stop.stop_requested() || answer.drop)
            return false;
        return !chunked || send_all("0\r\n\r\n");
    }

    void wait_for_peer_to_close()
    {
        // Whatever the peer still sends is read and dropped; the server's shutdown also ends this.
        char sink[4096];
        while (true) {
            auto got = ::recv(m_fd, sink, sizeof sink, 0);
            if (got == 0 || (got < 0 && errno != EINTR))
                return;
        }
    }

    ServerState& m_server;
    int m_fd;
    std::size_t m_index;
    // Bytes received but not yet consumed. They carry over from one request to the next on the
    // same connection.
    std::string m_input;
};

void accept_loop(ServerState& server)
{
    while (true) {
        pollfd waits[2] = {{server.listen_fd, POLLIN, 0}, {server.wake_read, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "fake server: poll failed: " << std::strerror(errno);
            return;
        }
        // Checked before the listening socket, so shutdown wins over a connection that arrives at
        // the same moment. The byte is not read from the pipe because the loop ends here.
        if (waits[1].revents != 0)
            return;
        int fd = ::accept4(server.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            ADD_FAILURE() << "fake server: accept failed: " << std::strerror(errno);
            return;
        }
        // Streamed pieces go out the moment they are written.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        // The socket is registered and its thread started under one lock. The new thread must take
        // the same lock to record a request or to close, so it cannot erase its socket before it
        // has been inserted.
        std::lock_guard lock(server.mutex);
        server.open_fds.insert(fd);
        auto index = server.accepted++;
        server.connections.emplace_back([&server, fd, index] { Connection(server, fd, index).serve(); });
    }
}

} // namespace

// Without a "?" the whole text is taken as the query. In "/p?flag&a=b=c" the member "flag" has no
// "=" and is skipped, and "a" gives "b=c". Percent escapes are not decoded, and "a=" gives an
// empty string rather than none.
std::optional<std::string> query_value(std::string_view path_or_query, std::string_view name)
{
    auto query = path_or_query;
    if (auto const mark = query.find('?'); mark != std::string_view::npos)
        query.remove_prefix(mark + 1);
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        if (auto const eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    return find_header(headers, name);
}

// The flag stays set and is never cleared, so a wait that starts after notify() returns at once
// and one call releases every waiter.
void Signal::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

bool Signal::wait(std::stop_token const& stop, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // Returns the flag's value at the end of the wait, so a signal already given yields true even
    // if a stop was requested too.
    return m_changed.wait_for(lock, stop, limit, [&] { return m_set; });
}

bool Signal::wait(std::chrono::milliseconds limit)
{
    // A default stop token can never be stopped, which leaves the signal and the time limit.
    return wait(std::stop_token(), limit);
}

// The handle holds references only, so it must not be used after its server is destroyed.
FakeRoute::FakeRoute(ServerState& state, detail::Route& route)
    : m_state(state)
    , m_route(route)
{
}

// The caller must hold the state's mutex, since connection threads read the answers. The exchange
// uses up the pending delay: delay(50ms).reply(200).reply(200) delays the first answer by 50 ms
// and the second not at all.
static FakeRoute& add_answer(FakeRoute& self, detail::Route& route, Answer answer)
{
    answer.delay = std::exchange(route.pending_delay, std::chrono::milliseconds(0));
    route.answers.push_back(std::move(answer));
    return self;
}

FakeRoute& FakeRoute::reply(int status, std::string body, FakeHeaders headers)
{
    std::lock_guard lock(m_state.mutex);
    return add_answer(*this, m_route,
        Answer {.kind = AnswerKind::Reply,
            .status = status,
            .headers = std::move(headers),
            .body = std::move(body)});
}

FakeRoute& FakeRoute::stream(
    int status, std::vector<std::string> pieces, std::chrono::milliseconds gap, FakeHeaders headers)
{
    std::lock_guard lock(m_state.mutex);
    return add_answer(*this, m_route,
        Answer {.kind = AnswerKind::Stream,
            .status = status,
            .headers = std::move(headers),
            .pieces = std::move(pieces),
            .gap = gap});
}

FakeRoute& FakeRoute::stream(int status, PieceSource source, FakeHeaders headers)
{
    std::lock_guard lock(m_state.mutex);
    return add_answer(*this, m_route,
        Answer {.kind = AnswerKind::Stream,
            .status = status,
            .headers = std::move(headers),
            .source = std::move(source)});
}

FakeRoute& FakeRoute::handle(FakeHandler handler)
{
    std::lock_guard lock(m_state.mutex);
    return add_answer(*this, m_route, Answer {.kind = AnswerKind::Handler, .handler = std::move(handler)});
}

FakeRoute& FakeRoute::never_answer()
{
    std::lock_guard lock(m_state.mutex);
    return add_answer(*this, m_route, Answer {.kind = AnswerKind::Hang});
}

FakeRoute& FakeRoute::delay(std::chrono::milliseconds wait)
{
    std::lock_guard lock(m_state.mutex);
    // Overwrites any delay still pending; two calls in a row do not add up.
    m_route.pending_delay = wait;
    return *this;
}

FakeRoute& FakeRoute::then_drop()
{
    std::lock_guard lock(m_state.mutex);
    if (m_route.answers.empty())
        ADD_FAILURE() << "fake server: then_drop() before any answer of " << m_route.path;
    else
        m_route.answers.back().drop = true;
    return *this;
}

FakeRoute& FakeRoute::close_delimited()
{
    std::lock_guard lock(m_state.mutex);
    if (m_route.answers.empty())
        ADD_FAILURE() << "fake server: close_delimited() before any answer of " << m_route.path;
    else
        m_route.answers.back().close_delimited = true;
    return *this;
}

FakeHttpServer::FakeHttpServer()
    : FakeHttpServer(0)
{
}

FakeHttpServer::FakeHttpServer(unsigned short port)
    : m_state(std::make_unique<ServerState>())
{
    listen_at(port, Reach::Loopback);
}

FakeHttpServer::FakeHttpServer(Reach reach)
    : m_state(std::make_unique<ServerState>())
{
    listen_at(0, reach);
}

// Sets up the wake-up pipe, then the socket, and starts the acceptor last. On failure it returns
// early with m_port still 0 and no thread running; the destructor copes by checking each
// descriptor and whether the acceptor is joinable.
void FakeHttpServer::listen_at(unsigned short port, Reach reach)
{
    auto& state = *m_state;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "fake server: pipe failed: " << std::strerror(errno);
        return;
    }
    state.wake_read = pipe_fds[0];
    state.wake_write = pipe_fds[1];

    bool const everywhere = reach == Reach::EveryAddress;
    state.listen_fd = ::socket(everywhere ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (everywhere) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        // Turning IPV6_V6ONLY off lets the one IPv6 socket accept IPv4 connections as well.
        int const both = 0;
        if (state.listen_fd >= 0)
            ::setsockopt(state.listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
    }
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // A fixed port is taken again right after the previous holder ended, as servers do.
    int const reuse = 1;
    if (port != 0 && state.listen_fd >= 0)
        ::setsockopt(state.listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    socklen_t const size = everywhere ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (state.listen_fd < 0 || ::bind(state.listen_fd, generic, size) != 0
        || ::listen(state.listen_fd, 64) != 0 || ::getsockname(state.listen_fd, generic, &length) != 0) {
        // A fixed port may be taken: the caller asks port().
        if (port == 0)
            ADD_FAILURE() << "fake server: cannot listen: " << std::strerror(errno);
        return;
    }
    // With port 0 the system chose the port at bind, and getsockname has written it into the
    // address in network byte order.
    m_port = ntohs(everywhere ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                              : reinterpret_cast<sockaddr_in&>(address).sin_port);
    state.acceptor = std::thread([&state] { accept_loop(state); });
}

// The order matters: request the stop, wake and join the acceptor, shut down the open sockets,
// join the connections, then close the server's descriptors. Once the acceptor is joined no new
// socket can appear after the shutdown loop has passed.
FakeHttpServer::~FakeHttpServer()
{
    auto& state = *m_state;
    // Ends scripted delays and gaps, and tells piece sources to return; the socket shutdown below
    // does not wake those.
    state.stop.request_stop();
    if (state.wake_write >= 0) {
        char wake = 1;
        // A wake that cannot be written only leaves the loop to its next poll.
        (void)!::write(state.wake_write, &wake, 1);
    }
    if (state.acceptor.joinable())
        state.acceptor.join();
    {
        // Only shuts the sockets down; each connection thread closes its own. The lock is released
        // before the joins because serve() takes it on its way out, and holding it would deadlock.
        std::lock_guard lock(state.mutex);
        for (int fd : state.open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is gone, so the list no longer grows.
    for (auto& connection : state.connections)
        connection.join();
    for (int fd : {state.listen_fd, state.wake_read, state.wake_write}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// The route exists from this call on, so an answer should be added before a client can ask for it;
// a request that finds none gets a 500 and fails the test.
FakeRoute FakeHttpServer::on(std::string method, std::string path)
{
    std::lock_guard lock(m_state->mutex);
    auto& route = *m_state->routes.emplace_back(std::make_unique<detail::Route>(
        detail::Route {.method = std::move(method), .path = std::move(path)}));
    return FakeRoute(*m_state, route);
}

FakeRoute FakeHttpServer::on_prefix(std::string method, std::string prefix)
{
    std::lock_guard lock(m_state->mutex);
    auto& route = *m_state->routes.emplace_back(std::make_unique<detail::Route>(
        detail::Route {.method = std::move(method), .path = std::move(prefix), .prefix = true}));
    return FakeRoute(*m_state, route);
}

std::string FakeHttpServer::url(std::string_view path) const
{
    return fmt::format("http://127.0.0.1:{}{}", m_port, path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, so the caller can inspect it while further requests are being recorded.
    return m_state->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->mutex);
    // Counts from the server's start and tests for "at least", so it returns at once if enough
    // requests have already come in. False means the limit passed first.
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->requests.size() >= count; });
}

std::size_t FakeHttpServer::accepted_connections() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

bool FakeHttpServer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->closed >= count; });
}

} // namespace qlm::fakes
