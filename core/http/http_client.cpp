#include "core/http/http_client.hpp"

#include "core/http/curl_library.hpp"
#include "core/http/transfer_stop.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

// Each transfer drives a multi handle of its own on the caller's thread: curl_multi_perform moves
// bytes, curl_multi_poll waits for the socket, and the write callback pauses the transfer while
// the stream's buffer holds bytes the caller has not taken. No thread per transfer, and memory per
// transfer stays bounded however large the body.
namespace qlm::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long one curl_multi_poll may sleep when nothing else bounds it; libcurl wakes earlier for
// its own timers.
constexpr int POLL_SLICE_MS = 1000;
// How often a transfer that can be stopped looks whether it has been.
constexpr int STOP_SLICE_MS = 100;

std::atomic<std::uint64_t> g_handles_made {0};
std::atomic<std::uint64_t> g_roots_looked_up {0};

// A transfer's libcurl handles: the multi handle holds the connection, the easy handle the
// transfer's settings and buffers.
struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

// Handles that finished a transfer cleanly, the multi handle holding the connection it used, kept
// for the whole process so that the next request to the same origin reuses the connection
// whichever thread makes it: every turn runs on a thread of its own, so a cache per thread would
// open a connection per turn. The easy handle goes with it, its settings reset, so that a request
// does not make and free one each time. Handles are owned by one transfer or by this cache at a
// time, never shared; the lock is held only to take or put them, never across I/O.
class IdleConnections {
public:
    IdleConnections() = default;
    IdleConnections(IdleConnections const&) = delete;
    IdleConnections& operator=(IdleConnections const&) = delete;

    // Handles that last served this origin, or new ones (none when libcurl has no memory).
    Handles take(std::string_view origin)
    {
        std::vector<Handles> expired;
        Handles handles;
        {
            std::lock_guard lock(m_mutex);
            expired = drop_expired(Clock::now());
            auto found = std::find_if(m_entries.rbegin(), m_entries.rend(),
                [&](Entry const& entry) { return entry.origin == origin; });
            if (found != m_entries.rend()) {
                handles = found->handles;
                m_entries.erase(std::next(found).base());
            }
        }
        close_all(expired);
        if (handles.multi)
            return handles;
        g_handles_made.fetch_add(1, std::memory_order_relaxed);
        handles.multi = curl().curl_multi_init();
        handles.easy = curl().curl_easy_init();
        if (!handles.multi || !handles.easy) {
            close_all({handles});
            return {};
        }
        return handles;
    }

    // The easy handle is no longer in the multi handle. Its settings are reset here, since they
    // point into the transfer that is ending.
    void put(std::string origin, Handles handles)
    {
        curl().curl_easy_reset(handles.easy);
        std::vector<Handles> expired;
        {
            std::lock_guard lock(m_mutex);
            auto const now = Clock::now();
            expired = drop_expired(now);
            if (m_entries.size() >= MAX_ENTRIES) {
                expired.push_back(m_entries.front().handles);
                m_entries.erase(m_entries.begin());
            }
            m_entries.push_back({std::move(origin), handles, now});
        }
        close_all(expired);
    }

    static void close_all(std::vector<Handles> const& all)
    {
        for (auto const& handles : all) {
            if (handles.easy)
                curl().curl_easy_cleanup(handles.easy);
            if (handles.multi)
                curl().curl_multi_cleanup(handles.multi);
        }
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 32;
    // libcurl reuses no connection idle for longer than this (CURLOPT_MAXAGE_CONN's default), so
    // keeping the handle would only hold the socket open.
    static constexpr std::chrono::seconds MAX_IDLE {118};

    struct Entry {
        std::string origin;
        Handles handles;
        Clock::time_point idle_since;
    };

    // Entries are kept oldest first. Called with the lock held; the handles are closed after it.
    std::vector<Handles> drop_expired(Clock::time_point now)
    {
        std::vector<Handles> expired;
        auto fresh = std::find_if(m_entries.begin(), m_entries.end(),
            [&](Entry const& entry) { return now - entry.idle_since < MAX_IDLE; });
        for (auto it = m_entries.begin(); it != fresh; ++it)
            expired.push_back(it->handles);
        m_entries.erase(m_entries.begin(), fresh);
        return expired;
    }

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// Never destroyed: detached threads may still finish transfers while the process exits.
IdleConnections& idle_connections()
{
    static auto* connections = new IdleConnections();
    return *connections;
}

struct UrlParts {
    // "host" or "host:port" as written, for error texts; never the path or query.
    std::string host;
    // "scheme://host:port", the key of the connection cache.
    std::string origin;
};

Result<UrlParts> read_url(std::string const& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl().curl_url(), curl().curl_url_cleanup);
    if (!handle)
        return fail("out of memory parsing a URL");
    if (auto code = curl().curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK)
        return failf(ErrorKind::InvalidInput, "invalid URL: {}", curl().curl_url_strerror(code));

    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* text = nullptr;
        if (curl().curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK)
            return {};
        std::string copy = text;
        curl().curl_free(text);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    if (scheme != "http" && scheme != "https")
        return failf(ErrorKind::InvalidInput, "unsupported URL scheme \"{}\"", scheme);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, 0);
    auto default_port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return UrlParts {
        .host = port.empty() ? host : fmt::format("{}:{}", host, port),
        .origin = fmt::format("{}://{}:{}", scheme, host, default_port),
    };
}

// The parts of the addresses requested, kept: a provider asks the same few addresses again and
// again, and libcurl's parse of one made and freed a text per part.
class ParsedUrls {
public:
    Result<UrlParts> parse(std::string const& url)
    {
        {
            std::lock_guard lock(m_mutex);
            if (auto kept = m_parts.find(url); kept != m_parts.end())
                return kept->second;
        }
        auto parts = QLM_TRY(read_url(url));
        std::lock_guard lock(m_mutex);
        if (m_parts.size() >= MAX_KEPT)
            m_parts.clear();
        m_parts.insert_or_assign(url, parts);
        return parts;
    }

private:
    // Far more addresses than a node asks in turn; past it they are parsed afresh.
    static constexpr std::size_t MAX_KEPT = 256;

    std::mutex m_mutex;
    std::map<std::string, UrlParts, std::less<>> m_parts;
};

// Never destroyed: detached threads may still start transfers while the process exits.
Result<UrlParts> parse_url(std::string const& url)
{
    static auto* urls = new ParsedUrls();
    return urls->parse(url);
}

} // namespace

std::uint64_t transfer_handles_made()
{
    return g_handles_made.load(std::memory_order_relaxed);
}

std::uint64_t roots_looked_up()
{
    return g_roots_looked_up.load(std::memory_order_relaxed);
}

Result<std::string> url_host(std::string_view url)
{
    // An address may be read before any request has opened the library.
    auto const& lib = *QLM_TRY(load_curl());
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(lib.curl_url(), lib.curl_url_cleanup);
    if (!handle)
        return fail("out of memory parsing a URL");
    std::string const text(url);
    if (auto code = lib.curl_url_set(
            handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return failf(ErrorKind::InvalidInput, "invalid URL: {}", lib.curl_url_strerror(code));
    char* host = nullptr;
    if (lib.curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return fail("the URL names no host", ErrorKind::InvalidInput);
    std::string copy = host;
    lib.curl_free(host);
    if (copy.size() >= 2 && copy.front() == '[' && copy.back() == ']')
        copy = copy.substr(1, copy.size() - 2);
    return copy;
}

namespace {

bool is_token(std::string_view text)
{
    static constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={} \t";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > 32 && c < 127 && SEPARATORS.find(c) == std::string_view::npos;
    });
}

// The header list handed to libcurl. Headers libcurl would add on its own for a body ("Expect:
// 100-continue", a form Content-Type) are switched off unless the caller set them.
Result<curl_slist*> build_header_list(Request const& request, bool has_body)
{
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl().curl_slist_free_all);
    auto append = [&](std::string const& line) -> Result<> {
        curl_slist* grown = curl().curl_slist_append(list.get(), line.c_str());
        if (!grown)
            return fail("out of memory building request headers");
        list.release();
        list.reset(grown);
        return {};
    };
    for (auto const& header : request.headers) {
        if (!is_token(header.name))
            return failf(ErrorKind::InvalidInput, "invalid request header name \"{}\"", header.name);
        if (header.value.find_first_of("\r\n") != std::string::npos
            || header.value.find('\0') != std::string::npos)
            return failf(ErrorKind::InvalidInput, "request header {} holds a line break", header.name);
        // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
        QLM_TRY(append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value));
    }
    if (!request.headers.contains("expect"))
        QLM_TRY(append("Expect:"));
    if (has_body && !request.headers.contains("content-type"))
        QLM_TRY(append("Content-Type:"));
    return list.release();
}

bool is_redirect(int status)
{
    return status >= 300 && status < 400 && status != 304;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty()
        && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool failed_to_connect(Error const& failure)
{
    return std::ranges::find(failure.chain(), std::string_view(CONNECT_FAILED)) != failure.chain().end();
}

bool head_too_long(Error const& failure)
{
    return std::ranges::find(failure.chain(), std::string_view(HEAD_TOO_LONG)) != failure.chain().end();
}

namespace {

ErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorKind::InvalidInput;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return ErrorKind::Other;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    default: return ErrorKind::Network;
    }
}

} // namespace

namespace detail {

struct Transfer {
    enum class State { Running, Finished, Failed };

    Transfer() = default;
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    ~Transfer()
    {
        release_handles();
        curl().curl_slist_free_all(header_list);
    }

    // The handles, with the connection the multi handle holds, go back to the process's cache
    // only after a clean end, otherwise they are closed.
    void release_handles(bool keep_connection = false)
    {
        if (easy && multi && added)
            curl().curl_multi_remove_handle(multi, easy);
        added = false;
        Handles handles {.multi = std::exchange(multi, nullptr), .easy = std::exchange(easy, nullptr)};
        if (keep_connection && handles.multi && handles.easy)
            idle_connections().put(origin, handles);
        else
            IdleConnections::close_all({handles});
    }

    Error error_for(ErrorKind kind, std::string_view detail) const
    {
        if (headers_done)
            return Error::format(kind, "reading the answer from {} failed: {}", host, detail);
        return Error::format(kind, "request to {} failed: {}", host, detail);
    }

    Result<> fail_with(Error failure)
    {
        state = State::Failed;
        error = failure;
        release_handles();
        return fail(std::move(failure));
    }

    void finish(CURLcode code)
    {
        if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR) && refusal) {
            // The failure is kept in the state for the caller; the Result has no one else to go to.
            (void)fail_with(*refusal);
            return;
        }
        if (code != CURLE_OK) {
            auto detail
                = error_text[0] ? std::string(error_text) : std::string(curl().curl_easy_strerror(code));
            auto failure = error_for(kind_of(code), trim(detail));
            if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST
                || code == CURLE_COULDNT_RESOLVE_PROXY)
                failure = Error(CONNECT_FAILED, failure.kind()).context(failure.message());
            // The failure is kept in the transfer; the stream reports it to its reader.
            (void)fail_with(std::move(failure));
            return;
        }
        read_effective_url();
        // A clean end after a body libcurl delivered without a final header block cannot happen
        // over HTTP; treat the headers as complete rather than waiting forever.
        headers_done = true;
        state = State::Finished;
        release_handles(true);
    }

    // Lets a transfer paused for a full buffer go on.
    void resume()
    {
        if (!paused || !easy)
            return;
        paused = false;
        // Resuming hands libcurl's held-back bytes to the write callback right away.
        if (auto code = curl().curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK)
            // The failure is kept in the transfer; the stream reports it to its reader.
            (void)fail_with(error_for(kind_of(code), curl().curl_easy_strerror(code)));
    }

    void read_effective_url()
    {
        char* effective = nullptr;
        if (easy && curl().curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK
            && effective)
            url = effective;
    }

    // Drives the transfer until `ready()` holds or the transfer has ended. Fails only when it
    // has ended in an error and `ready()` does not hold, so bytes that arrived before a failure
    // are still handed out first.
    template <typename Ready>
    Result<> pump(Ready ready)
    {
        last_activity = Clock::now();
        detail::Pumping const pumping(multi);
        while (true) {
            if (ready() || state == State::Finished)
                return {};
            if (state == State::Failed)
                return fail(*error);
            if (stop.stop_requested())
                return fail_with(error_for(ErrorKind::Closed, "the transfer was stopped"));
            if (detail::all_transfers_stopped())
                return fail_with(error_for(ErrorKind::Closed, detail::NODE_STOPPING));

            int running = 0;
            if (auto code = curl().curl_multi_perform(multi, &running); code != CURLM_OK)
                return fail_with(error_for(ErrorKind::Other, curl().curl_multi_strerror(code)));
            int queued = 0;
            while (CURLMsg* message = curl().curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    finish(message->data.result);
                    break;
                }
            }
            if (ready() || state != State::Running)
                continue;

            int wait_ms = stop.stop_possible() ? STOP_SLICE_MS : POLL_SLICE_MS;
            if (idle_timeout) {
                auto left = last_activity + *idle_timeout - Clock::now();
                if (left <= Clock::duration::zero())
                    return fail_with(error_for(ErrorKind::Timeout,
                        fmt::format("no data received for {} ms", idle_timeout->count())));
                auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms));
            }
            if (auto code = curl().curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); code != CURLM_OK)
                return fail_with(error_for(ErrorKind::Other, curl().curl_multi_strerror(code)));
        }
    }

    void on_header_line(std::string_view line)
    {
        line = trim(line);
        if (line.starts_with("HTTP/")) {
            // A new header block: an interim answer, a redirect being followed, or the final one.
            headers = Headers();
            status = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            return;
        }
        if (line.empty()) {
            auto location = headers.get("location");
            bool interim = (status >= 100 && status < 200)
                || (follow_redirects && is_redirect(status) && location && !location->empty());
            if (!interim)
                headers_done = true;
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        headers.add(std::string(name), std::string(value));
    }

    static size_t header_callback(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        self.last_activity = Clock::now();
        // Trailer lines after a chunked body are not answer headers.
        if (!self.headers_done && !self.take_head(size * count))
            return 0;
        if (!self.headers_done)
            self.on_header_line(std::string_view(data, size * count));
        return size * count;
    }

    // Counts a line of the answer's head, every header block of it; past HEAD_LIMIT the transfer
    // ends as one whose head is too long, before libcurl's own bound ends it as a broken one.
    bool take_head(std::size_t size)
    {
        head_bytes += size;
        if (head_bytes <= HEAD_LIMIT)
            return true;
        refusal = Error(HEAD_TOO_LONG, ErrorKind::InvalidInput)
                      .context(error_for(ErrorKind::InvalidInput, HEAD_TOO_LONG).message());
        return false;
    }

    static size_t write_callback(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        size_t length = size * count;
        self.headers_done = true;
        self.last_activity = Clock::now();
        if (self.taker) {
            auto taken = (*self.taker)(std::string_view(data, length));
            if (taken && *taken)
                return length;
            // Anything but the whole length ends the transfer.
            if (!taken)
                self.taker_error = std::move(taken).error();
            self.taker_stopped = true;
            return 0;
        }
        // libcurl hands over at most CURL_MAX_WRITE_SIZE (16 KiB) at a time, so taking a piece
        // whenever the buffer is empty keeps it within the limit.
        if (!self.buffer.empty() && self.buffer.size() + length > Stream::BUFFER_LIMIT) {
            self.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self.buffer.append(data, length);
        self.peak_buffered = std::max(self.peak_buffered, self.buffer.size());
        return length;
    }

    static int prereq_callback(void* user, char* primary_ip, char*, int primary_port, int)
    {
        auto& self = *static_cast<Transfer*>(user);
        auto checked
            = self.check_connection(primary_ip ? primary_ip : "", static_cast<std::uint16_t>(primary_port));
        if (checked)
            return CURL_PREREQFUNC_OK;
        self.refusal = std::move(checked).error();
        return CURL_PREREQFUNC_ABORT;
    }

    std::string method;
    std::string host;
    std::string origin;
    std::function<Result<>(std::string_view, std::uint16_t)> check_connection;
    // What check_connection said when it stopped the transfer, or why the answer's head was refused.
    std::optional<Error> refusal;
    std::size_t head_bytes = 0;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::stop_token stop;
    bool follow_redirects = true;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Whether the easy handle is in the multi handle.
    bool added = false;
    curl_slist* header_list = nullptr;
    std::string request_body;
    char error_text[CURL_ERROR_SIZE] = {};

    int status = 0;
    Headers headers;
    bool headers_done = false;
    std::string url;

    std::string buffer;
    std::size_t peak_buffered = 0;
    bool paused = false;
    // While set, each block goes to it instead of the buffer.
    Stream::BlockTaker const* taker = nullptr;
    bool taker_stopped = false;
    std::optional<Error> taker_error;
    Clock::time_point last_activity;

    State state = State::Running;
    std::optional<Error> error;
};

} // namespace detail

namespace {

using detail::Transfer;

long clamp_ms(std::chrono::milliseconds limit)
{
    // libcurl reads 0 as "no limit".
    return std::max<long>(1, static_cast<long>(limit.count()));
}

Result<> configure(Transfer& transfer, Request const& request)
{
    CURL* easy = transfer.easy;
    auto const& options = request.options;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl().curl_easy_setopt(easy, option, value);
    };

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_ERRORBUFFER, transfer.error_text);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Looking the roots up costs system calls on every request, so a transfer that can never
    // meet TLS (plain http, no proxy, no redirect to follow) goes without them.
    bool const may_meet_tls
        = transfer.origin.starts_with("https:") || !options.proxy.empty() || options.follow_redirects;
    if (code == CURLE_OK && may_meet_tls) {
        g_roots_looked_up.fetch_add(1, std::memory_order_relaxed);
        code = use_system_roots(easy);
    }
    // An empty proxy also keeps libcurl from taking one from http_proxy and friends.
    set(CURLOPT_PROXY, options.proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    if (options.path_as_is)
        set(CURLOPT_PATH_AS_IS, 1L);
    if (options.connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*options.connect_timeout));
    if (options.total_timeout)
        set(CURLOPT_TIMEOUT_MS, clamp_ms(*options.total_timeout));
    if (!options.user_agent.empty())
        set(CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.receive_buffer_bytes)
        set(CURLOPT_BUFFERSIZE, static_cast<long>(*options.receive_buffer_bytes));

    auto const& method = request.method;
    bool has_body
        = !transfer.request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (has_body) {
        // The body stays in the transfer for as long as libcurl may read it.
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body.size()));
        set(CURLOPT_POSTFIELDS, transfer.request_body.data());
        if (method != "POST")
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    transfer.header_list = QLM_TRY(build_header_list(request, has_body));
    set(CURLOPT_HTTPHEADER, transfer.header_list);

    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (transfer.check_connection) {
        set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
        set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    }

    if (code != CURLE_OK)
        return failf(
            kind_of(code), "request to {} failed: {}", transfer.host, curl().curl_easy_strerror(code));
    return {};
}

} // namespace

Stream::Stream(std::unique_ptr<detail::Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}

Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept = default;
Stream::~Stream() = default;

int Stream::status() const
{
    return m_transfer->status;
}

Headers const& Stream::headers() const
{
    return m_transfer->headers;
}

std::string const& Stream::url() const
{
    return m_transfer->url;
}

std::size_t Stream::peak_buffered_bytes() const
{
    return m_transfer->peak_buffered;
}

Result<std::optional<std::string>> Stream::next_chunk()
{
    auto& transfer = *m_transfer;
    QLM_TRY(transfer.pump([&] { return !transfer.buffer.empty(); }));
    if (transfer.buffer.empty())
        return std::optional<std::string>();

    std::string chunk = std::exchange(transfer.buffer, {});
    transfer.resume();
    return std::optional<std::string>(std::move(chunk));
}

Result<bool> Stream::each_block(BlockTaker const& take)
{
    auto& transfer = *m_transfer;
    // What arrived with the headers goes first.
    if (!transfer.buffer.empty()) {
        auto first = std::exchange(transfer.buffer, {});
        if (!QLM_TRY(take(first)))
            return false;
    }
    transfer.taker = &take;
    // Bytes libcurl held back while the buffer was full reach the taker from here on.
    transfer.resume();
    auto pumped = transfer.pump([&] { return transfer.taker_stopped; });
    transfer.taker = nullptr;
    if (transfer.taker_error)
        return fail(std::move(*transfer.taker_error));
    if (transfer.taker_stopped)
        return false;
    QLM_TRY(std::move(pumped));
    return true;
}

Result<std::string> Stream::read_all(std::optional<std::size_t> max_bytes)
{
    auto& transfer = *m_transfer;
    auto too_large = [&] {
        return failf(
            ErrorKind::InvalidInput, "the answer from {} is larger than {} bytes", transfer.host, *max_bytes);
    };
    if (max_bytes && transfer.method != "HEAD") {
        if (auto length = headers().get("content-length")) {
            std::size_t declared = 0;
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (error == std::errc() && end == length->data() + length->size() && declared > *max_bytes)
                return too_large();
        }
    }
    // What arrived with the headers becomes the body's start rather than a copy in it, and each
    // later block goes straight into the body: handing blocks over one at a time, the transfer
    // paused and resumed for each, made a large answer slower than its sender.
    std::string body = std::exchange(transfer.buffer, {});
    if (max_bytes && body.size() > *max_bytes)
        return too_large();
    QLM_TRY(each_block([&](std::string_view block) -> Result<bool> {
        if (max_bytes && body.size() + block.size() > *max_bytes)
            return too_large();
        body += block;
        return true;
    }));
    return body;
}

Result<Stream> open(Request const& request)
{
    QLM_TRY(load_curl());
    if (!is_token(request.method))
        return failf(ErrorKind::InvalidInput, "invalid request method \"{}\"", request.method);
    auto url = QLM_TRY(parse_url(request.url));

    auto transfer = std::make_unique<Transfer>();
    transfer->method = request.method;
    transfer->host = url.host;
    transfer->origin = url.origin;
    transfer->idle_timeout = request.options.idle_timeout;
    transfer->stop = request.options.stop;
    transfer->follow_redirects = request.options.follow_redirects;
    transfer->check_connection = request.options.check_connection;
    transfer->request_body = request.body;

    auto handles = idle_connections().take(url.origin);
    if (!handles.multi)
        return failf(ErrorKind::Other, "request to {} failed: cannot start a transfer", url.host);
    transfer->multi = handles.multi;
    transfer->easy = handles.easy;
    QLM_TRY(configure(*transfer, request));
    if (auto code = curl().curl_multi_add_handle(transfer->multi, transfer->easy); code != CURLM_OK)
        return failf(
            ErrorKind::Other, "request to {} failed: {}", url.host, curl().curl_multi_strerror(code));
    transfer->added = true;

    QLM_TRY(transfer->pump([&] { return transfer->headers_done; }));
    if (transfer->url.empty())
        transfer->read_effective_url();
    return Stream(std::move(transfer));
}

Result<Response> send(Request const& request)
{
    auto stream = QLM_TRY(open(request));
    auto body = QLM_TRY(stream.read_all(request.options.max_body_bytes));
    return Response {
        .status = stream.status(),
        .headers = stream.headers(),
        .body = std::move(body),
        .url = stream.url(),
    };
}

} // namespace qlm::http
