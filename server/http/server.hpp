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
#include <string_view>

namespace qlm::server::http {

// What the server asks of the code that answers requests (the router).
struct Service {
    // The largest body a request may carry, decided from its head alone, before the body is read.
    std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
    // Answers one request. Whatever it throws becomes a 500 answer and a log line.
    Handler handle;
};

struct ServerOptions {
    // Connections served at once; further clients wait in the system's queue until one ends.
    std::size_t max_connections = 256;
    // Waiting for the first byte of a request, also of the next one on a kept-alive connection.
    std::chrono::milliseconds idle_timeout {60'000};
    // The whole head of a request, from its first byte.
    std::chrono::milliseconds header_timeout {30'000};
    // The whole body of a request.
    std::chrono::milliseconds body_timeout {300'000};
    // Each wait for the client to take more bytes of an answer.
    std::chrono::milliseconds write_timeout {60'000};
    // The request line and headers together.
    std::size_t header_limit = 64 * 1024;
    // How long stop() waits for the requests under way to end.
    std::chrono::milliseconds shutdown_grace {10'000};
};

// HTTP/1.1 on a listener: one thread accepts, one thread serves each connection (keep-alive,
// bounded reads and writes, a fresh parser per request with the route's body limit, HEAD answered
// with the head alone, streamed answers sent chunked piece by piece).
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

    struct State;

private:
    Server(std::shared_ptr<State> state, std::uint16_t port, std::string local_address);

    std::shared_ptr<State> m_state;
    std::uint16_t m_port;
    std::string m_local_address;
};

} // namespace qlm::server::http
