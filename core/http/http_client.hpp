#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

// HTTP and HTTPS requests over libcurl. Bodies are bytes held in std::string. Every transfer runs
// on the thread that pulls it, with an easy handle of its own; the only thing kept between
// requests is the process's small cache of idle connections, so the next request to the same
// origin, from any thread, reuses one (HTTP/2 where a TLS service offers it).
namespace qlm::http {

namespace detail {
struct Transfer;
}

struct Header {
    std::string name {};
    std::string value {};
};

// Headers in the order given or received. Names compare without regard to case; a name may
// appear more than once and every occurrence is kept.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> headers);

    void add(std::string name, std::string value);
    // Gives the name this one value: the first header of that name takes it, later ones go; a
    // name not present yet is added at the end.
    void set(std::string name, std::string value);
    // Drops every header of that name; how many there were.
    std::size_t remove(std::string_view name);

    // The first header of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::size_t size() const { return m_headers.size(); }
    bool empty() const { return m_headers.empty(); }
    std::vector<Header>::const_iterator begin() const { return m_headers.begin(); }
    std::vector<Header>::const_iterator end() const { return m_headers.end(); }

private:
    std::vector<Header> m_headers;
};

struct Options {
    // Establishing the connection (name lookup, TCP, TLS). None: libcurl's own 300 seconds.
    std::optional<std::chrono::milliseconds> connect_timeout {};
    // The whole transfer, from connecting until the last byte of the body. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout {};
    // Ends the transfer when no byte arrives for this long while the caller waits for one.
    std::optional<std::chrono::milliseconds> idle_timeout {};
    // Once a stop is requested (from any thread), the transfer ends within a tenth of a second
    // with an ErrorKind::Closed error: how another thread ends a stream that may wait forever.
    std::stop_token stop {};
    bool follow_redirects = true;
    int max_redirects = 10;
    // Sent as User-Agent unless the request's own headers name one. Empty: no User-Agent.
    std::string user_agent {};
    // Proxy address ("http://host:port"). Empty: a direct connection, whatever the environment says.
    std::string proxy {};
    // libcurl's receive buffer: the most one read from the connection takes. None: libcurl's 16 KiB.
    // A long body taken to the disk wants fewer, larger reads.
    std::optional<std::size_t> receive_buffer_bytes {};
    // For send(): a body larger than this fails the request instead of being read.
    std::optional<std::size_t> max_body_bytes {};
    // Asked before every request goes out, also after a redirect and on a reused connection, with
    // the address and port of the peer actually connected (after name lookup); an error ends the
    // transfer with that error.
    std::function<Result<>(std::string_view address, std::uint16_t port)> check_connection {};
    // The address's path goes out exactly as written; otherwise libcurl folds its "." and ".."
    // segments away, so that the path sent is not the one a caller checked.
    bool path_as_is = false;
};

struct Request {
    std::string method = "GET";
    std::string url {};
    Headers headers {};
    std::string body {};
    Options options {};
};

struct Response {
    int status = 0;
    Headers headers {};
    std::string body {};
    // Where the answer came from, after redirects.
    std::string url {};
};

// An answer whose status and headers are in and whose body is pulled piece by piece. At most
// BUFFER_LIMIT bytes wait in it; beyond that the transfer is paused until the caller takes them.
// Destroying a stream before the end aborts the transfer and closes its connection. A stream is
// used by one thread at a time; a moved-from stream may only be destroyed or assigned to.
class Stream {
public:
    static constexpr std::size_t BUFFER_LIMIT = 64 * 1024;

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    ~Stream();

    int status() const;
    Headers const& headers() const;
    // Where the answer came from, after redirects.
    std::string const& url() const;

    // The bytes that have arrived since the last call, as soon as there are any; none once the
    // body has ended. A broken transfer is an error here, never a quiet end.
    Result<std::optional<std::string>> next_chunk();

    // Hands the rest of the body to `take` block by block as libcurl delivers it, each block kept
    // nowhere else: true once the body has ended, false when `take` gave false (the rest is not
    // read). An error of `take` ends the transfer and is the result; a broken transfer is an error
    // as in next_chunk. A stream read this way is done: read nothing from it afterwards.
    using BlockTaker = std::function<Result<bool>(std::string_view block)>;
    Result<bool> each_block(BlockTaker const& take);

    // The rest of the body; fails as soon as it would grow beyond max_bytes.
    Result<std::string> read_all(std::optional<std::size_t> max_bytes = std::nullopt);

    // The most bytes the stream has held at once that the caller had not taken.
    std::size_t peak_buffered_bytes() const;

private:
    friend Result<Stream> open(Request const& request);
    explicit Stream(std::unique_ptr<detail::Transfer> transfer);

    std::unique_ptr<detail::Transfer> m_transfer;
};

// The innermost cause of a request whose connection could not be opened (no such name, nothing
// listening): what tells it from one that broke off later.
inline constexpr char CONNECT_FAILED[] = "the connection could not be opened";
bool failed_to_connect(Error const& failure);

// The innermost cause of a request whose answer's head (status line and header lines) ran past
// HEAD_LIMIT bytes: the server was reached and sent that.
inline constexpr std::size_t HEAD_LIMIT = 256 * 1024;
inline constexpr char HEAD_TOO_LONG[] = "the answer's head is longer than 256 KiB";
bool head_too_long(Error const& failure);

// Sends the request and returns once the status and headers of the final answer are in.
Result<Stream> open(Request const& request);

// Sends the request and reads the whole answer.
Result<Response> send(Request const& request);

// Ends every transfer under way at once, and every later one before it sends anything, with an
// ErrorKind::Closed error: a process that is stopping waits on no outside service, a model that
// has not begun its answer least of all. There is no way back. How many were under way.
std::size_t stop_all_transfers();
// Whether stop_all_transfers has been called.
bool transfers_stopped();

// How many sets of libcurl handles transfers have made rather than taken from the idle ones, for
// the tests that count work.
std::uint64_t transfer_handles_made();
// How many transfers have looked up the roots TLS trusts, for the same tests.
std::uint64_t roots_looked_up();

// The host of an address as libcurl reads it (an IPv6 literal without its brackets, letters in the
// case written); an address without "://" is taken as http. Fails for what libcurl cannot read.
Result<std::string> url_host(std::string_view url);

} // namespace qlm::http
