#pragma once

#include "core/base/result.hpp"
#include "server/http/layer.hpp"
#include "server/http/listener.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qlm::server::http {

// What the server decides from a request's head alone, before any byte of its body is read and
// before "100 Continue" is sent.
struct Admission {
    // The largest body the request's route reads.
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    // When set, the request's answer: nothing of its body is read, and the connection closes
    // after the answer.
    std::optional<Response> refusal {};
};

// What the server asks of the code that answers requests (the router).
struct Service {
    // Called with the head of every request (no body yet). Whatever it throws refuses the request
    // with a 500 answer and a log line.
    std::function<Admission(Request const& head)> admit;
    // Answers one admitted request, body and all. Whatever it throws becomes a 500 answer and a
    // log line.
    Handler handle;
};

// The rules for connections and their requests, as proven servers keep them:
// - A connection that has sent nothing, or only part of a head, is the cheapest to close: closing
//   it loses no request. It has a short while to send its head, and at any cap on connections it
//   is closed first, the oldest first.
// - A kept-alive connection resting between requests is closed for room only once it has rested
//   longer than the keep-alive time every answer announces ("Keep-Alive: timeout=N"), by which time
//   a client that reads it (such as Node's fetch) has stopped reusing it. A younger one is never
//   closed under its client, who may be sending its next request already.
// - The cap of one address other than loopback counts its requests under way (heads being read
//   among them), not its open connections. A request beyond it waits its turn for a while, and
//   only then is answered 503 with Retry-After; so does one when a whole burst already waits.
// - Callers on this computer keep connections no other address can take.
// A caller at a cap on connections with nothing to close for it is answered 503 at once.
struct ServerOptions {
    // Connections open at once.
    std::size_t max_connections = 256;
    // Of those, the ones that only callers on this computer (loopback peers) may hold.
    std::size_t loopback_reserve = 32;
    // Requests one peer address other than loopback may have under way at once; as many again may
    // wait for their turn.
    std::size_t per_peer_requests = 32;
    // How long a request beyond its address's cap waits for its turn.
    std::chrono::milliseconds turn_wait {2'000};
    // What every kept-alive answer announces as the time the connection is kept resting: until
    // then it is never closed for room.
    std::chrono::seconds keep_alive_timeout {5};
    // Waiting for the first byte of a new connection.
    std::chrono::milliseconds first_byte_timeout {5'000};
    // Waiting for the first byte of the next request on a kept-alive connection, when no caller
    // needs the room before.
    std::chrono::milliseconds idle_timeout {30'000};
    // The whole head of a request, from its first byte. A request line that came in time is
    // answered 408 when the rest does not.
    std::chrono::milliseconds header_timeout {5'000};
    // The whole body of a request.
    std::chrono::milliseconds body_timeout {300'000};
    // Each wait for the client to take more bytes of an answer.
    std::chrono::milliseconds write_timeout {60'000};
    // The request line and headers together.
    std::size_t header_limit = 64 * 1024;
    // Request body bytes held across all connections at once; a body that would go past it is
    // answered 503 and its connection closed.
    std::size_t max_buffered_body = 128 * 1024 * 1024;
    // How long stop() waits for the requests under way to end.
    std::chrono::milliseconds shutdown_grace {10'000};
    // How long a serving thread added beyond the usual ones (while others were held by slow or
    // streamed answers) is kept without work before it ends.
    std::chrono::milliseconds thread_keep {10'000};
};

// HTTP/1.1 on a listener: one thread accepts; a few serving threads, about one per processor, take
// each connection whose client has sent bytes, serve what it sent and put it back to wait, so that
// no thread waits with an idle connection. A thread held by a streamed or slow answer is replaced.
// Keep-alive, bounded reads and writes, a fresh parser per request, the head admitted before its
// body is read under the route's limit and the shared body budget, HEAD answered with the head
// alone, streamed answers sent chunked piece by piece.
class Server {
public:
    // Starts accepting on the listener at once.
    static Result<std::unique_ptr<Server>> start(
        Listener listener, Service service, ServerOptions options = {});

    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    // Stops the server.
    ~Server();

    std::uint16_t port() const { return m_port; }
    std::string const& local_address() const { return m_local_address; }

    // Stops accepting, tells every streamed answer to stop, closes every connection and waits up
    // to the shutdown grace for the requests under way to end. Further calls do nothing.
    void stop();

    // Waits until serving ends: after stop(), or when accepting failed for good, with that error.
    Result<> wait();

    // Connections being served now.
    std::size_t active_connections() const;
    // Of those, the ones resting between requests of their clients.
    std::size_t resting_connections() const;
    // Requests of callers elsewhere under way now, heads being read among them.
    std::size_t remote_requests() const;

    struct State;

private:
    Server(std::shared_ptr<State> state, std::uint16_t port, std::string local_address);

    std::shared_ptr<State> m_state;
    std::uint16_t m_port;
    std::string m_local_address;
};

} // namespace qlm::server::http
