#include "server/http/session.hpp"

#include "core/log/log.hpp"
#include "server/http/fd_stream.hpp"
#include "server/http/fields.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace qlm::server::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TARGET = "zk_server";

// Before closing after a last answer, the client's unread bytes are drained for a while, so that
// the close does not reset the connection before the client has read that answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16 * 1024 * 1024;

// What the first read of a request takes at most; the parser reads the rest.
constexpr std::size_t FIRST_READ_BYTES = 4096;

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a body that would take the connections' shared body budget past its limit.
constexpr std::string_view BUSY_TEXT = "Too many request bodies at once; try again shortly.";

std::string_view view(beast::string_view text)
{
    return {text.data(), text.size()};
}

beast::string_view beast_view(std::string_view text)
{
    return {text.data(), text.size()};
}

// Headers that frame a message on this connection: the server writes its own.
bool is_framing_header(std::string_view name)
{
    return beast::iequals(beast_view(name), "content-length")
        || beast::iequals(beast_view(name), "transfer-encoding")
        || beast::iequals(beast_view(name), "connection");
}

bool has_no_body(std::uint16_t status)
{
    return status / 100 == 1 || status == 204 || status == 304;
}

// A reading failure that leaves nobody to answer: the client closed, went silent or broke off.
bool is_transport_failure(error_code const& ec)
{
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        return true;
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message
        || ec == bhttp::error::short_read;
}

Response internal_error()
{
    return Response::plain_text(500, "internal server error");
}

// The last-resort guard around the service: whatever escapes it is logged and answered with 500.
Response answer(Service const& service, Request& request)
{
    // Copied first: the handler may move parts of the request away before it fails.
    std::string const method = request.method;
    std::string const path = request.path;
    try {
        auto response = service.handle(request);
        if (response.status < 100 || response.status > 999) {
            log::error(TARGET, "handler for {} {} answered with status {}", method, path, response.status);
            return internal_error();
        }
        return response;
    } catch (std::exception const& failure) {
        log::error(TARGET, "handler for {} {} failed: {}", method, path, failure.what());
    } catch (...) {
        log::error(TARGET, "handler for {} {} failed with an unknown exception", method, path);
    }
    return internal_error();
}

// The same guard around the decision taken from a request's head.
Admission admit(Service const& service, Request const& head)
{
    try {
        return service.admit(head);
    } catch (std::exception const& failure) {
        log::error(TARGET, "admitting {} {} failed: {}", head.method, head.path, failure.what());
    } catch (...) {
        log::error(TARGET, "admitting {} {} failed with an unknown exception", head.method, head.path);
    }
    return Admission {.refusal = internal_error()};
}

// What the server writes after an answer's own headers.
struct Framing {
    std::optional<std::size_t> length {};
    bool chunked = false;
    bool keep_alive = false;
    // How long a kept-alive connection may rest before the server may close it for room, told to
    // the client so that it stops reusing the connection first.
    std::chrono::seconds keep_alive_for {};
};

// Optional white space around a header's value is no part of it.
std::string_view trimmed(std::string_view value)
{
    auto const first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// The head as the bytes that go on the wire: the status line, the answer's own headers in their
// order, then the framing: the bytes Beast's serializer writes, without building its field table
// for every answer.
std::string head_text(Response const& response, unsigned version, Framing const& framing)
{
    auto const reason = view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status)));
    std::string text;
    text.reserve(256);
    text += "HTTP/";
    text += static_cast<char>('0' + version / 10 % 10);
    text += '.';
    text += static_cast<char>('0' + version % 10);
    text += ' ';
    text += fmt::format_int(response.status).c_str();
    text += ' ';
    text += reason;
    text += "\r\n";
    for (auto const& header : response.headers) {
        if (is_framing_header(header.name))
            continue;
        // A line break in a value would let it write headers of its own.
        if (!is_field_name(header.name) || !is_field_value(header.value)) {
            log::warn(TARGET, "dropped an answer header that is not valid: {:?}", header.name);
            continue;
        }
        text += header.name;
        text += ": ";
        text += trimmed(header.value);
        text += "\r\n";
    }
    if (framing.length) {
        text += "Content-Length: ";
        text += fmt::format_int(*framing.length).c_str();
        text += "\r\n";
    }
    if (framing.chunked)
        text += "Transfer-Encoding: chunked\r\n";
    if (version >= 11 && !framing.keep_alive)
        text += "Connection: close\r\n";
    else if (version < 11 && framing.keep_alive)
        text += "Connection: keep-alive\r\n";
    if (framing.keep_alive) {
        text += "Keep-Alive: timeout=";
        text += fmt::format_int(framing.keep_alive_for.count()).c_str();
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

enum class Ending {
    KeepAlive, // ready for the next request
    Close, // the last answer is out: close gracefully
    Drop, // close at once: the client is gone, silent, or the answer broke off
};

} // namespace

class Session::Impl {
public:
    Impl(int fd, PeerAddress peer, std::stop_source stop, Service const& service,
        ServerOptions const& options, BodyBudget& budget)
        : m_fd(fd)
        , m_peer(std::move(peer))
        , m_stop(std::move(stop))
        , m_service(service)
        , m_options(options)
        , m_budget(budget)
        , m_stream(fd, options.write_timeout)
        , m_deadline(Clock::now() + options.first_byte_timeout)
    {
    }

    Wait serve()
    {
        if (m_lingering)
            return drain();
        for (;;) {
            if (m_buffer.size() == 0) {
                switch (read_ready()) {
                case Ready::Some: break;
                case Ready::None: return Wait::Read;
                case Ready::Closed: return Wait::None;
                }
            }
            if (m_stop.stop_requested())
                return Wait::None;
            switch (serve_one()) {
            case Ending::KeepAlive:
                if (m_stop.stop_requested())
                    return Wait::None;
                // A kept-alive connection may rest longer between requests than a new one.
                m_deadline = Clock::now() + m_options.idle_timeout;
                m_phase.store(Phase::Resting, std::memory_order_release);
                // Looking for a next request that is not there yet would cost a system call per
                // request: the wait for readable bytes tells. It tells only of bytes that come
                // after the last read, so a read that filled its room looks once more.
                if (m_buffer.size() == 0 && !m_stream.may_hold_more())
                    return Wait::Read;
                continue;
            case Ending::Close: return linger();
            case Ending::Drop: return Wait::None;
            }
        }
    }

    Clock::time_point deadline() const { return m_deadline; }

    Phase phase() const { return m_phase.load(std::memory_order_acquire); }

    bool cut()
    {
        auto phase = m_phase.load(std::memory_order_acquire);
        while (phase == Phase::Silent || phase == Phase::Head) {
            if (m_phase.compare_exchange_weak(phase, Phase::Cut, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    std::function<void()> streamed_answer;

private:
    enum class Ready { Some, None, Closed };

    // Moves on to the next phase unless the connection was cut meanwhile.
    bool enter(Phase next)
    {
        auto phase = m_phase.load(std::memory_order_acquire);
        while (phase != Phase::Cut) {
            if (m_phase.compare_exchange_weak(phase, next, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    // What the client has sent by now, without waiting.
    Ready read_ready()
    {
        auto const room = m_buffer.prepare(FIRST_READ_BYTES);
        for (;;) {
            auto const n = ::recv(m_fd, room.data(), room.size(), MSG_DONTWAIT);
            if (n > 0) {
                m_buffer.commit(static_cast<std::size_t>(n));
                m_stream.note_read(static_cast<std::size_t>(n), room.size());
                return Ready::Some;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Ready::None;
            return Ready::Closed;
        }
    }

    Ending serve_one()
    {
        // Called with the first bytes of the request read. A head that has not come whole is the
        // cheapest to close, and may be cut for room while the rest is awaited; one that has come
        // whole is a request.
        while (!holds_whole_head() && m_buffer.size() < m_options.header_limit
            && read_ready() == Ready::Some) { }
        if (!enter(holds_whole_head() ? Phase::Request : Phase::Head))
            return Ending::Drop;
        // A fresh parser per request. The route's limit is known only once the head is in, and the
        // parser would check a declared length against its own default while reading the head. (An
        // unset limit is no way out: this Beast takes every declared length as over it.)
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(m_options.header_limit));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec;
        m_stream.set_read_deadline(Clock::now() + m_options.header_timeout);
        bhttp::read_header(m_stream, m_buffer, parser, ec);
        if (ec == beast::error::timeout)
            return has_request_line() ? refuse(408, "") : Ending::Drop;
        if (ec) {
            if (is_transport_failure(ec))
                return Ending::Drop;
            return refuse(ec == bhttp::error::header_limit ? 431 : 400, "");
        }
        // Cut to make room while its head came: the client learns from the close, and nothing of
        // its request has been handled.
        if (!enter(Phase::Request))
            return Ending::Drop;

        auto& message = parser.get();
        // Framing that another reader could take otherwise: a body this parser would not see as one
        // would be read as the next request.
        if (message.count(bhttp::field::host) > 1
            || (message.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()))
            return refuse(400, "");

        Request request;
        request.method = std::string(view(message.method_string()));
        request.target = std::string(view(message.target()));
        auto parts = split_target(request.target);
        request.path = std::move(parts.path);
        request.query = std::move(parts.query);
        for (auto const& field : message)
            request.headers.add(std::string(view(field.name_string())), std::string(view(field.value())));
        request.peer = m_peer;
        if (auto const declared = parser.content_length())
            request.declared_length = *declared;
        bool const head = request.method == "HEAD";
        unsigned const version = message.version();

        auto admission = admit(m_service, request);
        if (admission.refusal)
            return send(std::move(*admission.refusal), head, version, false);
        request.body_limit = admission.body_limit;

        // Given back once the answer is out and the body is gone with the request.
        BodyShare share(m_budget);
        if (!parser.is_done()) {
            auto const declared = request.declared_length;
            if (declared && *declared > request.body_limit) {
                // Not read at all; the client learns from the answer and the close.
                request.body_over_limit = true;
            } else {
                // The body reader holds a declared length whole from its first byte on.
                if (declared && !share.grow_to(static_cast<std::size_t>(*declared)))
                    return refuse(503, std::string(BUSY_TEXT));
                if (version >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue")
                    && !write_bytes(CONTINUE))
                    return Ending::Drop;
                parser.body_limit(static_cast<std::uint64_t>(request.body_limit));
                m_stream.set_read_deadline(Clock::now() + m_options.body_timeout);
                while (!parser.is_done()) {
                    bhttp::read_some(m_stream, m_buffer, parser, ec);
                    if (ec)
                        break;
                    if (!share.grow_to(message.body().capacity()))
                        return refuse(503, std::string(BUSY_TEXT));
                }
                if (ec == bhttp::error::body_limit) {
                    request.body_over_limit = true;
                } else if (ec) {
                    if (is_transport_failure(ec))
                        return Ending::Drop;
                    return refuse(400, fmt::format("Failed to buffer the request body: {}", ec.message()));
                }
            }
        }
        if (!request.body_over_limit)
            request.body = std::move(message.body());
        // The rest of a body over the limit is still on the wire, so the connection cannot go on.
        bool const keep_alive = parser.keep_alive() && !request.body_over_limit && !m_stop.stop_requested();
        return send(answer(m_service, request), head, version, keep_alive);
    }

    // Whether the bytes read hold the end of a head.
    bool holds_whole_head() const
    {
        auto const data = m_buffer.data();
        return std::string_view(static_cast<char const*>(data.data()), data.size()).find("\r\n\r\n")
            != std::string_view::npos;
    }

    // Whether the bytes of a head that did not come whole hold its request line.
    bool has_request_line() const
    {
        auto const data = m_buffer.data();
        return std::string_view(static_cast<char const*>(data.data()), data.size()).find('\n')
            != std::string_view::npos;
    }

    // An answer to a request that could not be read; the connection closes after it.
    Ending refuse(std::uint16_t status, std::string text)
    {
        auto response
            = text.empty() ? Response::empty(status) : Response::plain_text(status, std::move(text));
        return send(std::move(response), false, 11, false);
    }

    Ending send(Response response, bool head, unsigned version, bool keep_alive)
    {
        bool const bodiless = has_no_body(response.status);
        if (response.is_streamed() && !head && !bodiless)
            return send_stream(response, version, keep_alive);

        // A streamed answer to HEAD is let go unread with the response; its producer learns so
        // from being destroyed.
        Framing framing {.keep_alive = keep_alive, .keep_alive_for = m_options.keep_alive_timeout};
        if (!bodiless && !response.is_streamed())
            framing.length = response.body.size();
        // Head and body leave in one system call: apart, each would be a packet of its own and a
        // wake-up of the client.
        auto const head_bytes = head_text(response, version, framing);
        std::string_view const body = head || bodiless ? std::string_view() : std::string_view(response.body);
        std::array<net::const_buffer, 2> const pieces {
            net::buffer(head_bytes), net::buffer(body.data(), body.size())};
        error_code ec;
        net::write(m_stream, pieces, ec);
        if (ec)
            return Ending::Drop;
        return keep_alive ? Ending::KeepAlive : Ending::Close;
    }

    // Every piece is written the moment the producer gives it. This is the one place that notices
    // a client that went away: a write fails, the stop is requested for the producer, and the
    // producer is destroyed with the response.
    Ending send_stream(Response& response, unsigned version, bool keep_alive)
    {
        if (streamed_answer)
            streamed_answer();
        // HTTP/1.0 knows no chunks: the body ends with the connection.
        bool const chunked = version >= 11;
        if (!chunked)
            keep_alive = false;
        // A first piece made with the answer leaves with the head: apart, each would be a packet
        // and a wake-up of the client.
        auto const head_bytes = head_text(response, version,
            {.chunked = chunked, .keep_alive = keep_alive, .keep_alive_for = m_options.keep_alive_timeout});
        std::string_view const first = response.body;
        error_code written;
        if (first.empty())
            net::write(m_stream, net::buffer(head_bytes), written);
        else if (chunked)
            net::write(m_stream,
                beast::buffers_cat(
                    net::buffer(head_bytes), bhttp::make_chunk(net::buffer(first.data(), first.size()))),
                written);
        else
            net::write(m_stream,
                std::array<net::const_buffer, 2> {
                    net::buffer(head_bytes), net::buffer(first.data(), first.size())},
                written);
        if (written)
            return client_gone();

        auto const token = m_stop.get_token();
        for (;;) {
            Result<std::optional<std::string>> piece = std::nullopt;
            try {
                piece = response.stream(token);
            } catch (std::exception const& failure) {
                log::error(TARGET, "streamed answer failed: {}", failure.what());
                return Ending::Drop;
            } catch (...) {
                log::error(TARGET, "streamed answer failed with an unknown exception");
                return Ending::Drop;
            }
            if (!piece) {
                // No last chunk: the client sees a body that broke off, not a complete one.
                log::debug(TARGET, "streamed answer broke off: {}", piece.error());
                return Ending::Drop;
            }
            if (!*piece)
                break;
            auto const& bytes = **piece;
            // An empty chunk would end the body.
            if (bytes.empty())
                continue;
            error_code ec;
            if (chunked)
                net::write(m_stream, bhttp::make_chunk(net::buffer(bytes)), ec);
            else
                net::write(m_stream, net::buffer(bytes), ec);
            if (ec)
                return client_gone();
        }
        if (!chunked)
            return Ending::Close;
        error_code ec;
        net::write(m_stream, bhttp::make_chunk_last(), ec);
        if (ec)
            return client_gone();
        return keep_alive ? Ending::KeepAlive : Ending::Close;
    }

    Ending client_gone()
    {
        m_stop.request_stop();
        return Ending::Drop;
    }

    bool write_bytes(std::string_view bytes)
    {
        error_code ec;
        net::write(m_stream, net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // Before closing after a last answer, what the client still sends is read and dropped for a
    // while, so that the close does not reset the connection before the client has read the answer.
    Wait linger()
    {
        ::shutdown(m_fd, SHUT_WR);
        m_lingering = true;
        m_phase.store(Phase::Closing, std::memory_order_release);
        m_deadline = Clock::now() + LINGER_TIME;
        return drain();
    }

    Wait drain()
    {
        std::array<char, 16 * 1024> scratch {};
        while (m_drained < LINGER_BYTES) {
            auto const n = ::recv(m_fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n > 0) {
                m_drained += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Wait::Read;
            return Wait::None;
        }
        return Wait::None;
    }

    int m_fd;
    PeerAddress const m_peer;
    std::stop_source m_stop;
    Service const& m_service;
    ServerOptions const& m_options;
    BodyBudget& m_budget;
    FdStream m_stream;
    beast::flat_buffer m_buffer;
    Clock::time_point m_deadline;
    std::atomic<Phase> m_phase {Phase::Silent};
    // After the last answer: the connection only drains what its client still sends.
    bool m_lingering = false;
    std::size_t m_drained = 0;
};

Session::Session(int fd, PeerAddress peer, std::stop_source stop, Service const& service,
    ServerOptions const& options, BodyBudget& budget)
    : m_impl(std::make_unique<Impl>(fd, std::move(peer), std::move(stop), service, options, budget))
{
}

Session::~Session() = default;

void Session::on_streamed_answer(std::function<void()> callback)
{
    m_impl->streamed_answer = std::move(callback);
}

Wait Session::serve()
{
    return m_impl->serve();
}

Session::Clock::time_point Session::deadline() const
{
    return m_impl->deadline();
}

Phase Session::phase() const
{
    return m_impl->phase();
}

bool Session::cut()
{
    return m_impl->cut();
}

void serve_connection(int fd, PeerAddress const& peer, std::stop_source stop, Service const& service,
    ServerOptions const& options, BodyBudget& budget)
{
    try {
        Session session(fd, peer, std::move(stop), service, options, budget);
        while (session.serve() == Wait::Read) {
            if (!wait_until(fd, POLLIN, session.deadline()))
                return;
        }
    } catch (std::exception const& failure) {
        log::error(TARGET, "connection from {}:{} failed: {}", peer.address, peer.port, failure.what());
    } catch (...) {
        log::error(TARGET, "connection from {}:{} failed with an unknown exception", peer.address, peer.port);
    }
}

} // namespace qlm::server::http::detail
