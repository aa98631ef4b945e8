#include "core/mcp/detail.hpp"

#include "core/base/text.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/providers/sse.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qlm::mcp::detail {

namespace {

// Error bodies are quoted up to this many characters.
constexpr std::size_t ERROR_BODY_CHARS = 200;
constexpr std::size_t MAX_JSON_BODY = 64 * 1024 * 1024;
// Resumptions of an event stream in a row that bring no event before the call fails.
constexpr int RESUME_ATTEMPTS = 3;
// The wait before resuming when the server named none.
constexpr std::chrono::milliseconds DEFAULT_RETRY {1000};

using Deadline = std::chrono::steady_clock::time_point;

// How long a connect waits for the server's own event stream to stand (or be refused), so that a
// request the server sends on it right after is not missed; a server slow to answer the GET is
// not waited for longer.
constexpr std::chrono::seconds STREAM_OPEN_WAIT {5};

class HttpClient final : public Connection {
public:
    HttpClient(HttpStart start, Limits limits)
        : Connection(limits)
        , m_start(std::move(start))
    {
    }

    ~HttpClient() override
    {
        if (m_listener.joinable()) {
            m_listener.request_stop();
            m_listener.join();
        }
        auto session = session_id();
        if (session.empty())
            return;
        // Tells the server the session is over; it is not waited for long.
        http::Request request = base_request("DELETE", std::chrono::seconds(2));
        // A server that does not answer the goodbye ends the session by its own time limit.
        (void)http::send(request);
    }

    // Opens the server's own event stream, on which it sends the requests that belong to none of
    // ours (a question while a tool of its runs), and waits until the stream stands or is refused.
    void listen()
    {
        std::promise<void> standing;
        auto stood = standing.get_future();
        m_listener = std::jthread([this, standing = std::move(standing)](
                                      std::stop_token stop) mutable { listen_on(stop, standing); });
        // A stream that is not up by then is not needed to start: requests go over POST all the same.
        (void)stood.wait_for(std::min<std::chrono::milliseconds>(STREAM_OPEN_WAIT, m_limits.handshake));
    }

protected:
    Result<json::Value> request(std::string_view method, std::optional<json::Value> params,
        std::chrono::milliseconds timeout) override
    {
        std::uint64_t id = ++m_next_id;
        auto answer = exchange(request_message(id, method, std::move(params)), id, timeout);
        if (!answer) {
            if (answer.error().is(ErrorKind::Timeout))
                return fail(timed_out(method, timeout));
            return fail(std::move(answer).error());
        }
        auto result = QLM_TRY(response_result(*answer));
        if (method == "initialize") {
            std::lock_guard lock(m_mutex);
            m_initialized = true;
        }
        return result;
    }

    Result<> notify(std::string_view method) override
    {
        QLM_TRY(exchange(notification_message(method), std::nullopt, m_limits.handshake));
        return {};
    }

private:
    std::string session_id() const
    {
        std::lock_guard lock(m_mutex);
        return m_session;
    }

    http::Request base_request(std::string method, std::chrono::milliseconds timeout) const
    {
        http::Request request;
        request.method = std::move(method);
        request.url = m_start.url;
        request.options.connect_timeout = m_limits.http_connect;
        request.options.total_timeout = timeout;
        // A GET only ever takes up an event stream.
        request.headers.add(
            "Accept", request.method == "GET" ? "text/event-stream" : "application/json, text/event-stream");
        if (m_start.bearer)
            request.headers.add("Authorization", "Bearer " + *m_start.bearer);
        std::lock_guard lock(m_mutex);
        if (!m_session.empty())
            request.headers.add("Mcp-Session-Id", m_session);
        if (m_initialized)
            request.headers.add("MCP-Protocol-Version", PROTOCOL_VERSION);
        return request;
    }

    // Posts one message. For a request (`id` set) the answer is read from the reply, a JSON
    // body or an event stream, until the response with that id; the server's own requests on
    // the way are answered, its notifications passed over.
    Result<json::Value> exchange(
        json::Value const& message, std::optional<std::uint64_t> id, std::chrono::milliseconds timeout)
    {
        auto const started = std::chrono::steady_clock::now();
        http::Request request = base_request("POST", timeout);
        request.headers.add("Content-Type", "application/json");
        request.body = json::to_string(message);
        auto stream = QLM_TRY(open_stream(request));
        if (!id)
            return json::Value();

        std::string type(stream.headers().get("Content-Type").value_or(""));
        if (type.starts_with("text/event-stream"))
            return read_events(std::move(stream), *id, started + timeout);
        auto body = QLM_TRY(stream.read_all(MAX_JSON_BODY));
        auto parsed = json::parse(body);
        if (!parsed)
            return fail("the server's answer is not JSON", ErrorKind::Parse);
        if (auto const* batch = parsed->as_array()) {
            for (auto const& item : *batch)
                if (auto answer = take(item, *id))
                    return std::move(*answer);
        } else if (auto answer = take(*parsed, *id)) {
            return std::move(*answer);
        }
        return fail("the server's answer holds no response to the request", ErrorKind::Parse);
    }

    void listen_on(std::stop_token const& stop, std::promise<void>& standing)
    {
        http::Request request = base_request("GET", m_limits.handshake);
        request.options.total_timeout.reset();
        request.options.stop = stop;
        auto stream = open_stream(request);
        standing.set_value();
        // A server without a stream of its own sends everything on the answers to our posts.
        if (!stream || !stream->headers().get("Content-Type").value_or("").starts_with("text/event-stream"))
            return;
        auto events = providers::sse_events(providers::body_source(std::move(*stream)));
        while (auto event = events.next()) {
            if (!*event)
                return;
            auto parsed = json::parse(**event);
            if (parsed && message_kind(*parsed) == MessageKind::Request)
                // Our answer to the server's own request; a failure leaves it unanswered, and the
                // stream goes on.
                (void)exchange(answer_server_request(*parsed), std::nullopt, m_limits.handshake);
        }
    }

    // The answer with its status checked and the session it names taken.
    Result<http::Stream> open_stream(http::Request const& request)
    {
        auto stream = QLM_TRY(http::open(request));
        int status = stream.status();
        if (status < 200 || status >= 300) {
            auto const body = text::to_valid_utf8(stream.read_all(64 * 1024).value_or(""));
            auto quoted = text::trim(text::first_chars(body, ERROR_BODY_CHARS));
            if (quoted.empty())
                return failf(ErrorKind::Http, "HTTP status {}", status);
            return failf(ErrorKind::Http, "HTTP status {}: {}", status, quoted);
        }
        if (auto session = stream.headers().get("Mcp-Session-Id")) {
            std::lock_guard lock(m_mutex);
            m_session = std::string(*session);
        }
        return stream;
    }

    // Reads the event stream until the response to `id`. A stream that ends (or breaks) after the
    // server gave its events ids is taken up again by GET with Last-Event-ID, after the server's
    // retry delay: the server may close a stream to free a connection and send the answer on the
    // resumed one. A few attempts in a row that bring no event end it, and so does the deadline.
    Result<json::Value> read_events(http::Stream first, std::uint64_t id, Deadline deadline)
    {
        std::optional<http::Stream> stream(std::move(first));
        std::string last_event_id;
        auto retry = DEFAULT_RETRY;
        int idle_attempts = 0;
        std::optional<Error> broken;
        for (;;) {
            if (stream) {
                auto events = providers::sse_events(providers::body_source(std::move(*stream)));
                stream.reset();
                while (auto event = events.next()) {
                    if (!*event) {
                        broken = std::move(*event).error();
                        break;
                    }
                    idle_attempts = 0;
                    auto parsed = json::parse(**event);
                    if (!parsed)
                        continue;
                    if (auto answer = take(*parsed, id))
                        return std::move(*answer);
                }
                if (!events.last_event_id().empty())
                    last_event_id = events.last_event_id();
                if (auto server_retry = events.retry_ms())
                    retry = std::chrono::milliseconds(*server_retry);
            }
            if (last_event_id.empty()) {
                if (broken)
                    return fail(std::move(*broken));
                return fail("the server ended its event stream without an answer", ErrorKind::Closed);
            }
            if (++idle_attempts > RESUME_ATTEMPTS) {
                if (broken)
                    return fail(std::move(*broken));
                return fail("the server's event stream could not be resumed", ErrorKind::Closed);
            }
            auto const now = std::chrono::steady_clock::now();
            if (now + retry >= deadline)
                return fail("the answer did not come in time", ErrorKind::Timeout);
            std::this_thread::sleep_for(retry);
            auto const remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            http::Request request = base_request("GET", remaining);
            request.headers.add("Last-Event-ID", last_event_id);
            auto resumed = open_stream(request);
            if (!resumed) {
                broken = std::move(resumed).error();
                continue;
            }
            std::string type(resumed->headers().get("Content-Type").value_or(""));
            if (!type.starts_with("text/event-stream")) {
                broken = Error("the server's resumed stream is not an event stream", ErrorKind::Parse);
                continue;
            }
            broken.reset();
            stream.emplace(std::move(*resumed));
        }
    }

    // The response to `id`, answering a server request on the way.
    std::optional<json::Value> take(json::Value const& message, std::uint64_t id)
    {
        switch (message_kind(message)) {
        case MessageKind::Response:
            if (message["id"].as_u64() == id)
                return message;
            return std::nullopt;
        case MessageKind::Request:
            // Our answer to the server's own request; a failure leaves it unanswered, and ours goes on.
            (void)exchange(answer_server_request(message), std::nullopt, m_limits.handshake);
            return std::nullopt;
        case MessageKind::Notification:
        case MessageKind::Invalid: return std::nullopt;
        }
        return std::nullopt;
    }

    HttpStart m_start;
    mutable std::mutex m_mutex;
    std::string m_session;
    bool m_initialized = false;
    std::atomic<std::uint64_t> m_next_id {0};
    std::jthread m_listener;
};

} // namespace

Result<std::shared_ptr<Connection>> connect_http(HttpStart start, Limits limits)
{
    auto client = std::make_shared<HttpClient>(std::move(start), limits);
    QLM_TRY(client->handshake());
    client->listen();
    return client;
}

} // namespace qlm::mcp::detail
