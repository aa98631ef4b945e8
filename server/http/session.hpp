#pragma once

#include "server/http/body_budget.hpp"
#include "server/http/request.hpp"
#include "server/http/server.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace qlm::server::http::detail {

// What a connection waits for once a turn of serving it has ended.
enum class Wait {
    Read, // more bytes from its client, until the session's deadline; then it ends
    None, // nothing: the connection ends now
};

// One accepted connection across its requests: the bytes read ahead, the requests begun, and how
// long its client may keep it waiting. A turn serves every request whose bytes are there and
// returns as soon as the connection would wait for its client, so that no thread waits with it.
// Requesting `stop` ends the connection, and is also how a streamed answer learns that its client
// went away. Request bodies are held within the budget. The socket stays the caller's.
class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(int fd, PeerAddress peer, std::stop_source stop, Service const& service,
        ServerOptions const& options, BodyBudget& budget);
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;
    ~Session();

    // Called on the serving thread when an answer turns out to be streamed: it holds that thread
    // until its end.
    void on_streamed_answer(std::function<void()> callback);

    Wait serve();

    // When a wait for the client that serve() asked for runs out.
    Clock::time_point deadline() const;

    // Whether that wait is for the next request of a kept-alive connection, nothing of which has
    // come yet: closing it loses the client nothing.
    bool idle() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Serves the connection on the calling thread until it ends, waiting for its client in between.
void serve_connection(int fd, PeerAddress const& peer, std::stop_source stop, Service const& service,
    ServerOptions const& options, BodyBudget& budget);

} // namespace qlm::server::http::detail
