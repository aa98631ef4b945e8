#include "server/http/server.hpp"

#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "server/http/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qlm::server::http {

namespace {

constexpr std::string_view TARGET = "zk_server";

// After running out of descriptors or memory, accepting pauses this long before it tries again.
constexpr int ACCEPT_PAUSE_MS = 100;

PeerAddress peer_of(sockaddr_storage const& storage)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return {text, ntohs(v6.sin6_port)};
    }
    auto const& v4 = reinterpret_cast<sockaddr_in const&>(storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
}

enum class AcceptFailure { Retry, Pause, Fatal };

AcceptFailure classify_accept_failure(int code)
{
    switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::Pause;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT: return AcceptFailure::Fatal;
    default: return AcceptFailure::Retry; // the connection went before it was taken, a signal, ...
    }
}

} // namespace

struct Server::State {
    State(Listener listener_, Service service_, ServerOptions options_)
        : listener(std::move(listener_))
        , service(std::move(service_))
        , options(options_)
    {
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;
    ~State()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    struct Connection {
        int fd;
        std::stop_source stop;
    };

    // Wakes the accept loop: a stop, or a connection that ended and left room.
    void wake() const
    {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    std::optional<Listener> listener;
    Service const service;
    ServerOptions const options;
    int wake_fd = -1;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t next_id = 0;
    // The accept thread and every connection thread still running.
    std::size_t threads = 0;
    bool stopping = false;
    bool accepting_ended = false;
    std::optional<Error> accept_error;
};

namespace {

void end_connection(Server::State& state, std::uint64_t id, int fd)
{
    {
        std::lock_guard lock(state.mutex);
        state.connections.erase(id);
    }
    // Closed only once it is out of the table, where stop() may still shut it down.
    ::close(fd);
    {
        std::lock_guard lock(state.mutex);
        --state.threads;
    }
    state.changed.notify_all();
    state.wake();
}

void start_connection(std::shared_ptr<Server::State> const& state, int fd, PeerAddress peer)
{
    int const on = 1;
    // Event-stream frames are small and must leave at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::stop_source stop;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
            ::close(fd);
            return;
        }
        id = state->next_id++;
        state->connections.emplace(id, Server::State::Connection {fd, stop});
        ++state->threads;
    }
    auto started = spawn_detached("qlm-http-conn", [state, fd, peer = std::move(peer), stop, id]() mutable {
        detail::serve_connection(fd, peer, std::move(stop), state->service, state->options);
        end_connection(*state, id, fd);
    });
    if (!started) {
        log::warn(TARGET, "cannot serve a connection: {}", started.error());
        end_connection(*state, id, fd);
    }
}

// Waits on the listener (while there is room for another connection) and on the wake-up; ends on
// stop() or a failure that will not pass.
void accept_loop(std::shared_ptr<Server::State> const& state)
{
    int const listen_fd = state->listener->fd();
    bool pause = false;
    for (;;) {
        bool room = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping)
                break;
            room = state->connections.size() < state->options.max_connections;
        }
        pollfd entries[2] = {{state->wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        int const rc = ::poll(entries, room && !pause ? 2 : 1, pause ? ACCEPT_PAUSE_MS : -1);
        pause = false;
        if (rc < 0 && errno != EINTR) {
            std::lock_guard lock(state->mutex);
            state->accept_error = Error::from_errno(errno, "waiting for connections");
            break;
        }
        if (entries[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(state->wake_fd, &count, sizeof count);
        }
        if (!room || !(entries[1].revents & POLLIN))
            continue;

        sockaddr_storage storage {};
        socklen_t length = sizeof storage;
        int const fd = ::accept4(
            listen_fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int const code = errno;
            switch (classify_accept_failure(code)) {
            case AcceptFailure::Retry: continue;
            case AcceptFailure::Pause:
                log::warn(TARGET, "{}", Error::from_errno(code, "accepting a connection"));
                pause = true;
                continue;
            case AcceptFailure::Fatal: {
                std::lock_guard lock(state->mutex);
                state->accept_error = Error::from_errno(code, "accepting a connection");
                break;
            }
            }
            break;
        }
        start_connection(state, fd, peer_of(storage));
    }
    // The port is free again as soon as accepting has ended.
    state->listener.reset();
    {
        std::lock_guard lock(state->mutex);
        state->accepting_ended = true;
        --state->threads;
    }
    state->changed.notify_all();
}

} // namespace

Result<std::unique_ptr<Server>> Server::start(Listener listener, Service service, ServerOptions options)
{
    auto const port = listener.port();
    auto local_address = listener.local_address();
    auto state = std::make_shared<State>(std::move(listener), std::move(service), options);
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0)
        return fail(Error::from_errno(errno, "starting the HTTP server"));
    state->threads = 1;
    QLM_TRY_CONTEXT(
        spawn_detached("qlm-http-accept", [state] { accept_loop(state); }), "starting the HTTP server");
    return std::unique_ptr<Server>(new Server(std::move(state), port, std::move(local_address)));
}

Server::Server(std::shared_ptr<State> state, std::uint16_t port, std::string local_address)
    : m_state(std::move(state))
    , m_port(port)
    , m_local_address(std::move(local_address))
{
}

Server::~Server()
{
    // Threads that outlive the grace keep the state alive until they end.
    stop();
}

void Server::stop()
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    if (state.stopping)
        return;
    state.stopping = true;
    lock.unlock();
    state.wake();
    lock.lock();
    state.changed.wait(lock, [&] { return state.accepting_ended; });
    // Shutting a socket down ends every wait on it in its session; requesting the stop ends the
    // waits of streamed answers.
    for (auto& [id, connection] : state.connections) {
        connection.stop.request_stop();
        ::shutdown(connection.fd, SHUT_RDWR);
    }
    if (!state.changed.wait_for(lock, state.options.shutdown_grace, [&] { return state.threads == 0; }))
        log::warn(TARGET, "{} connections still busy after the server stopped", state.connections.size());
}

Result<> Server::wait()
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.accepting_ended; });
    if (state.accept_error)
        return fail(*state.accept_error);
    return {};
}

std::size_t Server::active_connections() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->connections.size();
}

} // namespace qlm::server::http
