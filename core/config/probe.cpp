/*
 * Tries a TCP connection to an IPv4 address on a non-blocking socket and tells whether it was
 * accepted within the timeout; no data is sent.
 */
#include "core/config/data_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qlm::config {

bool port_answers(std::string const& ipv4, std::uint16_t port, std::chrono::milliseconds timeout)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Takes dotted numbers only; a host name such as "localhost" gives false.
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1)
        return false;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        // Fixed once, so a poll cut short by a signal resumes with the time left: 200 ms into 500,
        // about 300.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting {fd, POLLOUT, 0};
            // Clamped at 0 because a negative timeout makes poll wait without end.
            int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0) {
                // A refused connection also wakes poll; SO_ERROR tells it from an accepted one.
                int error = 0;
                socklen_t length = sizeof error;
                accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return accepted;
}

} // namespace qlm::config
