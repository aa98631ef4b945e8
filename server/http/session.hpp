#pragma once

#include "server/http/body_budget.hpp"
#include "server/http/request.hpp"
#include "server/http/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace qlm::server::http::detail {

// What a connection waits for once a turn of serving it has ended.
enum class Wait {
    Read, // more bytes from its client, until the session's deadline; then it ends
    None, // nothing: the connection ends now
};

// Where a connection stands between its client's requests, as the caps on connections see it.
enum class Phase : std::uint8_t {
    Silent, // nothing sent yet
    Head, // part of a head has come: closing it loses no request
    Request, // a whole head came: its request is handled and answered
    Resting, // kept alive after an answer, nothing of the next request come yet
    Closing, // the last answer is out
    Cut, // closed to make room while its head was being read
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

    // Read from any thread.
    Phase phase() const;

    // From another thread: marks the connection cut while it is in the middle of a head (or has
    // sent nothing), so that the thread reading it drops it instead of handling a request; false
    // once a whole head has come.
    bool cut();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Serves the connection on the calling thread until it ends, waiting for its client in between.
void serve_connection(int fd, PeerAddress const& peer, std::stop_source stop, Service const& service,
    ServerOptions const& options, BodyBudget& budget);

} // namespace qlm::server::http::detail
