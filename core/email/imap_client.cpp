/*
 * Speaks IMAP to a mail server within bounds of time and memory. A command goes through exchange,
 * which sends one tagged line and reads responses until the tag returns, keeping what the Keep
 * names and dropping the rest. Socket holds the descriptor, the TLS state, the read buffer, the
 * FETCH response being put together and the counters. Two bounds run side by side: `room` falls
 * with the bytes read, hold and grow_scratch watch the memory held. Each write arms a deadline
 * that the reads after it share. After a failed exchange the connection is out of step and has to
 * be dropped.
 */
#include "core/email/imap_client.hpp"

#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "core/threads/heap.hpp"

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace qlm::email::detail {

// libssl (with libcrypto, whose error and certificate texts come through it), opened at the first
// TLS connection to a mail server rather than by the loader at every start.
// clang-format off
#define QLM_SSL_FUNCTIONS(X) \
    X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_peek_error) \
    X(X509_verify_cert_error_string) X(SSL_CTX_new) X(TLS_client_method) X(SSL_CTX_ctrl) \
    X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) X(SSL_new) X(SSL_set_fd) X(SSL_set1_host) \
    X(SSL_ctrl) X(SSL_connect) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_read) X(SSL_write) \
    X(SSL_free) X(SSL_CTX_free)
// clang-format on

struct SslLibrary {
    // Every OpenSSL function called through ssl_library() needs its name in the list above.
    QLM_SSL_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

QLM_DEFINE_LIBRARY_LOAD(SslLibrary, load_ssl, "libssl.so.3", QLM_SSL_FUNCTIONS)

namespace {

// The library once load_ssl has succeeded: every TLS connection begins with it.
SslLibrary const& ssl_library()
{
    return **load_ssl();
}

using Clock = std::chrono::steady_clock;

// Tries IPv4, then IPv6; the buffer has the size of the larger address. start_tls uses the answer
// to decide whether to send a server name.
bool is_ip_literal(std::string const& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1
        || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string openssl_reason()
{
    // Takes the oldest queued error and then empties the queue, so that a later failure does not
    // report a leftover of this one. Code 0 means that OpenSSL queued nothing.
    unsigned long code = ssl_library().ERR_get_error();
    ssl_library().ERR_clear_error();
    if (code == 0)
        return "the connection broke off";
    char text[256];
    ssl_library().ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Changes only a to z, whatever the locale; bytes of UTF-8 text pass unchanged.
std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Compares in place without building upper-case copies; different lengths are never equal.
bool same_ascii(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
        auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        return upper(x) == upper(y);
    });
}

// The byte count of a literal marker "{n}" or "{n+}" that ends the line, or none.
std::optional<std::size_t> trailing_literal(std::string_view line)
{
    if (!line.ends_with('}'))
        return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // The text between the braces: for a line ending in "{12}" or "{12+}" the count is 12. "{}",
    // "{1a}" and a number too large for size_t are no marker, so the line counts as complete.
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.ends_with('+'))
        digits.remove_suffix(1);
    if (digits.empty())
        return std::nullopt;
    std::size_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

// Whether the untagged line "* [n] NAME ..." names `keep`, in any case.
bool names(std::string_view line, std::string_view keep)
{
    // Takes the next word off the front of `line`, which is captured by reference, so a second
    // call gives the word after it.
    auto word = [&line] {
        while (line.starts_with(' '))
            line.remove_prefix(1);
        auto taken = line.substr(0, line.find(' '));
        line.remove_prefix(taken.size());
        return taken;
    };
    // Drops "* "; the caller must have checked that the line starts with it.
    line.remove_prefix(2);
    auto name = word();
    // In "* 12 FETCH (...)" the first word is the message number, so the name is the second; in "*
    // SEARCH 4 5" it is the first.
    if (!name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
        name = word();
    return !keep.empty() && same_ascii(name, keep);
}

// Whether the words of `text` after its first `skip` hold `word`, in any case.
bool holds_word(std::string_view text, std::size_t skip, std::string_view word)
{
    // For "* CAPABILITY IMAP4rev1 STARTTLS" with skip 2, the star and the name are passed over and
    // the other two words compared whole, so a longer word that merely contains the one sought
    // does not match.
    std::size_t begin = 0;
    for (std::size_t n = 0; begin < text.size(); ++n) {
        auto end = std::min(text.find(' ', begin), text.size());
        auto taken = text.substr(begin, end - begin);
        if (n >= skip && !word.empty() && same_ascii(taken, word))
            return true;
        begin = end + 1;
    }
    return false;
}

// Hands each number of "* SEARCH n n n" to `take` until it gives false; false when the response
// is not a SEARCH.
template <typename Take>
bool search_numbers(std::string_view response, Take&& take)
{
    // Nine characters are the eight of "* SEARCH" and one more, which has to be a space: "*
    // SEARCHED" is refused, and a bare "* SEARCH" passes with no numbers.
    auto upper = upper_ascii(response.substr(0, 9));
    if (upper != "* SEARCH" && !upper.starts_with("* SEARCH "))
        return false;
    std::string_view rest = response.substr(8);
    while (!rest.empty()) {
        while (rest.starts_with(' '))
            rest.remove_prefix(1);
        auto end = rest.find(' ');
        auto word = rest.substr(0, end);
        std::uint32_t number = 0;
        // A word that is no number, or does not fit 32 bits, is passed over: "* SEARCH 4 x 9"
        // hands out 4 and 9. When `take` stops the walk the answer is still true, since the
        // response was a SEARCH.
        if (auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), number);
            error == std::errc() && stop == word.data() + word.size() && !word.empty() && !take(number))
            return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return true;
}

// The name of the item whose value starts at the literal marker after `text`: the atom before the
// marker, brackets whole, in upper case; empty when the marker stands in a list.
std::string item_before(std::string_view text)
{
    // For "(UID 7 BODY[HEADER.FIELDS (FROM)] " the result is "BODY[HEADER.FIELDS (FROM)]".
    while (text.ends_with(' '))
        text.remove_suffix(1);
    auto const end = text.size();
    auto head = text;
    if (head.ends_with(']')) {
        auto open = head.rfind('[');
        if (open == std::string_view::npos)
            return {};
        // The spaces and parentheses inside the brackets must not end the atom, so its start is
        // looked for before the bracket.
        head = head.substr(0, open);
    }
    // When an opening parenthesis stands right before the marker, the atom is empty, and so
    // matches no item asked for.
    auto begin = head.find_last_of(" ()");
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    return upper_ascii(text.substr(begin, end - begin));
}

constexpr std::size_t MIB = 1024 * 1024;
// Room for the end of a response's line after a literal, so that the bytes kept need no second
// allocation for it.
constexpr std::size_t AFTER_LITERAL = 4 * 1024;
// A connection that took in more than this gives freed memory back as it ends.
constexpr std::size_t LARGE_READ = 16 * MIB;
// What one number of a SEARCH answer holds, kept: a node of the set with the allocator's words.
constexpr std::size_t NUMBER_HELD = 48;
// What an allocation costs beyond its bytes.
constexpr std::size_t ALLOCATION_HELD = 16;

} // namespace

// Owns the descriptor and both TLS objects and frees them in its destructor, hence no copies.
// While `ssl` is null, bytes go over the plain descriptor; once it is set, receive and write_all
// go through TLS.
struct ImapClient::Socket {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    std::string host;
    std::chrono::milliseconds limit {};
    // One fixed point in time for a whole step, not a limit per read: a server that sends a byte
    // now and then gains no time by it.
    Clock::time_point deadline {};
    std::string buffer;
    // Where the unread bytes of `buffer` begin; those before it were handed out already and go at
    // the next fill.
    std::size_t start = 0;
    std::size_t answer_limit = ANSWER_LIMIT;
    // The response being parsed, its dropped literals made empty.
    std::string scratch;
    // The memory of what the answer being read keeps, and the most held at once.
    std::size_t kept = 0;
    std::size_t most_held = 0;
    // Bytes received over the connection's whole life, never reset between commands; the client's
    // destructor reads it.
    std::size_t taken_in = 0;
    std::function<void(std::string_view)> watch;

    Socket() = default;
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    ~Socket()
    {
        // The connection goes before the context it was made from. SSL_free leaves a descriptor
        // given by SSL_set_fd open, so that is closed apart.
        if (ssl)
            ssl_library().SSL_free(ssl);
        if (context)
            ssl_library().SSL_CTX_free(context);
        if (fd >= 0)
            ::close(fd);
    }

    // Starts the limit anew. Whatever follows until the next call shares it, such as sending a
    // command and reading all of its answer.
    void arm() { deadline = Clock::now() + limit; }

    Error timed_out() const
    {
        return Error::format(ErrorKind::Timeout, "the mail server {} did not answer within {} seconds", host,
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }

    Error closed() const
    {
        return Error::format(ErrorKind::Closed, "the mail server {} closed the connection", host);
    }

    Result<> wait(short events) const
    {
        for (;;) {
            // Worked out again each round, so an interrupted poll goes on with the time that is
            // left.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return fail(timed_out());
            pollfd one {.fd = fd, .events = events, .revents = 0};
            // The cast rounds down, so a millisecond is added: with 5.7 ms left, poll waits 6 and
            // wakes after the deadline, not shortly before it. Its 0 then goes round and fails
            // above.
            int ready = ::poll(&one, 1, static_cast<int>(left.count()) + 1);
            // Also true when the connection broke; the read, write or status query that follows
            // reports that error.
            if (ready > 0)
                return {};
            if (ready < 0 && errno != EINTR)
                return fail(Error::from_errno(errno, "waiting for the mail server"));
        }
    }

    // The name looked up within the step's limit too: a silent name server holds up no step. The
    // lookup runs on a thread of its own, which frees what it finds once nobody waits for it.
    Result<addrinfo*> resolve(std::uint16_t port) const
    {
        struct Lookup {
            std::mutex mutex;
            std::condition_variable done_changed;
            bool done = false;
            bool abandoned = false;
            int code = 0;
            addrinfo* found = nullptr;
        };
        // Shared by this call and the thread, so it lives until the later of the two is done with
        // it.
        auto lookup = std::make_shared<Lookup>();
        // The name and port are copied in and `this` is not, because the thread may outlive the
        // socket.
        std::thread([lookup, name = host, service = std::to_string(port)] {
            addrinfo hints {};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            // Called without the lock, since it may block for long and the waiting side needs the
            // lock to give up.
            int code = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
            std::lock_guard lock(lookup->mutex);
            // Nobody will take the result any more, so it is freed here.
            if (lookup->abandoned) {
                if (found)
                    ::freeaddrinfo(found);
                return;
            }
            lookup->code = code;
            lookup->found = found;
            lookup->done = true;
            lookup->done_changed.notify_all();
        }).detach();
        std::unique_lock lock(lookup->mutex);
        // On a timeout the lock is held again, so `abandoned` is set either before the thread
        // looks at it or after `done` was seen. The address list thus has one owner at any moment.
        if (!lookup->done_changed.wait_until(lock, deadline, [&] { return lookup->done; })) {
            lookup->abandoned = true;
            return fail(timed_out());
        }
        if (lookup->code != 0)
            return failf(
                ErrorKind::Network, "cannot find the mail server {}: {}", host, ::gai_strerror(lookup->code));
        // The caller frees the list; open does so on each way out.
        return lookup->found;
    }

    Result<> open(std::uint16_t port)
    {
        addrinfo* found = QLM_TRY(resolve(port));
        std::string reason = "no address";
        // Tries the addresses in the resolver's order until one connects. They share the step's
        // deadline, so running out of time on one ends the whole attempt. The error names the
        // reason of the last failed connect.
        for (auto* address = found; address; address = address->ai_next) {
            fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                address->ai_protocol);
            if (fd < 0)
                continue;
            int made = ::connect(fd, address->ai_addr, address->ai_addrlen);
            if (made != 0 && errno == EINPROGRESS) {
                if (auto waited = wait(POLLOUT); !waited) {
                    ::freeaddrinfo(found);
                    // `fd` stays set here and is closed by the destructor.
                    return fail(waited.error());
                }
                // Writable only means that the attempt has ended. SO_ERROR tells how, and it is
                // put into errno so that both kinds of failure are read the same way below.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                made = error == 0 ? 0 : -1;
                errno = error;
            }
            if (made == 0) {
                ::freeaddrinfo(found);
                return {};
            }
            // Read before close, which may change errno.
            reason = std::strerror(errno);
            ::close(fd);
            // Without this the destructor would close a descriptor number that may belong to
            // someone else by then.
            fd = -1;
        }
        ::freeaddrinfo(found);
        return failf(
            ErrorKind::Network, "cannot connect to the mail server {} on port {}: {}", host, port, reason);
    }

    Result<> start_tls()
    {
        // Has to come first: ssl_library() reads the load's result without checking it.
        if (auto loaded = load_ssl(); !loaded)
            return failf(ErrorKind::Network, "TLS with {} failed: {}", host, loaded.error().message());
        context = ssl_library().SSL_CTX_new(ssl_library().TLS_client_method());
        if (!context)
            return failf(ErrorKind::Network, "TLS with {} failed: {}", host, openssl_reason());
        // The call behind OpenSSL's macro for the lowest protocol version; the macro itself cannot
        // be loaded by name. Nothing older than TLS 1.2 is accepted.
        ssl_library().SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
        ssl_library().SSL_CTX_set_default_verify_paths(context);
        // Makes the handshake itself fail when the certificate does not verify, against the
        // system's default authorities set above. SSL_set1_host below adds the host name to that
        // verification; without it a valid certificate for another name would pass.
        ssl_library().SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = ssl_library().SSL_new(context);
        if (!ssl || ssl_library().SSL_set_fd(ssl, fd) != 1
            || ssl_library().SSL_set1_host(ssl, host.c_str()) != 1)
            return failf(ErrorKind::Network, "TLS with {} failed: {}", host, openssl_reason());
        // Server name indication carries DNS names only, so a literal address sends none.
        if (!is_ip_literal(host))
            ssl_library().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(host.c_str()));
        // The descriptor does not block, so the handshake runs in pieces: each time OpenSSL says
        // which direction it needs, the loop waits for that within the deadline and calls again.
        for (;;) {
            int done = ssl_library().SSL_connect(ssl);
            if (done == 1)
                return {};
            int error = ssl_library().SSL_get_error(ssl, done);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                QLM_TRY(wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
                continue;
            }
            // Tells a refused certificate from every other failure, so that the message can name
            // the reason.
            long verified = ssl_library().SSL_get_verify_result(ssl);
            if (verified != X509_V_OK) {
                // The verification text is used instead of the queue, which is emptied so that it
                // cannot colour a later error.
                ssl_library().ERR_clear_error();
                return failf(ErrorKind::Network,
                    "TLS with {} failed: the server's certificate is not trusted ({})", host,
                    ssl_library().X509_verify_cert_error_string(verified));
            }
            return failf(ErrorKind::Network, "TLS with {} failed: {}", host, openssl_reason());
        }
    }

    // Counts capacities, not sizes: the memory is taken whether or not it is filled.
    void note_held() { most_held = std::max(most_held, buffer.capacity() + scratch.capacity() + kept); }

    Error too_large() const
    {
        return Error::format(ErrorKind::Parse, "the mail server {} sent an answer larger than {} MiB", host,
            answer_limit / MIB);
    }

    // Counts `size` bytes more as kept, within the answer's bound with the response being parsed.
    Result<> hold(std::size_t size)
    {
        // The first test keeps the sum in the second from overflowing. With a limit of 100, 40
        // kept and 30 in scratch, 30 more bytes fit and 31 do not.
        if (size > answer_limit || kept + scratch.capacity() + size > answer_limit)
            return fail(too_large());
        kept += size;
        note_held();
        return {};
    }

    // Room for `size` more bytes of the response being parsed, within the answer's bound.
    Result<> grow_scratch(std::size_t size)
    {
        auto const needed = scratch.size() + size;
        if (needed <= scratch.capacity())
            return {};
        // Doubles, so that many short lines do not each cause a new allocation.
        auto const grown = std::max(needed, 2 * scratch.capacity());
        if (size > answer_limit || kept + needed > answer_limit)
            return fail(too_large());
        // With a limit of 100, capacity 30 and 40 bytes needed, 60 are asked for while 20 are
        // kept; with 50 kept that would pass the limit, so only the 40 are.
        scratch.reserve(kept + grown > answer_limit ? needed : grown);
        note_held();
        return {};
    }

    Result<> add_scratch(std::string_view text)
    {
        QLM_TRY(grow_scratch(text.size()));
        scratch.append(text);
        return {};
    }

    Result<std::size_t> read_some(char* into, std::size_t size)
    {
        auto got = QLM_TRY(receive(into, size));
        // Both fill and literal read through here, so the count covers buffered and direct reads
        // alike.
        taken_in += got;
        return got;
    }

    Result<std::size_t> receive(char* into, std::size_t size)
    {
        for (;;) {
            if (ssl) {
                // Tried before any waiting: OpenSSL may hold decrypted bytes that poll on the
                // descriptor would not report.
                int got = ssl_library().SSL_read(ssl, into, static_cast<int>(size));
                if (got > 0)
                    return static_cast<std::size_t>(got);
                int error = ssl_library().SSL_get_error(ssl, got);
                // TLS may have to write in order to read, so the direction to wait for comes from
                // OpenSSL and not from the caller.
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    QLM_TRY(wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
                    continue;
                }
                // An orderly TLS close, or a system error that left nothing in the queue, counts
                // as the server closing the connection.
                if (error == SSL_ERROR_ZERO_RETURN
                    || (error == SSL_ERROR_SYSCALL && ssl_library().ERR_peek_error() == 0))
                    return fail(closed());
                return failf(ErrorKind::Network, "TLS with {} failed: {}", host, openssl_reason());
            }
            auto got = ::recv(fd, into, size, 0);
            if (got > 0)
                return static_cast<std::size_t>(got);
            if (got == 0)
                return fail(closed());
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                QLM_TRY(wait(POLLIN));
                continue;
            }
            return fail(Error::from_errno(errno, "reading from the mail server"));
        }
    }

    Result<> write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (ssl) {
                // When it has to wait, `bytes` is left as it is, because OpenSSL wants a repeated
                // write to have the same data and length.
                int sent = ssl_library().SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                if (sent > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(sent));
                    continue;
                }
                int error = ssl_library().SSL_get_error(ssl, sent);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    QLM_TRY(wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
                    continue;
                }
                return failf(ErrorKind::Network, "TLS with {} failed: {}", host, openssl_reason());
            }
            // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE
            // that would end the process.
            auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                QLM_TRY(wait(POLLOUT));
                continue;
            }
            return fail(Error::from_errno(errno, "writing to the mail server"));
        }
        return {};
    }

    // What was read is dropped before more comes: the buffer holds no more than the line being read.
    Result<> fill()
    {
        // Moves the unread bytes to the front, so a view that line() gave out is no longer valid
        // after this.
        if (start > 0) {
            buffer.erase(0, start);
            start = 0;
        }
        char block[64 * 1024];
        auto got = QLM_TRY(read_some(block, sizeof block));
        buffer.append(block, got);
        note_held();
        return {};
    }

    // The next line without its CR LF, a view into the buffer until the next read.
    Result<std::string_view> line()
    {
        std::size_t scanned = start;
        for (;;) {
            auto end = buffer.find("\r\n", scanned);
            if (end != std::string::npos) {
                std::string_view taken = std::string_view(buffer).substr(start, end - start);
                start = end + 2;
                return taken;
            }
            // Checked only while no line end is in sight, so a server that never ends its line
            // cannot fill the memory.
            if (buffer.size() - start > LINE_LIMIT)
                return failf(ErrorKind::Parse, "the mail server {} sent a line longer than 16 MiB", host);
            // The last byte is searched again because it may be the CR of a pair still split:
            // "abc\r" goes on at 3 and finds the end once "\n" arrives. Everything before it need
            // not be searched twice.
            scanned = buffer.size() > start ? buffer.size() - 1 : start;
            // Kept relative to `start`, which fill sets back to 0.
            auto offset = scanned - start;
            QLM_TRY(fill());
            scanned = start + offset;
        }
    }

    // Counts `size` bytes against `room`, what is left of the answer's bound.
    Result<> keep(std::size_t size, std::size_t& room) const
    {
        // Compared before subtracting, since an unsigned `room` would wrap around.
        if (size > room)
            return fail(too_large());
        room -= size;
        return {};
    }

    // A literal of `count` bytes, refused from its marker when it would not fit: none of it is read.
    // Kept, it goes straight from the connection to the end of the response being parsed; else it
    // is read and dropped.
    Result<> literal(std::size_t count, std::size_t& room, bool kept_in_scratch)
    {
        if (count > LITERAL_LIMIT)
            return failf(ErrorKind::Parse, "the mail server {} sent a literal larger than 256 MiB", host);
        QLM_TRY(keep(count, room));
        // Part of the literal may have come along with its marker line: of 100 bytes with 30
        // buffered, 70 are left for the connection. Direct reads start only once the buffer is
        // used up, so the bytes stay in order.
        auto const buffered = std::min(count, buffer.size() - start);
        std::size_t left = count - buffered;
        if (!kept_in_scratch) {
            start += buffered;
            char block[64 * 1024];
            while (left > 0)
                left -= QLM_TRY(read_some(block, std::min(left, sizeof block)));
            return {};
        }
        // Reserved in one go before the resize below, so a large literal is not copied from one
        // allocation to the next while it arrives.
        QLM_TRY(grow_scratch(count + AFTER_LITERAL));
        scratch.append(buffer, start, buffered);
        start += buffered;
        auto at = scratch.size();
        // The new bytes are zeros until read over. A read that fails leaves them, but then the
        // exchange fails too and scratch is not parsed.
        scratch.resize(at + left);
        while (left > 0) {
            auto got = QLM_TRY(read_some(scratch.data() + at, left));
            at += got;
            left -= got;
        }
        return {};
    }
};

ImapClient::ImapClient(std::unique_ptr<Socket> socket)
    : m_socket(std::move(socket))
{
}

ImapClient::~ImapClient()
{
    // Read before the socket goes; the memory is given back after it, so that its buffers are
    // among what was freed.
    bool const large = m_socket && m_socket->taken_in > LARGE_READ;
    m_socket.reset();
    if (large)
        give_back_memory();
}

// On port 993 TLS comes first and the greeting after it. On any other port the greeting,
// CAPABILITY and STARTTLS go in the clear, and a client is returned only once TLS stands, so a
// login never goes out before it.
Result<std::unique_ptr<ImapClient>> ImapClient::connect(std::string const& host, std::uint16_t port,
    std::chrono::milliseconds step_limit, std::size_t answer_limit)
{
    auto socket = std::make_unique<Socket>();
    socket->host = host;
    socket->limit = step_limit;
    socket->answer_limit = answer_limit;
    // On port 993 this one limit covers the name lookup, the connect, the handshake and the
    // greeting.
    socket->arm();
    QLM_TRY(socket->open(port));
    bool const implicit_tls = port == 993;
    if (implicit_tls)
        QLM_TRY(socket->start_tls());
    std::unique_ptr<ImapClient> client(new ImapClient(std::move(socket)));
    auto greeting = QLM_TRY(client->m_socket->line());
    // Any other first line, such as "* BYE", means that the server will not serve this connection.
    if (!greeting.starts_with("* OK") && !greeting.starts_with("* PREAUTH"))
        return failf(ErrorKind::Network, "the mail server {} did not greet: {}", host,
            text::first_chars(greeting, 200));
    if (implicit_tls)
        return client;
    auto capabilities
        = QLM_TRY(client->command("CAPABILITY", {.kind = Keep::Kind::Capability, .word = "STARTTLS"}));
    if (!capabilities.offered)
        return failf(ErrorKind::Unsupported,
            "the mail server {} does not offer STARTTLS on port {}; mail is not read unencrypted", host,
            port);
    QLM_TRY(client->command("STARTTLS"));
    // Whatever came before the handshake is not the server's to say any more.
    client->m_socket->buffer.clear();
    client->m_socket->start = 0;
    client->m_socket->arm();
    // A server sends no second greeting after STARTTLS, so the client is ready for commands as
    // soon as this succeeds.
    QLM_TRY(client->m_socket->start_tls());
    return client;
}

// Takes over `fd` and closes it in the end. Neither TLS nor a greeting is handled here. The step
// limit holds only for a non-blocking descriptor, since receive calls recv before it waits.
std::unique_ptr<ImapClient> ImapClient::over_socket(
    int fd, std::string host, std::chrono::milliseconds step_limit, std::size_t answer_limit)
{
    auto socket = std::make_unique<Socket>();
    socket->fd = fd;
    socket->answer_limit = answer_limit;
    socket->host = std::move(host);
    socket->limit = step_limit;
    socket->arm();
    return std::unique_ptr<ImapClient>(new ImapClient(std::move(socket)));
}

Result<std::string> ImapClient::send_tagged(std::string_view command)
{
    m_socket->arm();
    // A new tag for each command, so that its final line cannot be mistaken for that of an earlier
    // one.
    auto tag = fmt::format("A{}", m_next_tag++);
    QLM_TRY(m_socket->write_all(fmt::format("{} {}\r\n", tag, command)));
    return tag;
}

Result<> ImapClient::write_line(std::string_view line)
{
    // Each line sent by itself starts the limit anew; read_line does not, and runs on what the
    // last write left.
    m_socket->arm();
    return m_socket->write_all(fmt::format("{}\r\n", line));
}

Result<std::string> ImapClient::read_line()
{
    // Copied, because the view would not survive the next read.
    return std::string(QLM_TRY(m_socket->line()));
}

std::size_t ImapClient::most_held() const
{
    return m_socket->most_held;
}

void ImapClient::watch_fetch_responses(std::function<void(std::string_view response)> watch)
{
    // Called with each response as it will be parsed, dropped literals already empty; the view is
    // good only during the call.
    m_socket->watch = std::move(watch);
}

// An answer as it is read: what the command keeps, with where each uid asked for is kept.
struct ImapClient::Answer {
    // A reference to the caller's Keep, which has to outlive the exchange.
    Keep const& keep;
    Reply reply {};
    // Ordered, so the smallest number, the first to give way, is at its beginning.
    std::set<std::uint32_t> found {};
    std::vector<std::uint32_t> asked {};
    // Runs parallel to `asked`: the index in reply.fetched for that uid, or npos while nothing of
    // it is kept.
    std::vector<std::size_t> slots {};
};

// The literals of a response whose first line has been counted, and the lines after them, read
// and dropped.
Result<> ImapClient::drop_response(std::string_view first_line, std::size_t& room)
{
    // A line that ends in a marker goes on after its literal: "... {5}", five bytes, then perhaps
    // ")". The loop ends at the first line without a marker, and reads nothing at all when that is
    // the first one.
    for (auto count = trailing_literal(first_line); count;) {
        QLM_TRY(m_socket->literal(*count, room, false));
        auto more = QLM_TRY(m_socket->line());
        QLM_TRY(m_socket->keep(more.size(), room));
        count = trailing_literal(more);
    }
    return {};
}

// A FETCH response whose first line has been counted: put together with only the literals of the
// items kept, parsed, and of a uid asked for what is not kept yet taken.
Result<> ImapClient::read_fetch(std::string_view first_line, Answer& answer, std::size_t& room)
{
    auto& socket = *m_socket;
    auto const& items = answer.keep.items;
    socket.scratch.clear();
    // One flag per item asked for, so that only its first literal in this response is kept.
    std::vector<bool> taken(items.size());
    for (std::string_view line = first_line;;) {
        auto count = trailing_literal(line);
        if (!count) {
            QLM_TRY(socket.add_scratch(line));
            break;
        }
        // A marker was found, so there is a brace.
        auto const open = line.rfind('{');
        auto const name = item_before(line.substr(0, open));
        auto const item = std::ranges::find(items, name);
        // A repeated item counts as not asked for, so a server cannot make the response grow by
        // sending it again.
        bool const kept = item != items.end() && !taken[static_cast<std::size_t>(item - items.begin())];
        if (kept) {
            taken[static_cast<std::size_t>(item - items.begin())] = true;
            QLM_TRY(socket.add_scratch(line));
            QLM_TRY(socket.add_scratch("\r\n"));
        } else {
            // The marker has to match the bytes that follow it in scratch: "BODY[1] {500}" becomes
            // "BODY[1] {0}", and the parser reads an empty value and stays in step.
            QLM_TRY(socket.add_scratch(line.substr(0, open)));
            QLM_TRY(socket.add_scratch("{0}\r\n"));
        }
        QLM_TRY(socket.literal(*count, room, kept));
        // The rest of the response after the literal, which may end in another marker.
        line = QLM_TRY(socket.line());
        QLM_TRY(socket.keep(line.size(), room));
    }
    if (socket.watch)
        socket.watch(socket.scratch);
    auto parsed = parse_fetch(socket.scratch, items);
    // A server may report changed flags unasked, without a UID; such a response belongs to no
    // message asked for.
    if (!parsed || !parsed->has_uid)
        return {};
    // `asked` is sorted and free of duplicates, so the position found is also the one in `slots`.
    auto const at = std::ranges::lower_bound(answer.asked, parsed->uid);
    if (at == answer.asked.end() || *at != parsed->uid)
        return {};
    auto& slot = answer.slots[static_cast<std::size_t>(at - answer.asked.begin())];
    auto& fetched = answer.reply.fetched;
    if (slot == std::string::npos) {
        // Only the data vector is charged here; the Fetched itself was charged when exchange
        // reserved the room for it.
        QLM_TRY(socket.hold(items.size() * sizeof(std::optional<std::string>) + ALLOCATION_HELD));
        slot = fetched.size();
        fetched.push_back({.uid = parsed->uid, .seen = false, .data = {}});
        fetched.back().data.resize(items.size());
    }
    auto& kept = fetched[slot];
    // A message may come in several responses: it is seen as soon as one of them says so, and the
    // first value of an item wins.
    kept.seen = kept.seen || parsed->seen;
    for (auto const& [name, data] : parsed->data) {
        // The parser was given the same `items`, so the name is always among them.
        auto& value = kept.data[static_cast<std::size_t>(std::ranges::find(items, name) - items.begin())];
        if (value)
            continue;
        // Charged while scratch still holds the same bytes, since both copies exist at this
        // moment. The 1 is for the string's closing NUL.
        QLM_TRY(socket.hold(data.size() + 1 + ALLOCATION_HELD));
        value.emplace(data);
    }
    return {};
}

// The numbers of a SEARCH response that are among the highest asked for, each once.
Result<> ImapClient::take_search(std::string_view line, Answer& answer)
{
    auto& found = answer.found;
    auto const most = answer.keep.most;
    // Stopping the walk does not say why, so running out of memory is noted here and reported
    // after it.
    bool over = false;
    search_numbers(line, [&](std::uint32_t number) {
        // Zero has to be tested first, since an empty set has no smallest number to compare with.
        // With most 2, the numbers 5 9 3 7 give {5, 9}, pass over 3, then let 7 replace 5: {7, 9}.
        if (most == 0 || (found.size() == most && number <= *found.begin()) || found.contains(number))
            return true;
        // One goes for one that comes, so no more memory is charged.
        if (found.size() == most) {
            found.erase(found.begin());
            found.insert(number);
            return true;
        }
        over = !m_socket->hold(NUMBER_HELD);
        if (!over)
            found.insert(number);
        return !over;
    });
    if (over)
        return fail(m_socket->too_large());
    return {};
}

Result<Reply> ImapClient::exchange(std::string_view command, Keep const& keep)
{
    auto tag = QLM_TRY(send_tagged(command));
    auto& socket = *m_socket;
    // What the last command kept went to its caller with the reply, so the count starts again.
    socket.kept = 0;
    socket.scratch.clear();
    Answer answer {.keep = keep};
    if (keep.kind == Keep::Kind::Fetch) {
        answer.asked = keep.uids;
        std::ranges::sort(answer.asked);
        answer.asked.erase(std::ranges::unique(answer.asked).begin(), answer.asked.end());
        answer.slots.assign(answer.asked.size(), std::string::npos);
        // Charged before the vectors' bytes are added to by any response. At most one Fetched is
        // made per uid, so the reserve below is never outgrown.
        QLM_TRY(socket.hold(
            answer.asked.size() * (sizeof(std::uint32_t) + sizeof(std::size_t) + sizeof(Fetched))));
        answer.reply.fetched.reserve(answer.asked.size());
    }
    // A failure here leaves the rest of the answer unread: the caller ends the connection.
    std::size_t room = socket.answer_limit;
    for (;;) {
        auto line = QLM_TRY(socket.line());
        QLM_TRY(socket.keep(line.size(), room));
        if (line.starts_with("* ")) {
            if (keep.kind == Keep::Kind::Fetch && names(line, "FETCH")) {
                QLM_TRY(read_fetch(line, answer, room));
                // read_fetch has read the response to its end, literals included; the other kinds
                // go on to drop_response, which takes any literals after their first line.
                continue;
            }
            if (keep.kind == Keep::Kind::Search && names(line, "SEARCH"))
                QLM_TRY(take_search(line, answer));
            if (keep.kind == Keep::Kind::Capability && names(line, "CAPABILITY"))
                answer.reply.offered = answer.reply.offered || holds_word(line, 2, keep.word);
            QLM_TRY(drop_response(line, room));
            continue;
        }
        // The space after the tag matters: without it "A1" would match the line of "A12".
        if (line.starts_with(tag) && line.substr(tag.size()).starts_with(' ')) {
            std::string_view rest = line.substr(tag.size() + 1);
            auto space = rest.find(' ');
            auto& reply = answer.reply;
            // "A3 no [X] some text" gives the status "NO" and the text "[X] some text".
            reply.status = upper_ascii(rest.substr(0, space));
            reply.text
                = space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
            // Copied out of the set, so the numbers are ascending; list_messages relies on that.
            reply.found.assign(answer.found.begin(), answer.found.end());
            // What the response being parsed took goes with the answer.
            socket.scratch = std::string();
            return std::move(reply);
        }
        // Commands sent here are complete in one line, so a continuation request cannot be met,
        // and waiting on would only run into the deadline.
        if (line.starts_with("+"))
            return failf(ErrorKind::Parse, "the mail server {} asked for more than the command", socket.host);
    }
}

Result<Reply> ImapClient::command(std::string_view command, Keep const& keep)
{
    auto reply = QLM_TRY(exchange(command, keep));
    // NO and BAD both become an error here, so whoever gets a reply may take the command as
    // carried out.
    if (reply.status != "OK") {
        // Only the name goes into the error text: the arguments of LOGIN hold the password.
        auto word = command.substr(0, command.find(' '));
        // For "UID FETCH 7 ..." the search from position 4 finds the second space, which gives
        // "UID FETCH".
        if (word == "UID")
            word = command.substr(0, command.find(' ', 4));
        return failf(ErrorKind::Network, "the mail server {} refused {}: {} {}", m_socket->host, word,
            reply.status, text::first_chars(reply.text, 300));
    }
    return reply;
}

Result<std::string> quoted(std::string_view text)
{
    // The length is given because a view made from the literal alone would end at the NUL.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail("it holds a line break or a NUL byte", ErrorKind::InvalidInput);
    std::string out = "\"";
    for (char c : text) {
        // These two would end the string or escape what follows, so each gets a backslash: a"b
        // becomes "a\"b" with its quotes.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Over a FETCH response, literals in place.
struct Cursor {
    std::string_view text;
    // A list whose nodes never move, so views into its strings stay good while more are added and
    // when the list itself is moved.
    std::forward_list<std::string>& unescaped;
    // May end one past the text after a string that is never closed, so it is compared with the
    // size before anything is cut out at it.
    std::size_t pos = 0;

    void skip_spaces()
    {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
    }
    bool at(char c) const { return pos < text.size() && text[pos] == c; }

    // An item name; brackets are read whole, spaces and parentheses inside them included.
    std::string name()
    {
        std::string out;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '(' && text[pos] != ')') {
            // "BODY[HEADER.FIELDS (FROM DATE)]" is one name although it holds spaces and
            // parentheses. A bracket that is never closed takes the rest of the text.
            if (text[pos] == '[') {
                auto close = text.find(']', pos);
                close = close == std::string_view::npos ? text.size() : close + 1;
                out += text.substr(pos, close - pos);
                pos = close;
                continue;
            }
            out += text[pos++];
        }
        return upper_ascii(out);
    }

    std::string_view atom()
    {
        auto begin = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '(' && text[pos] != ')')
            ++pos;
        return text.substr(begin, pos - begin);
    }

    // A string, a literal, NIL or an atom, as a view into the response (or into `unescaped`); a
    // parenthesised list is passed over. A value not kept is passed over too: nothing of it is copied.
    std::string_view value(bool kept = true)
    {
        if (at('"')) {
            auto const begin = ++pos;
            bool escaped = false;
            while (pos < text.size() && text[pos] != '"') {
                // Steps over the escaped character too, so that an escaped quote does not end the
                // string.
                if (text[pos] == '\\' && pos + 1 < text.size()) {
                    escaped = true;
                    ++pos;
                }
                ++pos;
            }
            auto const quoted = text.substr(begin, pos - begin);
            ++pos;
            // Without escapes the text already is the value, so a view of it is enough.
            if (!escaped || !kept)
                return quoted;
            std::string& out = unescaped.emplace_front();
            // Drops each backslash and takes the character after it as it stands.
            for (std::size_t n = 0; n < quoted.size(); ++n)
                out += quoted[n] == '\\' && n + 1 < quoted.size() ? quoted[++n] : quoted[n];
            return out;
        }
        if (at('{')) {
            auto close = text.find('}', pos);
            if (close == std::string_view::npos) {
                pos = text.size();
                return {};
            }
            auto digits = text.substr(pos + 1, close - pos - 1);
            if (digits.ends_with('+'))
                digits.remove_suffix(1);
            std::size_t count = 0;
            (void)std::from_chars(digits.data(), digits.data() + digits.size(), count); // else none
            pos = close + 1;
            if (text.substr(pos).starts_with("\r\n"))
                pos += 2;
            // Cut to what is left when the count promises more than the response holds, so `pos`
            // stays within the text.
            auto const data = text.substr(pos, count);
            pos += data.size();
            return data;
        }
        if (at('(')) {
            // Ends at the parenthesis that closes the first one: in (a (b) ")") the quoted one is
            // not counted, as strings are passed over whole.
            int depth = 0;
            do {
                if (at('('))
                    ++depth;
                else if (at(')'))
                    --depth;
                else if (at('"') || at('{')) {
                    (void)value(false); // a string inside a list is passed over whole
                    // value() has already moved past the string; `continue` goes to the loop's
                    // condition and so skips the step below.
                    continue;
                }
                ++pos;
            } while (pos < text.size() && depth > 0);
            return {};
        }
        auto const begin = pos;
        auto word = atom();
        // NIL gives the same empty view as an empty string does.
        return upper_ascii(word) == "NIL" ? std::string_view() : text.substr(begin, word.size());
    }
};

} // namespace

namespace {

bool is_seen(std::string_view flag)
{
    return same_ascii(flag, "\\SEEN");
}

// With `wanted`, only those data items, each the first that came.
std::optional<FetchItem> fetch_items(std::string_view response, std::vector<std::string> const* wanted)
{
    std::string_view text = response;
    if (!text.starts_with("* "))
        return std::nullopt;
    auto space = text.find(' ', 2);
    if (space == std::string_view::npos)
        return std::nullopt;
    auto open = text.find('(', space);
    // Between the message number and the parenthesis only "FETCH " may stand, in any case; the
    // number itself is not looked at.
    if (open == std::string_view::npos || !same_ascii(text.substr(space + 1, open - space - 1), "FETCH "))
        return std::nullopt;
    FetchItem item;
    // Starts behind the opening parenthesis. Unescaped strings go into the item itself, so they
    // live as long as the views that point at them.
    Cursor cursor {text, item.unescaped, open + 1};
    auto const taken = [&](std::string const& name) {
        return std::ranges::any_of(item.data, [&](auto const& datum) { return datum.first == name; });
    };
    for (;;) {
        cursor.skip_spaces();
        // A response cut short counts as ended, and gives what was read so far.
        if (cursor.pos >= text.size() || cursor.at(')'))
            return item;
        auto name = cursor.name();
        // Nothing was consumed, as before a stray opening parenthesis; going on would loop for
        // ever.
        if (name.empty())
            return item;
        cursor.skip_spaces();
        if (name == "UID") {
            auto digits = cursor.atom();
            std::uint32_t uid = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
            // The whole word has to be a number of 32 bits; otherwise the response counts as
            // having no UID and read_fetch leaves it out.
            item.has_uid = error == std::errc() && end == digits.data() + digits.size();
            item.uid = item.has_uid ? uid : 0;
        } else if (name == "FLAGS" && cursor.at('(')) {
            ++cursor.pos;
            for (;;) {
                cursor.skip_spaces();
                if (cursor.pos >= text.size() || cursor.at(')')) {
                    ++cursor.pos;
                    break;
                }
                auto const begin = cursor.pos;
                auto const flag = cursor.atom();
                item.seen = item.seen || is_seen(flag);
                // A parenthesis inside the flags yields an empty atom, so one character is stepped
                // over to keep the loop moving.
                if (cursor.pos == begin)
                    ++cursor.pos;
            }
        } else if (!wanted || (std::ranges::find(*wanted, name) != wanted->end() && !taken(name))) {
            auto value = cursor.value();
            item.data.emplace_back(std::move(name), value);
        } else {
            (void)cursor.value(false);
        }
    }
}

} // namespace

// Takes all data items, repeated ones too. Their values are views, so the response has to outlive
// the result.
std::optional<FetchItem> parse_fetch(std::string_view response)
{
    return fetch_items(response, nullptr);
}

// The names in `wanted` have to be in upper case, as the parsed names are.
std::optional<FetchItem> parse_fetch(std::string_view response, std::vector<std::string> const& wanted)
{
    return fetch_items(response, &wanted);
}

std::optional<std::vector<std::uint32_t>> parse_search(std::string_view response)
{
    std::vector<std::uint32_t> numbers;
    // Keeps every number in the server's order, duplicates included, unlike take_search; a bare "*
    // SEARCH" gives an empty vector, not none.
    if (!search_numbers(response, [&](std::uint32_t number) {
            numbers.push_back(number);
            return true;
        }))
        return std::nullopt;
    return numbers;
}

} // namespace qlm::email::detail
