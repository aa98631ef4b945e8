#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>

// A connected non-blocking socket as Beast's synchronous stream, with every wait bounded: reads
// end at the read deadline (set per phase of a request), each wait for room to write lasts at most
// the write timeout. A timeout is boost::beast::error::timeout; the peer's orderly close is
// boost::asio::error::eof. The socket itself stays owned by the caller.
namespace qlm::server::http::detail {

// Waits for `events` on the socket until the deadline: false when it passed. A failing wait counts
// as ready; the next call on the socket reports what is wrong.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

class FdStream {
public:
    using Clock = std::chrono::steady_clock;

    FdStream(int fd, Clock::duration write_timeout);

    void set_read_deadline(Clock::time_point deadline) { m_read_deadline = deadline; }

    // Whether the last read filled all the room it was given, so that the socket may hold more
    // that a wait for new bytes would not announce; a read made past the stream says so here.
    bool may_hold_more() const { return m_filled; }
    void note_read(std::size_t got, std::size_t room) { m_filled = got == room; }

    template <typename MutableBuffers>
    std::size_t read_some(MutableBuffers const& buffers, boost::system::error_code& ec)
    {
        Vectors vectors;
        int const count = gather(buffers, vectors);
        return read_vectors(vectors.data(), count, ec);
    }

    template <typename MutableBuffers>
    std::size_t read_some(MutableBuffers const& buffers)
    {
        boost::system::error_code ec;
        auto const n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    template <typename ConstBuffers>
    std::size_t write_some(ConstBuffers const& buffers, boost::system::error_code& ec)
    {
        Vectors vectors;
        int const count = gather(buffers, vectors);
        return write_vectors(vectors.data(), count, ec);
    }

    template <typename ConstBuffers>
    std::size_t write_some(ConstBuffers const& buffers)
    {
        boost::system::error_code ec;
        auto const n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    static constexpr int MAX_VECTORS = 16;
    using Vectors = std::array<iovec, MAX_VECTORS>;

    // The first buffers of the sequence, as many as one system call takes here.
    template <typename Buffers>
    static int gather(Buffers const& buffers, Vectors& vectors)
    {
        int count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < MAX_VECTORS; ++it) {
            auto const buffer = *it;
            if (buffer.size() == 0)
                continue;
            vectors[count++]
                = iovec {const_cast<void*>(static_cast<void const*>(buffer.data())), buffer.size()};
        }
        return count;
    }

    std::size_t read_vectors(iovec* vectors, int count, boost::system::error_code& ec);
    std::size_t write_vectors(iovec const* vectors, int count, boost::system::error_code& ec);
    int m_fd;
    Clock::duration m_write_timeout;
    Clock::time_point m_read_deadline;
    bool m_filled = false;
};

} // namespace qlm::server::http::detail
