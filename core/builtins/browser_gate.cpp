#include "core/builtins/browser_gate.hpp"

#include "core/base/text.hpp"
#include "core/process/process.hpp"
#include "core/util/own_names.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <thread>

namespace qlm::builtins::detail {

namespace {

using Clock = std::chrono::steady_clock;

// More than the browser keeps open to one proxy (32); beyond it a page's connections fail.
constexpr std::size_t MAX_TUNNELS = 64;
constexpr std::chrono::seconds HANDSHAKE_LIMIT {10};
constexpr std::chrono::seconds CONNECT_LIMIT {30};
constexpr std::size_t RELAY_PIECE = 16 * 1024;

// The parts of SOCKS version 5 (RFC 1928) the browser uses: no authentication, CONNECT.
constexpr std::uint8_t SOCKS_VERSION = 5;
constexpr std::uint8_t NO_AUTHENTICATION = 0;
constexpr std::uint8_t NO_ACCEPTABLE_METHOD = 0xFF;
constexpr std::uint8_t CONNECT = 1;
constexpr std::uint8_t ADDRESS_IPV4 = 1;
constexpr std::uint8_t ADDRESS_NAME = 3;
constexpr std::uint8_t ADDRESS_IPV6 = 4;

enum class Reply : std::uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    CommandNotSupported = 7,
    AddressNotSupported = 8,
};

using Socket = qlm::detail::OwnedFd;

struct Tunnel {
    std::thread thread;
    std::atomic<bool> done {false};
};

struct Target {
    std::string host;
    std::uint16_t port = 0;
};

struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

int milliseconds_left(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

} // namespace

struct BrowserGate::State {
    ConnectionCheck check;
    Socket listener;
    // Readable from the moment the gate stops; every wait of every thread watches it.
    Socket stopped;
    std::uint16_t port = 0;
    std::thread acceptor;
    std::mutex mutex;
    std::list<Tunnel> tunnels;
    std::optional<Error> refusal;
    bool closed = false;
};

namespace {

using State = BrowserGate::State;

// poll, begun again when a signal cuts it short: how many are ready, or -1 when polling failed.
// A limit of -1 waits without end.
int poll_through_signals(std::span<pollfd> waits, std::function<int()> const& limit_ms)
{
    while (true) {
        int const ready = ::poll(waits.data(), waits.size(), limit_ms());
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

int no_limit()
{
    return -1;
}

// Waits until `fd` is ready for `events`; false when the gate stopped or the deadline passed.
bool wait_for(State const& state, int fd, short events, Clock::time_point deadline)
{
    std::array<pollfd, 2> waits = {{{fd, events, 0}, {state.stopped.get(), POLLIN, 0}}};
    int const ready = poll_through_signals(waits, [&] { return milliseconds_left(deadline); });
    return ready > 0 && waits[1].revents == 0;
}

bool read_exact(State const& state, int fd, std::span<std::uint8_t> into, Clock::time_point deadline)
{
    std::size_t have = 0;
    while (have < into.size()) {
        if (!wait_for(state, fd, POLLIN, deadline))
            return false;
        auto const got = ::recv(fd, into.data() + have, into.size() - have, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (got > 0)
            have += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(State const& state, int fd, std::span<std::uint8_t const> bytes, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_for(state, fd, POLLOUT, deadline))
            return false;
        auto const put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (put > 0)
            sent += static_cast<std::size_t>(put);
    }
    return true;
}

bool send_reply(State const& state, int fd, Reply reply, Clock::time_point deadline)
{
    // The bound address is of no use to the browser: 0.0.0.0:0.
    std::array<std::uint8_t, 10> const bytes
        = {SOCKS_VERSION, static_cast<std::uint8_t>(reply), 0, ADDRESS_IPV4, 0, 0, 0, 0, 0, 0};
    return write_all(state, fd, bytes, deadline);
}

// The address the client asks to be connected to; none when it asked for nothing the gate does
// (it has been answered then) or went away.
std::optional<Target> read_request(State const& state, int fd, Clock::time_point deadline)
{
    std::array<std::uint8_t, 255> buffer {};
    if (!read_exact(state, fd, std::span(buffer).first(2), deadline) || buffer[0] != SOCKS_VERSION)
        return std::nullopt;
    auto const methods = std::span(buffer).first(buffer[1]);
    if (!read_exact(state, fd, methods, deadline))
        return std::nullopt;
    bool const plain = std::ranges::find(methods, NO_AUTHENTICATION) != methods.end();
    std::array<std::uint8_t, 2> const chosen
        = {SOCKS_VERSION, plain ? NO_AUTHENTICATION : NO_ACCEPTABLE_METHOD};
    if (!write_all(state, fd, chosen, deadline) || !plain)
        return std::nullopt;

    if (!read_exact(state, fd, std::span(buffer).first(4), deadline) || buffer[0] != SOCKS_VERSION)
        return std::nullopt;
    auto const command = buffer[1];
    auto const kind = buffer[3];
    Target target;
    if (kind == ADDRESS_IPV4 || kind == ADDRESS_IPV6) {
        std::size_t const size = kind == ADDRESS_IPV4 ? 4 : 16;
        if (!read_exact(state, fd, std::span(buffer).first(size), deadline))
            return std::nullopt;
        std::array<char, INET6_ADDRSTRLEN> text {};
        ::inet_ntop(kind == ADDRESS_IPV4 ? AF_INET : AF_INET6, buffer.data(), text.data(), text.size());
        target.host = text.data();
    } else if (kind == ADDRESS_NAME) {
        if (!read_exact(state, fd, std::span(buffer).first(1), deadline))
            return std::nullopt;
        auto const name = std::span(buffer).first(buffer[0]);
        if (!read_exact(state, fd, name, deadline))
            return std::nullopt;
        target.host.assign(name.begin(), name.end());
    } else {
        // The refusal is a courtesy to the browser; the connection closes whether it arrives or not.
        (void)send_reply(state, fd, Reply::AddressNotSupported, deadline);
        return std::nullopt;
    }
    std::array<std::uint8_t, 2> port {};
    if (!read_exact(state, fd, port, deadline))
        return std::nullopt;
    target.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
    if (command != CONNECT) {
        // The refusal is a courtesy to the browser; the connection closes whether it arrives or not.
        (void)send_reply(state, fd, Reply::CommandNotSupported, deadline);
        return std::nullopt;
    }
    // A name with a zero byte in it would be looked up as a shorter one.
    if (target.host.empty() || target.host.find('\0') != std::string::npos) {
        // The refusal is a courtesy to the browser; the connection closes whether it arrives or not.
        (void)send_reply(state, fd, Reply::HostUnreachable, deadline);
        return std::nullopt;
    }
    return target;
}

Peer peer_of(sockaddr const& address)
{
    std::array<char, INET6_ADDRSTRLEN> text {};
    if (address.sa_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        return {text.data(), ntohs(v4.sin_port)};
    }
    auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    return {text.data(), ntohs(v6.sin6_port)};
}

// Where a connection to this address lands: the unspecified address (0.0.0.0, ::, also in IPv6
// form) reaches this computer's loopback.
Peer landing_of(sockaddr const& address)
{
    auto peer = peer_of(address);
    if (address.sa_family == AF_INET) {
        if (reinterpret_cast<sockaddr_in const&>(address).sin_addr.s_addr == htonl(INADDR_ANY))
            peer.address = "127.0.0.1";
        return peer;
    }
    auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address).sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6))
        peer.address = "::1";
    else if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr32[3] == htonl(INADDR_ANY))
        peer.address = "127.0.0.1";
    return peer;
}

// Browsers answer "localhost" and the names under it with loopback themselves, without asking
// the name service; the gate, which resolves for the browser now, does the same.
bool is_localhost_name(std::string_view name)
{
    auto const lower = text::to_lower(name);
    std::string_view bare = lower;
    if (bare.ends_with('.'))
        bare.remove_suffix(1);
    return bare == "localhost" || bare.ends_with(".localhost");
}

// Records the first refusal; true when the connection may be made.
bool admit(State& state, Peer const& peer)
{
    // The gate itself is no place to send a page either, though nothing is told of it.
    if (peer.port == state.port && util::is_loopback_peer(peer.address))
        return false;
    auto checked = state.check(peer.address, peer.port);
    if (checked)
        return true;
    std::lock_guard lock(state.mutex);
    if (!state.refusal)
        state.refusal = std::move(checked).error();
    return false;
}

using Resolved = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

std::optional<Resolved> resolve(Target const& target)
{
    std::string name = target.host;
    // An address in brackets is an IPv6 literal; a final dot names the same host.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    else if (is_localhost_name(name))
        name = "localhost";
    else if (name.size() > 1 && name.ends_with('.'))
        name.pop_back();
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto const service = std::to_string(target.port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return std::nullopt;
    return Resolved(found, ::freeaddrinfo);
}

std::expected<Socket, Reply> connect_one(
    State const& state, addrinfo const& entry, Clock::time_point deadline)
{
    Socket socket(::socket(entry.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return std::unexpected(Reply::GeneralFailure);
    if (::connect(socket.get(), entry.ai_addr, entry.ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !wait_for(state, socket.get(), POLLOUT, deadline))
            return std::unexpected(Reply::HostUnreachable);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == ECONNREFUSED)
            return std::unexpected(Reply::ConnectionRefused);
        if (error != 0)
            return std::unexpected(Reply::HostUnreachable);
    }
    return socket;
}

std::expected<Socket, Reply> connect_checked(State& state, Target const& target)
{
    auto const resolved = resolve(target);
    if (!resolved)
        return std::unexpected(Reply::HostUnreachable);
    auto const deadline = Clock::now() + CONNECT_LIMIT;
    auto failure = Reply::HostUnreachable;
    for (auto const* entry = resolved->get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        if (!admit(state, landing_of(*entry->ai_addr)))
            return std::unexpected(Reply::NotAllowed);
        auto connected = connect_one(state, *entry, deadline);
        if (!connected) {
            failure = connected.error();
            continue;
        }
        sockaddr_storage reached {};
        socklen_t length = sizeof reached;
        if (::getpeername(connected->get(), reinterpret_cast<sockaddr*>(&reached), &length) != 0)
            return std::unexpected(Reply::GeneralFailure);
        if (!admit(state, peer_of(reinterpret_cast<sockaddr const&>(reached))))
            return std::unexpected(Reply::NotAllowed);
        return std::move(*connected);
    }
    return std::unexpected(failure);
}

// Copies both ways until both sides have finished, either fails or the gate stops.
void relay(State const& state, int client, int upstream)
{
    struct Way {
        int from;
        int to;
        std::string pending {};
        bool ended = false;
        bool shut = false;
    };
    std::array<Way, 2> ways = {{{client, upstream}, {upstream, client}}};
    std::array<char, RELAY_PIECE> piece {};
    while (!ways[0].shut || !ways[1].shut) {
        // Index 0 is the client, 1 the upstream side, 2 the gate's stop.
        std::array<pollfd, 3> waits = {{{client, 0, 0}, {upstream, 0, 0}, {state.stopped.get(), POLLIN, 0}}};
        auto const side = [&](int fd) -> pollfd& { return fd == client ? waits[0] : waits[1]; };
        for (auto const& way : ways) {
            if (!way.ended && way.pending.empty())
                side(way.from).events |= POLLIN;
            if (!way.pending.empty())
                side(way.to).events |= POLLOUT;
        }
        // A side with nothing to wait for would report its hang-up without end.
        for (std::size_t i = 0; i < 2; ++i) {
            if (waits[i].events == 0)
                waits[i].fd = -1;
        }
        if (poll_through_signals(waits, no_limit) < 0 || waits[2].revents != 0)
            return;
        for (auto& way : ways) {
            if (!way.pending.empty() && (side(way.to).revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                auto const put = ::send(way.to, way.pending.data(), way.pending.size(), MSG_NOSIGNAL);
                if (put < 0 && errno != EINTR && errno != EAGAIN)
                    return;
                if (put > 0)
                    way.pending.erase(0, static_cast<std::size_t>(put));
            } else if (!way.ended && way.pending.empty()
                && (side(way.from).revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                auto const got = ::recv(way.from, piece.data(), piece.size(), 0);
                if (got < 0 && errno != EINTR && errno != EAGAIN)
                    return;
                if (got == 0)
                    way.ended = true;
                if (got > 0)
                    way.pending.assign(piece.data(), static_cast<std::size_t>(got));
            }
            if (way.ended && way.pending.empty() && !way.shut) {
                ::shutdown(way.to, SHUT_WR);
                way.shut = true;
            }
        }
    }
}

void serve(State& state, Socket client)
{
    auto const deadline = Clock::now() + HANDSHAKE_LIMIT;
    auto const target = read_request(state, client.get(), deadline);
    if (!target)
        return;
    auto upstream = connect_checked(state, *target);
    if (!upstream) {
        // The browser learns why if the reply gets through; the connection closes either way.
        (void)send_reply(state, client.get(), upstream.error(), deadline);
        return;
    }
    if (!send_reply(state, client.get(), Reply::Succeeded, Clock::now() + HANDSHAKE_LIMIT))
        return;
    relay(state, client.get(), upstream->get());
}

void accept_loop(State& state)
{
    while (true) {
        std::array<pollfd, 2> waits = {{{state.listener.get(), POLLIN, 0}, {state.stopped.get(), POLLIN, 0}}};
        if (poll_through_signals(waits, no_limit) < 0 || waits[1].revents != 0)
            return;
        Socket client(::accept4(state.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            // Out of descriptors, say: the browser's further connections fail, none goes unchecked.
            return;
        }
        std::lock_guard lock(state.mutex);
        std::erase_if(state.tunnels, [](Tunnel& tunnel) {
            if (!tunnel.done)
                return false;
            tunnel.thread.join();
            return true;
        });
        if (state.tunnels.size() >= MAX_TUNNELS)
            continue;
        auto& tunnel = state.tunnels.emplace_back();
        tunnel.thread = std::thread([&state, &tunnel, client = std::move(client)]() mutable {
            serve(state, std::move(client));
            tunnel.done = true;
        });
    }
}

} // namespace

BrowserGate::BrowserGate(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Result<std::unique_ptr<BrowserGate>> BrowserGate::open(ConnectionCheck check)
{
    auto state = std::make_unique<State>();
    state->check = std::move(check);
    state->stopped = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->stopped.get() < 0)
        return fail(Error::from_errno(errno, "making the browser gate's stop signal"));
    state->listener = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (state->listener.get() < 0 || ::bind(state->listener.get(), generic, sizeof address) != 0
        || ::listen(state->listener.get(), SOMAXCONN) != 0
        || ::getsockname(state->listener.get(), generic, &length) != 0)
        return fail(Error::from_errno(errno, "listening for the headless browser on 127.0.0.1"));
    state->port = ntohs(address.sin_port);
    state->acceptor = std::thread([&state = *state] { accept_loop(state); });
    return std::unique_ptr<BrowserGate>(new BrowserGate(std::move(state)));
}

BrowserGate::~BrowserGate()
{
    // A destructor has no one to tell; a caller that cares closes the gate itself first.
    (void)close();
}

std::vector<std::string> BrowserGate::browser_switches() const
{
    return {
        fmt::format("--proxy-server=socks5://127.0.0.1:{}", m_state->port),
        // Without it the browser would reach loopback addresses directly.
        "--proxy-bypass-list=<-loopback>",
        // Peer-to-peer connections would otherwise send UDP past the gate; their TCP goes through it.
        "--webrtc-ip-handling-policy=disable_non_proxied_udp",
    };
}

std::uint16_t BrowserGate::port() const
{
    return m_state->port;
}

std::optional<Error> BrowserGate::close()
{
    auto& state = *m_state;
    if (!state.closed) {
        state.closed = true;
        std::uint64_t const one = 1;
        // A stop that cannot be written is a descriptor gone already; the threads then fail their
        // next wait and end.
        (void)!::write(state.stopped.get(), &one, sizeof one);
        if (state.acceptor.joinable())
            state.acceptor.join();
        // The acceptor is gone, so the list no longer grows.
        for (auto& tunnel : state.tunnels)
            tunnel.thread.join();
        state.tunnels.clear();
    }
    std::lock_guard lock(state.mutex);
    return state.refusal;
}

} // namespace qlm::builtins::detail
