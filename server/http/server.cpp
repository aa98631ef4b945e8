#include "server/http/server.hpp"

#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/own_names.hpp"
#include "server/http/body_budget.hpp"
#include "server/http/peer.hpp"
#include "server/http/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace qlm::server::http {

namespace {

constexpr std::string_view TARGET = "zk_server";

// After running out of descriptors or memory, accepting pauses this long before it tries again.
constexpr int ACCEPT_PAUSE_MS = 100;

// Steps (a connection taken, or one from elsewhere served) at one wake-up before a stop is looked
// for again; also the most callers from elsewhere taken and not yet served.
constexpr std::size_t ACCEPT_BATCH = 256;

// The threads that serve requests while none of them is held by a slow answer: one per processor
// the program may use, within these bounds.
constexpr std::size_t MIN_WORKERS = 2;
constexpr std::size_t MAX_WORKERS = 8;

// The wait set's entry that tells the serving threads to end.
constexpr std::uint64_t STOP_ENTRY = ~std::uint64_t {0};

// How often, while connections are open, connections past their waits are ended and a serving
// thread is added when all of them are held and callers wait.
constexpr std::chrono::milliseconds LOOK_AFTER_LONGEST {100};
constexpr std::chrono::milliseconds LOOK_AFTER_SHORTEST {10};

// What a refused connection's caller sent already that is read before the close.
constexpr std::size_t REFUSAL_DRAIN = 64 * 1024;

constexpr std::string_view BUSY = "HTTP/1.1 503 Service Unavailable\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 39\r\n"
                                  "Retry-After: 1\r\n"
                                  "Connection: close\r\n\r\n"
                                  "Too many connections; try again shortly";

// The answer to a request that waited its turn in vain.
constexpr std::string_view BUSY_ADDRESS = "HTTP/1.1 503 Service Unavailable\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Content-Length: 50\r\n"
                                          "Retry-After: 1\r\n"
                                          "Connection: close\r\n\r\n"
                                          "Too many requests from one address; try again soon";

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

std::size_t count_usual_workers()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t processors = MIN_WORKERS;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        processors = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::clamp(processors, MIN_WORKERS, MAX_WORKERS);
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
        for (int fd : {wake_fd, epoll_fd, stop_fd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    enum class Turn : std::uint8_t {
        None, // no request under way, or from this computer
        Waiting, // its request waits for a turn
        Granted, // its request is under way
        Refused, // waited in vain: to be answered 503
    };

    // Where a connection stands. It stays in the wait set from its start to its end, each arrival
    // of its client's bytes one event there, so that putting it back to wait costs no system call.
    enum class Hold : std::uint8_t {
        Free, // no connection: kept for the next one, an event left over from the last finds nothing
        Waiting, // waiting for its client, held by no thread
        Held, // served by a thread (or being started by the accept thread)
        HeldAndReady, // the same, and an event came meanwhile: served again before it waits
        Shut, // shut down while waiting, past its wait or to make room: the next taker ends it
        Ending, // held by the thread that ends it
    };

    // Held by one thread while it is served, and by none while it waits for its client in the
    // wait set. Only the thread that holds it ends it; the others only shut its socket down, which
    // makes it readable, so that a serving thread takes it and finds it closed. The record itself
    // outlives the connection, kept for the next one: a thread may still hold an event of the wait
    // set that names it, and finds it free or in another connection's life, which it only looks at
    // through `hold`.
    struct Connection {
        std::uint64_t id;
        int fd;
        std::stop_source stop;
        // The peer's address when it is not loopback, the key of `per_peer`.
        std::optional<std::string> remote;
        PeerAddress peer;
        std::unique_ptr<detail::Session> session;
        std::atomic<Hold> hold {Hold::Free};
        // When its wait for its client runs out, as the steady clock counts; a resting one has
        // rested since this less the idle wait.
        std::atomic<detail::Session::Clock::rep> deadline {0};
        // Closed to make room for a new caller: its slot was given back then. Under the lock.
        bool evicted = false;
        // Its request's turn among those of its address; under the lock.
        Turn turn = Turn::None;
        detail::Session::Clock::time_point queued_at {};
    };

    // The requests of one address other than loopback.
    struct Peer {
        std::size_t requests = 0; // under way
        std::deque<Connection*> waiting; // for their turn, the first come first
    };

    // Wakes the accept loop: a stop, or a connection that ended while accepting was paused.
    void wake() const
    {
        std::uint64_t const one = 1;
        // The eventfd only fails once its counter is full, and then a wake is already pending.
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    std::optional<Listener> listener;
    Service const service;
    ServerOptions const options;
    int wake_fd = -1;
    // Connections waiting for their clients; a serving thread takes each one that becomes readable.
    int epoll_fd = -1;
    // Readable once the serving threads are to end.
    int stop_fd = -1;
    std::size_t const usual_workers = count_usual_workers();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Connection*> connections;
    // Every connection record made so far, and those free for the next connection; under the lock.
    std::deque<Connection> records;
    std::vector<Connection*> free_records;
    // Of those, the ones closed to make room that have not ended yet: they hold no slot.
    std::size_t evicted = 0;
    // The requests of each peer address other than loopback, and the connections holding a slot
    // of all of those addresses together.
    std::map<std::string, Peer, std::less<>> per_peer;
    std::size_t remote_connections = 0;
    BodyBudget budget {options.max_buffered_body};
    std::uint64_t next_id = 0;
    // The accept thread and every serving thread still running.
    std::size_t threads = 0;
    // Serving threads: all of them (changed under the lock), those free for a readable connection,
    // and the connections taken by them so far (which tells whether serving goes on).
    std::atomic<std::size_t> workers = 0;
    std::atomic<std::size_t> idle_workers = 0;
    std::atomic<std::uint64_t> taken = 0;
    // Set under the lock.
    std::atomic<bool> stopping = false;
    // Accepting waits out a lack of descriptors: a connection that ends gives one back.
    bool accept_paused = false;
    bool accepting_ended = false;
    std::optional<Error> accept_error;
};

namespace {

// The cap on connections a caller would go past, if any: callers on this computer may take every
// slot, others leave the loopback reserve free.
enum class Cap { None, All, Remote };

Cap full_cap(Server::State const& state, bool remote)
{
    auto const& options = state.options;
    if (remote) {
        auto const reserve = std::min(options.loopback_reserve, options.max_connections);
        if (state.remote_connections >= options.max_connections - reserve)
            return Cap::Remote;
    }
    if (state.connections.size() - state.evicted >= options.max_connections)
        return Cap::All;
    return Cap::None;
}

// Whether there is something to read now: for a connection, bytes (or the close) of its client;
// for the wait set, a connection ready to be taken.
bool readable_now(int fd)
{
    pollfd entry {fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Marks a connection that waits, held by no thread, as shut down, so that the next thread to take
// it ends it; false when a thread holds it or it is on its way to its end.
bool shut_while_waiting(Server::State::Connection& connection)
{
    auto waiting = Server::State::Hold::Waiting;
    return connection.hold.compare_exchange_strong(
        waiting, Server::State::Hold::Shut, std::memory_order_acq_rel);
}

// Under the lock: whether the connection waits for the next request of its client, nothing of
// which has come yet.
bool is_resting(Server::State::Connection const& connection)
{
    return !connection.evicted && connection.hold.load() == Server::State::Hold::Waiting
        && connection.session->phase() == detail::Phase::Resting;
}

// Gives back the slot a connection holds, once.
void release_slot(Server::State& state, Server::State::Connection& connection)
{
    if (connection.evicted || !connection.remote)
        return;
    --state.remote_connections;
}

// Under the lock: closes the connection for room, its slot given back at once.
void evict(Server::State& state, Server::State::Connection& connection)
{
    release_slot(state, connection);
    connection.evicted = true;
    ++state.evicted;
    ::shutdown(connection.fd, SHUT_RDWR);
}

// Under the lock: closes one connection that counts against `cap`, the cheapest first: one that
// has sent nothing or only part of a head, the oldest first; else one that rested longer than the
// keep-alive time its client was told, the longest first. One whose client has sent bytes not read
// yet (its next request, or one waiting for its turn) is never taken. False when there is none.
bool close_for_room(Server::State& state, Cap cap)
{
    using Hold = Server::State::Hold;
    using detail::Phase;
    auto const counts = [&](Server::State::Connection const& connection) {
        return !connection.evicted && connection.turn != Server::State::Turn::Waiting
            && (cap != Cap::Remote || connection.remote.has_value());
    };
    // The table is in the order the connections came.
    for (auto const& [id, connection] : state.connections) {
        if (!counts(*connection))
            continue;
        auto const phase = connection->session->phase();
        if (phase != Phase::Silent && phase != Phase::Head)
            continue;
        auto const hold = connection->hold.load();
        bool const closed = hold == Hold::Waiting
            ? !readable_now(connection->fd) && shut_while_waiting(*connection)
            : (hold == Hold::Held || hold == Hold::HeldAndReady) && phase == Phase::Head
                && connection->session->cut();
        if (closed) {
            evict(state, *connection);
            return true;
        }
    }
    auto const now = detail::Session::Clock::now();
    auto const rested_since = [&](Server::State::Connection const* connection) {
        return detail::Session::Clock::time_point(
                   detail::Session::Clock::duration(connection->deadline.load()))
            - state.options.idle_timeout;
    };
    std::vector<Server::State::Connection*> resting;
    for (auto const& [id, connection] : state.connections) {
        if (counts(*connection) && is_resting(*connection)
            && now - rested_since(connection) > state.options.keep_alive_timeout)
            resting.push_back(connection);
    }
    std::ranges::sort(resting, {}, [](auto const* connection) { return connection->deadline.load(); });
    for (auto* connection : resting) {
        // One whose client has begun its next request is no longer resting; one already taken by
        // a serving thread neither.
        if (readable_now(connection->fd) || !shut_while_waiting(*connection))
            continue;
        evict(state, *connection);
        return true;
    }
    return false;
}

// Under the lock: whether a caller finds a slot, connections closed for it where it would go
// past a cap.
bool make_room(Server::State& state, bool remote)
{
    for (;;) {
        auto const cap = full_cap(state, remote);
        if (cap == Cap::None)
            return true;
        if (!close_for_room(state, cap))
            return false;
    }
}

// Under the lock: wakes a connection that waits in the wait set, so that a serving thread takes it
// again. Its client's bytes are still unread, so the changed entry announces them anew.
void kick(Server::State& state, Server::State::Connection& connection)
{
    epoll_event event {};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &connection;
    if (::epoll_ctl(state.epoll_fd, EPOLL_CTL_MOD, connection.fd, &event) != 0)
        ::shutdown(connection.fd, SHUT_RDWR);
}

// Under the lock: gives the turns that came free to the requests waiting longest.
void grant_waiting(Server::State& state, Server::State::Peer& peer)
{
    while (peer.requests < state.options.per_peer_requests && !peer.waiting.empty()) {
        auto* next = peer.waiting.front();
        peer.waiting.pop_front();
        next->turn = Server::State::Turn::Granted;
        ++peer.requests;
        kick(state, *next);
    }
}

// Under the lock: ends the connection's part in its address's turns.
void give_back_turn(Server::State& state, Server::State::Connection& connection)
{
    using Turn = Server::State::Turn;
    if (connection.turn == Turn::None || !connection.remote)
        return;
    auto const found = state.per_peer.find(*connection.remote);
    if (found != state.per_peer.end()) {
        auto& peer = found->second;
        if (connection.turn == Turn::Granted) {
            --peer.requests;
            grant_waiting(state, peer);
        } else if (connection.turn == Turn::Waiting) {
            std::erase(peer.waiting, &connection);
        }
        if (peer.requests == 0 && peer.waiting.empty())
            state.per_peer.erase(found);
    }
    connection.turn = Turn::None;
}

enum class TurnTaken { Go, Wait, Refused };

// Whether the connection's next request, whose bytes are there, may be served now.
TurnTaken take_turn(Server::State& state, Server::State::Connection& connection)
{
    using Turn = Server::State::Turn;
    // Callers on this computer, and the last answer's linger, need no turn.
    if (!connection.remote || connection.session->phase() == detail::Phase::Closing)
        return TurnTaken::Go;
    std::lock_guard lock(state.mutex);
    switch (connection.turn) {
    case Turn::Granted: return TurnTaken::Go;
    case Turn::Waiting: return TurnTaken::Wait;
    case Turn::Refused: return TurnTaken::Refused;
    case Turn::None: break;
    }
    auto& peer = state.per_peer[*connection.remote];
    auto const cap = state.options.per_peer_requests;
    if (peer.requests < cap && peer.waiting.empty()) {
        ++peer.requests;
        connection.turn = Turn::Granted;
        return TurnTaken::Go;
    }
    // A whole burst waits already: this one would wait in vain.
    if (peer.waiting.size() >= cap) {
        connection.turn = Turn::Refused;
        return TurnTaken::Refused;
    }
    connection.turn = Turn::Waiting;
    connection.queued_at = detail::Session::Clock::now();
    peer.waiting.push_back(&connection);
    return TurnTaken::Wait;
}

// Under the lock: answers 503 the requests that waited their turn too long.
void refuse_waited_too_long(Server::State& state)
{
    auto const now = detail::Session::Clock::now();
    for (auto& [address, peer] : state.per_peer) {
        while (!peer.waiting.empty() && now - peer.waiting.front()->queued_at >= state.options.turn_wait) {
            auto* connection = peer.waiting.front();
            peer.waiting.pop_front();
            connection->turn = Server::State::Turn::Refused;
            kick(state, *connection);
        }
    }
    std::erase_if(state.per_peer,
        [](auto const& entry) { return entry.second.requests == 0 && entry.second.waiting.empty(); });
}

// Tells the caller the node is busy. The few bytes fit the socket's send buffer; what the caller
// sent already is read first, so that the close does not reset the connection before the answer
// has been read.
void answer_busy(int fd, std::string_view answer)
{
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
}

// Busy: the caller learns it at once instead of waiting in the system's queue.
void refuse_connection(int fd)
{
    answer_busy(fd, BUSY);
    ::close(fd);
}

// Tells the serving threads to end, once the server is stopping and no connection is left.
void release_workers(Server::State& state)
{
    std::uint64_t const one = 1;
    // The eventfd only fails once its counter is full, and then the stop is already signalled.
    [[maybe_unused]] auto written = ::write(state.stop_fd, &one, sizeof one);
}

// Ends a connection held by the calling thread.
void end_connection(Server::State& state, Server::State::Connection& connection)
{
    int const fd = connection.fd;
    // Let go outside the lock: its buffers may be large.
    std::unique_ptr<detail::Session> session;
    std::stop_source stop;
    bool stopping = false;
    bool paused = false;
    bool last = false;
    {
        std::lock_guard lock(state.mutex);
        give_back_turn(state, connection);
        release_slot(state, connection);
        if (connection.evicted)
            --state.evicted;
        session = std::move(connection.session);
        stop = std::move(connection.stop);
        state.connections.erase(connection.id);
        stopping = state.stopping;
        paused = state.accept_paused;
        last = state.connections.empty();
    }
    // Closed only once it is out of the table, where others may still shut it down. Taken out of
    // the wait set first: a child process started meanwhile holds the socket until it runs its
    // program, and the entry would stay with it.
    (void)::epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    {
        std::lock_guard lock(state.mutex);
        connection.remote.reset();
        connection.evicted = false;
        connection.hold.store(Server::State::Hold::Free, std::memory_order_release);
        state.free_records.push_back(&connection);
    }
    // Only stop() waits for connections to end, and only a paused accept loop for room: waking
    // either for every connection would cost two thread wake-ups per caller.
    if (stopping) {
        state.changed.notify_all();
        if (last)
            release_workers(state);
    }
    if (paused)
        state.wake();
}

// Lets a connection held by this thread wait for its client, having noted until when. False when
// an event came while it was held: its client may have sent bytes that no later event announces,
// so it is still held, to be served again.
bool let_wait(Server::State::Connection& connection)
{
    connection.deadline.store(connection.session->deadline().time_since_epoch().count());
    // Released here and taken up by the thread that takes it next (the wait set alone orders
    // nothing for the tools that check threads), so everything done with it so far is seen. After
    // this, this thread no longer touches it.
    auto held = Server::State::Hold::Held;
    if (connection.hold.compare_exchange_strong(
            held, Server::State::Hold::Waiting, std::memory_order_acq_rel))
        return true;
    connection.hold.store(Server::State::Hold::Held, std::memory_order_relaxed);
    return false;
}

// What a thread that took an event of the wait set does with its connection.
enum class Taken {
    Serve, // it holds the connection now
    End, // it holds a connection shut down while it waited, to end it
    Nothing, // another thread holds it (and learns of the event), or it has ended
};

Taken take(Server::State::Connection& connection)
{
    using Hold = Server::State::Hold;
    auto hold = connection.hold.load(std::memory_order_acquire);
    for (;;) {
        switch (hold) {
        case Hold::Waiting:
            if (connection.hold.compare_exchange_weak(hold, Hold::Held, std::memory_order_acq_rel))
                return Taken::Serve;
            break;
        case Hold::Held:
            if (connection.hold.compare_exchange_weak(hold, Hold::HeldAndReady, std::memory_order_acq_rel))
                return Taken::Nothing;
            break;
        case Hold::Shut:
            if (connection.hold.compare_exchange_weak(hold, Hold::Ending, std::memory_order_acq_rel))
                return Taken::End;
            break;
        case Hold::HeldAndReady:
        case Hold::Ending:
        case Hold::Free: return Taken::Nothing;
        }
    }
}

// Puts a connection that the calling thread holds into the wait set, where it stays until it
// ends, and lets it wait. False when it is to end instead.
bool add_to_wait_set(Server::State& state, Server::State::Connection& connection)
{
    // Edge-triggered: an event for each arrival of its client's bytes and none again for bytes
    // already announced, so that a connection served is never armed again.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &connection;
    int op = EPOLL_CTL_ADD;
    for (;;) {
        if (::epoll_ctl(state.epoll_fd, op, connection.fd, &event) != 0) {
            log::warn(TARGET, "{}", Error::from_errno(errno, "waiting for a connection's client"));
            return false;
        }
        if (let_wait(connection))
            return true;
        // An event came before it could wait: its first bytes, or an event left over from the
        // record's last connection. Changing the entry looks again, with an event if bytes are there.
        op = EPOLL_CTL_MOD;
    }
}

void serve_connections(std::shared_ptr<Server::State> const& state, bool added);

// Counts another serving thread, free from now on, under the lock; start_worker() starts it.
void count_worker(Server::State& state)
{
    ++state.workers;
    ++state.idle_workers;
    ++state.threads;
}

// `added`: one beyond the usual ones, which ends after the thread keep without work.
void start_worker(std::shared_ptr<Server::State> const& state, bool added)
{
    auto started = spawn_detached("qlm-http-conn", [state, added] { serve_connections(state, added); });
    if (!started) {
        log::warn(TARGET, "{}", started.error());
        std::lock_guard lock(state->mutex);
        --state->workers;
        --state->idle_workers;
        --state->threads;
        state->changed.notify_all();
    }
}

// Starts another serving thread when none is free for the next caller: one of the usual ones, or
// with `added`, one beyond them.
void start_worker_when_none_free(std::shared_ptr<Server::State> const& state, bool added)
{
    auto const most = added ? state->options.max_connections : state->usual_workers;
    if (state->idle_workers.load() > 0 || state->workers.load() >= most)
        return;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping || state->idle_workers.load() > 0 || state->workers.load() >= most)
            return;
        count_worker(*state);
    }
    start_worker(state, added);
}

// Serves a taken connection's turn, then puts it back to wait or ends it. The thread counts as
// free again before either, so that nobody sees the connection done while its thread is not.
void serve_turn(Server::State& state, Server::State::Connection& connection)
{
    for (;;) {
        auto const turn = take_turn(state, connection);
        if (turn == TurnTaken::Refused) {
            answer_busy(connection.fd, BUSY_ADDRESS);
            ++state.idle_workers;
            break;
        }
        auto wait = detail::Wait::Read;
        if (turn == TurnTaken::Go) {
            wait = detail::Wait::None;
            try {
                wait = connection.session->serve();
            } catch (std::exception const& failure) {
                log::error(TARGET, "connection from {}:{} failed: {}", connection.peer.address,
                    connection.peer.port, failure.what());
            } catch (...) {
                log::error(TARGET, "connection from {}:{} failed with an unknown exception",
                    connection.peer.address, connection.peer.port);
            }
            // A turn lasts while the bytes that came are served; the next request takes another.
            if (connection.remote && wait == detail::Wait::Read) {
                std::lock_guard lock(state.mutex);
                give_back_turn(state, connection);
            }
        }
        ++state.idle_workers;
        // A stop that comes after this look shuts the socket down, and the wait ends at once.
        if (wait != detail::Wait::Read || state.stopping.load())
            break;
        if (let_wait(connection))
            return;
        --state.idle_workers;
    }
    end_connection(state, connection);
}

// A serving thread, counted free when it starts: takes each connection that became readable,
// serves its turn and puts it back. No lock is taken for a request that keeps its connection.
void serve_connections(std::shared_ptr<Server::State> const& state, bool added)
{
    auto const keep_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        state->options.thread_keep.count(), std::numeric_limits<int>::max()));
    for (;;) {
        epoll_event event {};
        int const ready = ::epoll_wait(state->epoll_fd, &event, 1, added ? keep_ms : -1);
        if (ready == 0 && added)
            break;
        if (ready < 0 && errno != EINTR) {
            log::error(TARGET, "{}", Error::from_errno(errno, "waiting for connections' clients"));
            break;
        }
        if (ready <= 0)
            continue;
        if (event.data.u64 == STOP_ENTRY) {
            std::lock_guard lock(state->mutex);
            if (state->stopping && state->connections.empty())
                break;
            continue;
        }
        auto& connection = *static_cast<Server::State::Connection*>(event.data.ptr);
        switch (take(connection)) {
        case Taken::Serve: break;
        case Taken::End:
            // Shut down past its wait or to make room: whatever its client sent meanwhile came
            // too late.
            end_connection(*state, connection);
            continue;
        case Taken::Nothing: continue;
        }
        --state->idle_workers;
        ++state->taken;
        // Someone must be there for the next caller while this one is served.
        start_worker_when_none_free(state, false);
        serve_turn(*state, connection);
    }
    {
        std::lock_guard lock(state->mutex);
        --state->idle_workers;
        --state->workers;
        --state->threads;
    }
    state->changed.notify_all();
}

// `remote`: the peer's address when it is not loopback.
void start_connection(
    std::shared_ptr<Server::State> const& state, int fd, PeerAddress peer, std::optional<std::string> remote)
{
    int const on = 1;
    // Event-stream frames are small and must leave at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Server::State::Connection* connection = nullptr;
    {
        std::unique_lock lock(state->mutex);
        if (state->stopping) {
            ::close(fd);
            return;
        }
        if (!make_room(*state, remote.has_value())) {
            lock.unlock();
            log::debug(TARGET, "no room for a connection from {}", peer.address);
            refuse_connection(fd);
            return;
        }
        if (remote)
            ++state->remote_connections;
        auto const id = state->next_id++;
        std::stop_source stop;
        auto session = std::make_unique<detail::Session>(
            fd, peer, stop, state->service, state->options, state->budget);
        // A streamed answer holds its thread until its end: another takes its place at once.
        session->on_streamed_answer([weak = std::weak_ptr(state)] {
            if (auto const held = weak.lock())
                start_worker_when_none_free(held, true);
        });
        if (state->free_records.empty()) {
            connection = &state->records.emplace_back();
        } else {
            connection = state->free_records.back();
            state->free_records.pop_back();
        }
        connection->hold.store(Server::State::Hold::Held, std::memory_order_relaxed);
        state->connections.emplace(id, connection);
        connection->id = id;
        connection->fd = fd;
        connection->stop = std::move(stop);
        connection->remote = std::move(remote);
        connection->peer = std::move(peer);
        connection->session = std::move(session);
    }
    if (state->workers.load() == 0)
        start_worker_when_none_free(state, false);
    // Only the accept thread, which is this one, or the wait set can end it from here on.
    if (!add_to_wait_set(*state, *connection))
        end_connection(*state, *connection);
}

// Shuts down the connections whose clients kept silent past their waits (a serving thread then
// finds each closed and ends it); one whose client spoke in time waits for a serving thread however
// long that takes. When every serving thread is held by a slow answer while callers wait, as many
// again are added, so that a crowd of slow answers is soon served each by a thread of its own.
// `last_taken`: the connections taken by the last look.
void look_after(std::shared_ptr<Server::State> const& state, std::uint64_t& last_taken)
{
    {
        std::lock_guard lock(state->mutex);
        refuse_waited_too_long(*state);
        auto const now = detail::Session::Clock::now().time_since_epoch().count();
        for (auto const& [id, connection] : state->connections) {
            if (connection->hold.load() == Server::State::Hold::Waiting && connection->deadline.load() <= now
                && !readable_now(connection->fd) && shut_while_waiting(*connection))
                ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
    auto const taken = state->taken.load();
    bool const stalled = taken == last_taken && state->idle_workers.load() == 0 && state->workers.load() > 0;
    last_taken = taken;
    if (!stalled || !readable_now(state->epoll_fd))
        return;
    std::size_t added = 0;
    {
        std::lock_guard lock(state->mutex);
        auto const workers = state->workers.load();
        if (state->stopping || workers >= state->options.max_connections)
            return;
        added = std::min(workers, state->options.max_connections - workers);
        for (std::size_t i = 0; i < added; ++i)
            count_worker(*state);
    }
    for (std::size_t i = 0; i < added; ++i)
        start_worker(state, true);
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
    auto const look_every = std::clamp(
        std::min({state->options.first_byte_timeout, state->options.idle_timeout, state->options.turn_wait})
            / 10,
        LOOK_AFTER_SHORTEST, LOOK_AFTER_LONGEST);
    auto next_look = std::chrono::steady_clock::now() + look_every;
    std::uint64_t last_taken = 0;
    for (;;) {
        bool open = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping)
                break;
            open = !state->connections.empty();
        }
        if (open && std::chrono::steady_clock::now() >= next_look) {
            look_after(state, last_taken);
            next_look = std::chrono::steady_clock::now() + look_every;
        }
        if (pause) {
            std::lock_guard lock(state->mutex);
            state->accept_paused = true;
        }
        pollfd entries[2] = {{state->wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // Open connections are looked after now and then; an idle server sleeps until a caller.
        int const wait = pause ? ACCEPT_PAUSE_MS
            : !remote.empty()  ? 0
            : open             ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                  std::max(next_look - std::chrono::steady_clock::now(),
                                  std::chrono::steady_clock::duration::zero()))
                                          .count())
                               : -1;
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
            // Reading only resets the counter; the wake itself is what counts.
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
    state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->wake_fd < 0 || state->stop_fd < 0 || state->epoll_fd < 0)
        return fail(Error::from_errno(errno, "starting the HTTP server"));
    // Never read: once written, every serving thread that waits sees it.
    epoll_event stop_entry {};
    stop_entry.events = EPOLLIN;
    stop_entry.data.u64 = STOP_ENTRY;
    if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->stop_fd, &stop_entry) != 0)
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
    // Shutting a socket down ends every wait on it: in the wait set, where a serving thread then
    // finds it closed, and in its session; requesting the stop ends the waits of streamed answers,
    // which then can no longer end their bodies as if they were complete.
    for (auto const& [id, connection] : state.connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        connection->stop.request_stop();
    }
    // Else the last connection to end tells them.
    if (state.connections.empty())
        release_workers(state);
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

std::size_t Server::resting_connections() const
{
    std::lock_guard lock(m_state->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        m_state->connections, [](auto const& entry) { return is_resting(*entry.second); }));
}

} // namespace qlm::server::http

namespace qlm::server::http {

std::size_t Server::remote_requests() const
{
    std::lock_guard lock(m_state->mutex);
    std::size_t requests = 0;
    for (auto const& [address, peer] : m_state->per_peer)
        requests += peer.requests;
    return requests;
}

} // namespace qlm::server::http
