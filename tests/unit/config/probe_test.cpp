/*
 * Checks port_answers against a real loopback listener, against the same port once the listener is
 * closed, and against a text that is no address.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qlm::config {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port.
class Listener {
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the system for a free one, and getsockname then reads back which it
        // chose.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(m_fd, raw, sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(m_fd, raw, &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Keeps the destructor from closing the descriptor again after an explicit close.
        m_fd = -1;
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(PortAnswers, SeesAListenerAndItsAbsence)
{
    Listener listener;
    EXPECT_TRUE(port_answers("127.0.0.1", listener.port(), 5s));
    // The port number is kept after closing, so the next probe asks the same port.
    listener.close();
    EXPECT_FALSE(port_answers("127.0.0.1", listener.port(), 5s));
    EXPECT_FALSE(port_answers("not an address", 7788, 5s));
}

} // namespace
} // namespace qlm::config
