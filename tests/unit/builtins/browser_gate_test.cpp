/*
 * Tests the SOCKS5 gate that stands between the browser and the network, over real sockets on the
 * loopback interface. A small client greets the gate and asks for a connection; the gate either
 * refuses with a reply code or tunnels to a fake HTTP server. One fake server plays the node,
 * which must see no connection, and another plays an ordinary page. Tests open a gate of their
 * own, and closing it returns the refusal, if there was one, so the order is open, connect, close,
 * then check.
 */
#include "core/builtins/browser_gate.hpp"

#include "core/builtins/detail.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/free_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <functional>

namespace qlm::builtins::detail {
namespace {

using fakes::FakeHttpServer;
using ::testing::HasSubstr;

constexpr char NOT_THE_NODE[] = "the node's own address is not opened by the web tools";

// The client's side of one connection to the gate, as the browser speaks it.
class SocksClient {
public:
    explicit SocksClient(std::uint16_t gate_port)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // A gate that never answers fails the test instead of holding it.
        timeval limit {.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(gate_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An expectation, since gtest's fatal assertions return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // The object owns its descriptor; a copy would close it twice.
    SocksClient(SocksClient const&) = delete;
    SocksClient& operator=(SocksClient const&) = delete;
    ~SocksClient() { ::close(m_fd); }

    void send(std::string_view bytes)
    {
        // The socket blocks, so a single call takes even several megabytes whole. MSG_NOSIGNAL
        // turns a connection closed by the gate into a failed assertion instead of a SIGPIPE that
        // ends the test program.
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Up to `count` bytes; fewer when the gate closed the connection first.
    std::string receive(std::size_t count)
    {
        std::string got;
        char piece[16384];
        while (got.size() < count) {
            // Asks for no more than is still wanted, so bytes of the next answer stay in the
            // socket for the next call.
            auto const n = ::recv(m_fd, piece, std::min(sizeof piece, count - got.size()), 0);
            // Zero is a closed connection and -1 an error or the time limit; either way the caller
            // gets what has arrived and sees the short length.
            if (n <= 0)
                break;
            got.append(piece, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The count can never be reached, so this reads until the connection ends.
    std::string receive_all() { return receive(std::string::npos); }

    // The greeting with no authentication, then a CONNECT request; the reply code, or -1 when the
    // gate closed the connection without one.
    int connect_through(std::string const& request)
    {
        // The explicit length is needed because the message contains a zero byte, at which a plain
        // literal would end.
        send(std::string("\x05\x01\x00", 3));
        if (receive(2) != std::string("\x05\x00", 2))
            return -1;
        send(request);
        // A reply with an IPv4 address has ten bytes: four of header, four of address, two of
        // port. The code is the second byte.
        auto const reply = receive(10);
        return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
    }

private:
    int m_fd;
};

std::string port_bytes(std::uint16_t port)
{
    // High byte first, as the network expects: port 8080 is 0x1F90 and becomes 0x1F, 0x90.
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

std::string by_name(std::string_view name, std::uint16_t port)
{
    // A request by name has address type 3 and one length byte before the name, so a name may have
    // at most 255 bytes.
    return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + std::string(name)
        + port_bytes(port);
}

std::string by_address(std::string const& address, std::uint16_t port)
{
    std::array<unsigned char, 16> bytes {};
    bool const v4 = ::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1;
    if (!v4) {
        EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), bytes.data()), 1) << address;
    }
    return std::string("\x05\x01\x00", 3) + (v4 ? '\x01' : '\x04')
        + std::string(reinterpret_cast<char const*>(bytes.data()), v4 ? 4 : 16) + port_bytes(port);
}

// A gate that guards `node` as the browser tools' gate guards the node's port.
std::unique_ptr<BrowserGate> gate_for(FakeHttpServer const& node)
{
    // The port is copied into the callback, so the callback holds no reference to the fake server.
    auto gate = BrowserGate::open([own = node.port()](std::string_view address, std::uint16_t port) {
        return check_fetch_peer(own, address, port);
    });
    EXPECT_TRUE(gate) << gate.error().full_text();
    // A null result lets callers stop with their own assertion instead of using a gate that did
    // not open.
    return gate ? std::move(*gate) : nullptr;
}

TEST(BrowserGate, RefusesTheNodeByEveryNameBeforeConnecting)
{
    FakeHttpServer node;
    // The node would answer any request, so only the gate can keep a request from succeeding.
    node.on_prefix("*", "/").reply(200, "the node's own answer");
    struct Case {
        char const* name;
        std::string request;
    };
    auto const at = node.port();
    // The rows from "an address written as a name" on arrive as names, so the gate has to see
    // through the spelling itself. 2130706433 is 127 x 16777216 + 1, and like 127.1, 0x7f000001
    // and 0177.0.0.1 it means 127.0.0.1.
    Case const cases[] = {
        {"IPv4", by_address("127.0.0.1", at)},
        {"another address of 127/8", by_address("127.0.0.2", at)},
        {"the unspecified IPv4 address", by_address("0.0.0.0", at)},
        {"IPv6 loopback", by_address("::1", at)},
        {"IPv4 loopback in IPv6 form", by_address("::ffff:127.0.0.1", at)},
        {"the unspecified IPv6 address", by_address("::", at)},
        {"the unspecified IPv4 address in IPv6 form", by_address("::ffff:0.0.0.0", at)},
        {"an address written as a name", by_name("127.0.0.1", at)},
        {"an IPv6 address in brackets", by_name("[::1]", at)},
        {"a short IPv4 form", by_name("127.1", at)},
        {"a decimal IPv4 form", by_name("2130706433", at)},
        {"a hexadecimal IPv4 form", by_name("0x7f000001", at)},
        {"an octal IPv4 form", by_name("0177.0.0.1", at)},
        {"zero", by_name("0", at)},
        {"localhost", by_name("localhost", at)},
        {"localhost in capitals with a final dot", by_name("LOCALHOST.", at)},
        {"a name under localhost", by_name("app.localhost", at)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gate for each row, so the refusal that closing returns belongs to this request
        // alone.
        auto gate = gate_for(node);
        ASSERT_TRUE(gate);
        SocksClient client(gate->port());
        EXPECT_EQ(client.connect_through(c.request), 2) << "connection not allowed by the rules";
        auto const refusal = gate->close();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message(), NOT_THE_NODE);
        EXPECT_EQ(refusal->kind(), ErrorKind::Permission);
    }
    // The reply code alone would not show this: the gate must decide before it connects, not
    // connect and then hang up.
    EXPECT_EQ(node.accepted_connections(), 0U);
}

TEST(BrowserGate, CarriesOtherConnectionsBothWaysWhole)
{
    FakeHttpServer node;
    FakeHttpServer page;
    // 3145735 bytes, far more than one read or socket buffer takes, and an odd number, so the last
    // piece is a partial one for any buffer sized by a power of two.
    std::string const big(3 * 1024 * 1024 + 7, 'x');
    page.on("POST", "/echo").handle([](fakes::RecordedRequest const& request) {
        return fakes::FakeReply {.status = 200, .body = request.body + "|back", .headers = {}};
    });
    struct Case {
        char const* name;
        std::string request;
    };
    Case const cases[] = {
        {"by address", by_address("127.0.0.1", page.port())},
        {"by name", by_name("localhost", page.port())},
        {"an address with a final dot", by_name("127.0.0.1.", page.port())},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = gate_for(node);
        ASSERT_TRUE(gate);
        SocksClient client(gate->port());
        ASSERT_EQ(client.connect_through(c.request), 0);
        // "Connection: close" makes the page end the connection after its answer; without that the
        // read to the end would wait for the time limit.
        client.send(fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: "
                                "close\r\n\r\n{}",
            big.size(), big));
        auto const answer = client.receive_all();
        EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
        // Prints only the size on failure; a matcher would dump three megabytes.
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + big + "|back")) << answer.size();
        EXPECT_FALSE(gate->close());
    }
    EXPECT_EQ(page.requests().size(), std::size(cases));
    EXPECT_EQ(node.accepted_connections(), 0U);
}

TEST(BrowserGate, AnswersWhatItCannotDoAndRefusesItself)
{
    FakeHttpServer node;
    std::string const plain("\x05\x01\x00", 3);
    std::string const accepted("\x05\x00", 2);
    // Held to the end: a gate opened later could otherwise be given this very port.
    test_support::ClosedPort const nothing;
    ASSERT_TRUE(nothing.port());
    struct Case {
        char const* name;
        std::string greeting;
        // What the gate answers the greeting: empty when it closes the connection instead.
        std::string method;
        std::function<std::string(std::uint16_t gate_port)> request;
        // The reply code, or -1 for a connection closed without one.
        int reply;
    };
    // Wraps fixed bytes in the same function type as the last row, whose request depends on a port
    // known only once its gate is open.
    auto const fixed = [](std::string bytes) { return [bytes](std::uint16_t) { return bytes; }; };
    // The first two rows fail at the greeting and have no request. The others pass it and differ
    // in the code: 7 for the command, 8 for the address type, 4 for a name that cannot be reached,
    // 5 for a refused connection, 2 for the gate's own address.
    Case const cases[] = {
        {"another SOCKS version", std::string("\x04\x01\x00", 3), "", {}, -1},
        {"no method without authentication", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2), {},
            -1},
        {"BIND", plain, accepted, fixed(std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10)), 7},
        {"an unknown kind of address", plain, accepted,
            fixed(std::string("\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50", 10)), 8},
        {"an empty name", plain, accepted, fixed(by_name("", 80)), 4},
        {"a name with a zero byte", plain, accepted, fixed(by_name(std::string("a\0b", 3), 80)), 4},
        {"a port nothing listens on", plain, accepted, fixed(by_address("127.0.0.1", *nothing.port())), 5},
        {"the gate itself", plain, accepted,
            [](std::uint16_t gate_port) { return by_address("127.0.0.1", gate_port); }, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = gate_for(node);
        ASSERT_TRUE(gate);
        SocksClient client(gate->port());
        client.send(c.greeting);
        EXPECT_EQ(client.receive(2), c.method);
        int reply = -1;
        // An empty function means the greeting already ended the exchange, and the reply stays at
        // -1.
        if (c.request) {
            client.send(c.request(gate->port()));
            auto const answer = client.receive(10);
            if (answer.size() == 10)
                reply = static_cast<unsigned char>(answer[1]);
        }
        EXPECT_EQ(reply, c.reply);
        // None of these is the node: nothing is told.
        EXPECT_FALSE(gate->close());
    }
}

TEST(BrowserGate, ClosingEndsTunnelsThatAreStillOpen)
{
    FakeHttpServer node;
    FakeHttpServer page;
    page.on("GET", "/hang").never_answer();
    auto gate = gate_for(node);
    ASSERT_TRUE(gate);
    SocksClient client(gate->port());
    ASSERT_EQ(client.connect_through(by_address("127.0.0.1", page.port())), 0);
    client.send("GET /hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits until the request has arrived at the page, so the tunnel is surely in use when the
    // gate closes.
    ASSERT_TRUE(page.wait_for_requests(1));
    EXPECT_FALSE(gate->close());
    // The client still holds its socket, so its read can end early only because the gate let go;
    // the page's side must be closed as well.
    EXPECT_EQ(client.receive_all(), "");
    EXPECT_TRUE(page.wait_for_closed_connections(1));
}

} // namespace
} // namespace qlm::builtins::detail
