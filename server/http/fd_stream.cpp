/*
 * Gives a non-blocking socket blocking reads and writes whose waits are bounded. Each call tries
 * the socket first, and only when it would block does it poll through wait_until and try again.
 * The stream templates gather their buffers into iovecs and hand them here. A failure comes back
 * in the error code with a count of zero.
 */
#include "server/http/fd_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qlm::server::http::detail {

namespace {

boost::system::error_code system_code(int code)
{
    return {code, boost::system::system_category()};
}

} // namespace

// The read deadline starts at the present moment, so until set_read_deadline is called a read
// takes only what is already there and otherwise times out.
FdStream::FdStream(int fd, Clock::duration write_timeout)
    : m_fd(fd)
    , m_write_timeout(write_timeout)
    , m_read_deadline(Clock::now())
{
}

bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    // Each round works out the time left anew, so a signal that interrupts the poll does not
    // lengthen the wait.
    for (;;) {
        auto const left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        // Rounded up, so a wait never ends just before its deadline and spins.
        auto const ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entry {fd, events, 0};
        int const rc = ::poll(&entry, 1, static_cast<int>(ms));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return true; // the next call on the socket reports what is wrong
    }
}

std::size_t FdStream::read_vectors(iovec* vectors, int count, boost::system::error_code& ec)
{
    ec = {};
    // Nothing to fill is a success; going on could get a 0 from readv, which below means the
    // peer's close.
    if (count == 0)
        return 0;
    std::size_t room = 0;
    for (int i = 0; i < count; ++i)
        room += vectors[i].iov_len;
    for (;;) {
        ssize_t const n = ::readv(m_fd, vectors, count);
        if (n > 0) {
            // Compared with the room of all vectors together: 4096 bytes read into 4096 set the
            // mark, 100 clear it.
            note_read(static_cast<std::size_t>(n), room);
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = system_code(errno);
            return 0;
        }
        if (!wait_until(m_fd, POLLIN, m_read_deadline)) {
            ec = boost::beast::error::timeout;
            return 0;
        }
    }
}

std::size_t FdStream::write_vectors(iovec const* vectors, int count, boost::system::error_code& ec)
{
    ec = {};
    if (count == 0)
        return 0;
    msghdr message {};
    message.msg_iov = const_cast<iovec*>(vectors);
    message.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        // MSG_NOSIGNAL: a client that went away is an error here, not a SIGPIPE for the process.
        ssize_t const n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = system_code(errno);
            return 0;
        }
        // Counted afresh for each wait, where a read keeps one deadline across all its waits.
        if (!wait_until(m_fd, POLLOUT, Clock::now() + m_write_timeout)) {
            ec = boost::beast::error::timeout;
            return 0;
        }
    }
}

} // namespace qlm::server::http::detail
