#include "server/http/server.hpp"

#include "core/log/log.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/own_names.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/peer.hpp"
#include "server/http/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qlm::server::http {

namespace {

constexpr std::string_view TARGET = "zk_server";

// After running out of descriptors or memory, accepting pauses this long before it tries again.
constexpr int ACCEPT_PAUSE_MS = 100;

// Steps (a connection taken, or one from elsewhere served) at one wake-up before a stop is looked
// for again; also the most callers from elsewhere taken and not yet served.
constexpr std::size_t ACCEPT_BATCH = 256;

// What a refused connection's caller sent already that is read before the close.
constexpr std::size_t REFUSAL_DRAIN = 64 * 1024;

constexpr std::string_view BUSY = "HTTP/1.1 503 Service Unavailable\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 39\r\n"
                                  "Connection: close\r\n\r\n"
                                  "Too many connections; try again shortly";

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
        // The peer's address when it is not loopback, the key of `per_peer`.
        std::optional<std::string> remote;
    };

    // Wakes the accept loop: a stop, or a connection that ended while accepting was paused.
    void wake() const
    {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    std::optional<Listener> listener;
    Service const service;
    ServerOptions const options;
    int wake_fd = -1;
    // The connections' threads, kept for the next connection once one ends: never more than the
    // connections served at once, so an admitted connection does not wait for one.
    BlockingPool threads_kept {options.max_connections, options.thread_keep, "qlm-http-conn"};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Connection> connections;
    // The connections of each peer address other than loopback, and of all of them together.
    std::map<std::string, std::size_t, std::less<>> per_peer;
    std::size_t remote_connections = 0;
    BodyBudget budget {options.max_buffered_body};
    std::uint64_t next_id = 0;
    // The accept thread and every connection thread still running.
    std::size_t threads = 0;
    bool stopping = false;
    // Accepting waits out a lack of descriptors: a connection that ends gives one back.
    bool accept_paused = false;
    bool accepting_ended = false;
    std::optional<Error> accept_error;
};

namespace {

// Whether a caller from this peer finds a slot: callers on this computer may take every slot,
// others leave the loopback reserve free and hold at most their own share each.
bool has_room(Server::State const& state, std::optional<std::string> const& remote)
{
    auto const& options = state.options;
    if (state.connections.size() >= options.max_connections)
        return false;
    if (!remote)
        return true;
    auto const reserve = std::min(options.loopback_reserve, options.max_connections);
    if (state.remote_connections >= options.max_connections - reserve)
        return false;
    auto const found = state.per_peer.find(*remote);
    return found == state.per_peer.end() || found->second < options.per_peer_connections;
}

// Busy: the caller learns it at once instead of waiting in the system's queue. The few bytes fit
// the new socket's send buffer; what the caller sent already is read first, so that the close does
// not reset the connection before the answer has been read.
void refuse_connection(int fd)
{
    ::send(fd, BUSY.data(), BUSY.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read in few calls: under a flood of bodies these refusals are most of the accepting work.
    // Made by the first refusal of a thread: held in the thread itself, the block would be made
    // and cleared for every thread of the program.
    static thread_local auto const scratch = std::make_unique<std::array<char, REFUSAL_DRAIN>>();
    std::size_t drained = 0;
    while (drained < scratch->size()) {
        auto const n = ::recv(fd, scratch->data(), scratch->size() - drained, MSG_DONTWAIT);
        if (n <= 0)
            break;
        drained += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void end_connection(Server::State& state, std::uint64_t id, int fd)
{
    {
        std::lock_guard lock(state.mutex);
        auto const found = state.connections.find(id);
        if (found != state.connections.end() && found->second.remote) {
            auto const peer = state.per_peer.find(*found->second.remote);
            if (peer != state.per_peer.end() && --peer->second == 0)
                state.per_peer.erase(peer);
            --state.remote_connections;
        }
        state.connections.erase(id);
    }
    // Closed only once it is out of the table, where stop() may still shut it down.
    ::close(fd);
    bool stopping = false;
    bool paused = false;
    {
        std::lock_guard lock(state.mutex);
        --state.threads;
        stopping = state.stopping;
        paused = state.accept_paused;
    }
    // Only stop() waits for connections to end, and only a paused accept loop for room: waking
    // either for every connection would cost two thread wake-ups per caller.
    if (stopping)
        state.changed.notify_all();
    if (paused)
        state.wake();
}

// One admitted connection, served on a thread of the pool. However the job ends, run or dropped
// unrun, the connection ends with it.
class ConnectionJob {
public:
    ConnectionJob(std::shared_ptr<Server::State> state, std::uint64_t id, int fd, PeerAddress peer,
        std::stop_source stop)
        : m_state(std::move(state))
        , m_id(id)
        , m_fd(fd)
        , m_peer(std::move(peer))
        , m_stop(std::move(stop))
    {
    }
    ConnectionJob(ConnectionJob&& other) noexcept = default;
    ConnectionJob& operator=(ConnectionJob&&) = delete;
    ConnectionJob(ConnectionJob const&) = delete;
    ConnectionJob& operator=(ConnectionJob const&) = delete;
    ~ConnectionJob()
    {
        if (m_state)
            end_connection(*m_state, m_id, m_fd);
    }

    void operator()()
    {
        detail::serve_connection(m_fd, m_peer, m_stop, m_state->service, m_state->options, m_state->budget);
    }

private:
    std::shared_ptr<Server::State> m_state; // none once moved from
    std::uint64_t m_id;
    int m_fd;
    PeerAddress m_peer;
    std::stop_source m_stop;
};

// `remote`: the peer's address when it is not loopback.
void start_connection(
    std::shared_ptr<Server::State> const& state, int fd, PeerAddress peer, std::optional<std::string> remote)
{
    int const on = 1;
    // Event-stream frames are small and must leave at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::stop_source stop;
    std::uint64_t id = 0;
    {
        std::unique_lock lock(state->mutex);
        if (state->stopping) {
            ::close(fd);
            return;
        }
        if (!has_room(*state, remote)) {
            lock.unlock();
            log::debug(TARGET, "no room for a connection from {}", peer.address);
            refuse_connection(fd);
            return;
        }
        if (remote) {
            ++state->per_peer[*remote];
            ++state->remote_connections;
        }
        id = state->next_id++;
        state->connections.emplace(id, Server::State::Connection {fd, stop, std::move(remote)});
        ++state->threads;
    }
    // The pool logs a thread it cannot start; the job then ends the connection unserved.
    (void)state->threads_kept.spawn(ConnectionJob(state, id, fd, std::move(peer), std::move(stop)));
}

// A connection taken from the queue whose caller is not on this computer.
struct RemoteCaller {
    int fd;
    PeerAddress peer;
};
using RemoteCallers = std::deque<RemoteCaller>;

void serve_first(std::shared_ptr<Server::State> const& state, RemoteCallers& remote)
{
    auto caller = std::move(remote.front());
    remote.pop_front();
    auto address = caller.peer.address;
    start_connection(state, caller.fd, std::move(caller.peer), std::move(address));
}

// Takes the connections waiting, a bounded number of steps at a time so that a stop is looked for
// between them. Callers on this computer are served the moment they are taken; callers from
// elsewhere wait in `remote` and are served one between each look at the queue, so that a flood's
// refusals never go before a caller on this computer that came while they were under way.
// Retry: nothing is waiting; Pause: out of descriptors or memory; Fatal: the error is recorded.
AcceptFailure accept_waiting(
    std::shared_ptr<Server::State> const& state, int listen_fd, RemoteCallers& remote)
{
    for (std::size_t step = 0; step < ACCEPT_BATCH; ++step) {
        if (remote.size() < ACCEPT_BATCH) {
            sockaddr_storage storage {};
            socklen_t length = sizeof storage;
            int const fd = ::accept4(
                listen_fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                auto peer = peer_of(storage);
                if (util::is_loopback_peer(peer.address))
                    start_connection(state, fd, std::move(peer), std::nullopt);
                else
                    remote.push_back(RemoteCaller {fd, std::move(peer)});
                continue;
            }
            int const code = errno;
            if (code != EAGAIN && code != EWOULDBLOCK) {
                switch (classify_accept_failure(code)) {
                case AcceptFailure::Retry: continue;
                case AcceptFailure::Pause:
                    log::warn(TARGET, "{}", Error::from_errno(code, "accepting a connection"));
                    // Served or refused, they give back descriptors.
                    while (!remote.empty())
                        serve_first(state, remote);
                    return AcceptFailure::Pause;
                case AcceptFailure::Fatal: {
                    std::lock_guard lock(state->mutex);
                    state->accept_error = Error::from_errno(code, "accepting a connection");
                    return AcceptFailure::Fatal;
                }
                }
            }
            if (remote.empty())
                return AcceptFailure::Retry;
        }
        serve_first(state, remote);
    }
    return AcceptFailure::Retry;
}

// Waits on the listener and on the wake-up; every connection is taken at once and either served
// or answered 503. Ends on stop() or a failure that will not pass.
void accept_loop(std::shared_ptr<Server::State> const& state)
{
    int const listen_fd = state->listener->fd();
    RemoteCallers remote;
    bool pause = false;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping)
                break;
        }
        if (pause) {
            std::lock_guard lock(state->mutex);
            state->accept_paused = true;
        }
        pollfd entries[2] = {{state->wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        int const wait = pause ? ACCEPT_PAUSE_MS : remote.empty() ? -1 : 0;
        int const rc = ::poll(entries, pause ? 1 : 2, wait);
        int const poll_errno = errno;
        if (pause) {
            std::lock_guard lock(state->mutex);
            state->accept_paused = false;
        }
        pause = false;
        if (rc < 0 && poll_errno != EINTR) {
            std::lock_guard lock(state->mutex);
            state->accept_error = Error::from_errno(poll_errno, "waiting for connections");
            break;
        }
        if (entries[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(state->wake_fd, &count, sizeof count);
        }
        if (!(entries[1].revents & POLLIN) && remote.empty())
            continue;

        auto const taken = accept_waiting(state, listen_fd, remote);
        if (taken == AcceptFailure::Pause) {
            pause = true;
        } else if (taken == AcceptFailure::Fatal) {
            break;
        }
    }
    // Callers taken but not yet served are let go with the server.
    for (auto const& caller : remote)
        ::close(caller.fd);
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
