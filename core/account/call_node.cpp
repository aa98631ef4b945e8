/*
 * Calls another computer of the account over HTTP, first at its own addresses and then, when none
 * of them takes the call, through the web host's tunnel. find_node supplies the name, addresses
 * and opened key, from a short-lived cache or the account's node list; call_node_until tries the
 * routes in order and remembers the address that worked. Either route returns a NodeReply whose
 * `next` pulls the body piece by piece, from the HTTP stream or by repeated tunnel_more requests.
 * The cache and the route notes are shared by the whole process, each behind its own mutex, and
 * neither is locked during a network request.
 */
#include "core/account/account.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace qlm::account {

namespace {

using Clock = std::chrono::steady_clock;

// Holds for one address, so three dead ones can cost about 4.5 seconds before the web host is
// tried.
constexpr auto CONNECT_LIMIT = std::chrono::milliseconds(1500);
constexpr auto READ_LIMIT = std::chrono::seconds(60);

// What the account said of one computer, with its key already opened. The preferred address is the
// one that last answered directly; it is learnt here and not part of the account's answer.
struct CachedLookup {
    std::string name;
    std::vector<std::string> addresses;
    std::string key;
    std::optional<std::string> preferred_address;
    Clock::time_point fetched_at;
    std::optional<Clock::time_point> backoff_until;
    bool online = true;
};

struct NodeCache {
    std::mutex mutex;
    std::map<std::string, CachedLookup, std::less<>> entries;
};

// Made on first use and never destroyed, so a thread that is still calling while the process exits
// finds the mutex alive.
NodeCache& node_cache()
{
    static auto& cache = *new NodeCache;
    return cache;
}

struct RouteNotes {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> notes;
};

RouteNotes& route_notes()
{
    static auto& notes = *new RouteNotes;
    return notes;
}

// A copy that can be used once the lock is released. For an entry inside the cache the caller must
// hold the mutex.
NodeLookup lookup_of(CachedLookup const& entry)
{
    auto const now = monotonic_now();
    return NodeLookup {entry.name, entry.addresses, entry.key, entry.preferred_address,
        entry.backoff_until && now < *entry.backoff_until, entry.online};
}

std::string not_linked_text(std::string_view name)
{
    return fmt::format(
        "{0} is not linked to your account yet. On {0}, open Quillmere and enter your password "
        "when it asks (or Settings › Your devices, 'Link this computer to your account').",
        name);
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty method or one with a blank or line break in it, such as "PO ST", becomes GET, so it
// cannot spill into the rest of the request line.
std::string direct_method(std::string_view method)
{
    bool const valid = !method.empty() && std::ranges::all_of(method, is_token_char);
    return valid ? std::string(method) : std::string("GET");
}

bool is_connect_failure(Error const& error)
{
    return error.is(ErrorKind::Timeout) || error.is(ErrorKind::Network);
}

NodeReply reply_of(std::shared_ptr<http::Stream> stream)
{
    NodeReply reply;
    // Status and headers are read before the stream moves into `next`, which then keeps the stream
    // alive for as long as the reply holds it.
    reply.status = static_cast<std::uint16_t>(stream->status());
    reply.headers = forwardable_headers(stream->headers());
    reply.next = [stream = std::move(stream)]() { return stream->next_chunk(); };
    return reply;
}

// The decoded parts of a batch of chunks, in order; a body that is text but not base64 ends the
// reply, since a reply with a hole in it would look whole.
void take_chunks(json::Value const* chunks, TunnelParts& parts)
{
    if (!chunks || !chunks->is_array())
        return;
    for (auto const& chunk : chunks->array()) {
        if (parts.done)
            return;
        std::int64_t seq = 0;
        // A chunk without a number counts as 0, and the highest one seen is kept, so chunks 3, 5
        // and 4 leave `after` at 5.
        if (auto const* value = chunk.find("seq"); value && value->is_number())
            seq = value->as_i64().value_or(0);
        parts.after = std::max(parts.after, seq);
        std::string bytes;
        if (auto const* body = chunk.find("body"); body && body->is_string()) {
            auto decoded = encoding::base64_decode(body->string());
            if (!decoded) {
                // Pieces decoded before this one stay queued and are still handed out;
                // tunnel_reply_stream reports the damage after them.
                parts.done = true;
                parts.damaged = true;
                return;
            }
            bytes.assign(decoded->begin(), decoded->end());
        }
        // A chunk without a body queues an empty piece, which is not the end of the reply.
        parts.queue.push_back(std::move(bytes));
        if (auto const* done = chunk.find("done"); done && done->is_bool() && done->bool_value())
            parts.done = true;
    }
}

bool has_chunks(json::Value const& answer)
{
    auto const* chunks = answer.find("chunks");
    return chunks && chunks->is_array() && !chunks->array().empty();
}

json::Value tunnel_more_body(std::string const& tunnel_id, std::int64_t after)
{
    return json::Object {{"after", after}, {"id", tunnel_id}};
}

// The long-poll client, held within the caller's limit when there is one.
Result<http::Options> tunnel_client(std::optional<Clock::time_point> deadline)
{
    auto options = long_poll_client();
    if (!deadline)
        return options;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0)
        return fail("timed out", ErrorKind::Timeout);
    options.total_timeout = std::min<std::chrono::milliseconds>(LONG_POLL_LIMIT, left);
    return options;
}

// Each request gets the time left when it starts. An answer that comes is returned even if the
// deadline passes meanwhile; the deadline only turns a failure into a time-out.
Result<json::Value> tunnel_op(std::optional<Clock::time_point> deadline, OpTarget const& target,
    std::string_view op, json::Value const& body)
{
    auto const client = QLM_TRY(tunnel_client(deadline));
    auto const started = Clock::now();
    auto answer = request(client, target, op, body, true);
    // A request cut by the caller's limit is the caller's time-out, also when libcurl's clock ran
    // out a moment before ours reaches the deadline.
    bool const cut_by_limit = deadline && client.total_timeout && *client.total_timeout < LONG_POLL_LIMIT
        && Clock::now() - started >= *client.total_timeout;
    if (!answer && deadline && (Clock::now() >= *deadline || cut_by_limit))
        return fail("timed out", ErrorKind::Timeout);
    return answer;
}

Result<NodeReply> call_through_tunnel(std::optional<Clock::time_point> deadline, engine::Engine const& engine,
    NodeLookup const& lookup, std::string_view node_id, std::string_view method, std::string_view path,
    HeaderPairs const& headers, std::string const& body)
{
    record_route(node_id, lookup.name, "reached through the web host (not directly on the network)");
    json::Object sent_headers;
    // A name that comes twice keeps its last value. The key goes in after the loop so that it
    // replaces an "authorization" the caller sent.
    for (auto const& [name, value] : headers)
        sent_headers.insert_or_assign(name, value);
    // The other computer's access layer asks a tunnelled call for a key like any other caller's.
    sent_headers.insert_or_assign("authorization", "Bearer " + lookup.key);
    json::Value const record
        = json::Object {{"body", encoding::base64_encode(body)}, {"headers", std::move(sent_headers)},
            {"method", std::string(method)}, {"node_id", std::string(node_id)}, {"path", std::string(path)}};
    auto const target = target_of(engine);
    auto answer = QLM_TRY(tunnel_op(deadline, target, "tunnel_request", record));
    std::string tunnel_id;
    if (auto const* id = answer.find("id"); id && id->is_string())
        tunnel_id = std::string(id->string());
    if (!has_chunks(answer)) {
        // No chunk has been taken, so the count starts at -1, one below the number 0. This second
        // wait is the last: with nothing after it, the computer counts as not reached.
        answer = QLM_TRY(tunnel_op(deadline, target, "tunnel_more", tunnel_more_body(tunnel_id, -1)));
        if (!has_chunks(answer)) {
            auto const message = fmt::format(
                "{} did not answer, directly or through the web host, within about 45 seconds. It shows as "
                "connected, so it may be busy loading a model; try again in a moment.",
                lookup.name);
            record_route(node_id, lookup.name, "not reached: " + message);
            return fail(message, ErrorKind::Network);
        }
    }
    auto const& first = *answer.find("chunks")->array().begin();
    NodeReply reply;
    reply.status = 200;
    if (auto const* status = first.find("status"); status && status->is_number()) {
        if (auto const number = status->as_i64(); number && *number >= 0)
            reply.status = static_cast<std::uint16_t>(*number & 0xffff);
        else if (auto const big = status->as_u64())
            reply.status = static_cast<std::uint16_t>(*big & 0xffff);
    }
    if (auto const* sent = first.find("headers"); sent && sent->is_object())
        reply.headers = json_forwardable_headers(*sent);
    TunnelParts parts;
    // Pieces that came with the answer are queued before the reader is made, so it asks the host
    // for more only once they are used up.
    take_chunks(answer.find("chunks"), parts);
    reply.next = tunnel_reply_stream(target, std::move(tunnel_id), std::move(parts));
    return reply;
}

// Tries the addresses in turn, then the web host if a fresh lookup shows the computer online.
// `deadline`, when given, covers the whole sequence; `idle` applies to the direct connections
// alone.
Result<NodeReply> call_node_until(std::optional<Clock::time_point> deadline, std::chrono::milliseconds idle,
    engine::Engine const& engine, std::string_view node_id, std::string_view method, std::string_view path,
    HeaderPairs const& headers, std::string body)
{
    // A dot segment would let the path that is checked here name another one once folded.
    if (util::has_dot_segment(path) || !path.starts_with("/api/") || path.starts_with("/api/via/"))
        return fail(NOT_AN_INTERFACE_CALL, ErrorKind::InvalidInput);
    auto const lookup = QLM_TRY(find_node(engine, node_id));
    auto addresses = lookup.addresses;
    if (lookup.preferred_address) {
        // Addresses a, b, c with c preferred become c, a, b. Erasing first keeps c from being
        // tried twice, and it is tried even if the account no longer lists it.
        std::erase(addresses, *lookup.preferred_address);
        addresses.insert(addresses.begin(), *lookup.preferred_address);
    }
    std::optional<std::string> refused;
    for (auto const& address : addresses) {
        // Redirects stay off so that one cannot take the key to another host; a 3xx answer is
        // passed back as it is. path_as_is keeps the path as it was checked above.
        http::Options options {.connect_timeout = CONNECT_LIMIT,
            .idle_timeout = idle,
            .follow_redirects = false,
            .path_as_is = true};
        bool limited_by_deadline = false;
        if (deadline) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return fail("timed out", ErrorKind::Timeout);
            options.connect_timeout = std::min(CONNECT_LIMIT, left);
            options.idle_timeout = std::min<std::chrono::milliseconds>(idle, left);
            limited_by_deadline = left < idle;
        }
        // The body is copied, not moved, because the next address or the web host may need it
        // again.
        http::Request request {.method = direct_method(method),
            .url = fmt::format("http://{}{}", address, path),
            .headers = {{"authorization", "Bearer " + lookup.key}},
            .body = body,
            .options = options};
        for (auto const& [name, value] : headers)
            request.headers.add(name, value);
        auto opened = http::open(request);
        // 401 and 403 mean the key was refused. Other statuses, 404 and 500 among them, are the
        // computer's own answer and end the search.
        if (opened && opened->status() != 401 && opened->status() != 403) {
            {
                auto& cache = node_cache();
                std::lock_guard lock(cache.mutex);
                // The entry may have been cleared by another thread since find_node; the address
                // is then not remembered. The lock is let go before record_route takes the other
                // mutex.
                if (auto entry = cache.entries.find(node_id); entry != cache.entries.end())
                    entry->second.preferred_address = address;
            }
            record_route(node_id, lookup.name, "reached directly on the network at " + address);
            return reply_of(std::make_shared<http::Stream>(std::move(*opened)));
        }
        // A wait cut by the caller's limit is the caller's time-out, even a moment before the limit.
        if (deadline
            && (Clock::now() >= *deadline
                || (limited_by_deadline && !opened && opened.error().is(ErrorKind::Timeout))))
            return fail("timed out", ErrorKind::Timeout);
        if (opened) {
            refused = address;
            log::warn(LOG_TARGET, "{} at {} refused this device's key ({}); trying the web host", lookup.name,
                address, opened->status());
        } else if (is_connect_failure(opened.error())) {
            log::debug(LOG_TARGET, "{} not reachable directly at {}: {}", lookup.name, address,
                opened.error().message());
        } else {
            log::debug(LOG_TARGET, "{} at {}: {}; trying the web host", lookup.name, address,
                opened.error().message());
        }
    }
    // Dropping the entry makes find_node ask the account again, because the cached online state
    // may be out of date. It also forgets the preferred address.
    clear_node_lookup(node_id);
    // Kept as a Result: a lookup that fails here counts as not online and ends in the message
    // below.
    auto again = find_node(engine, node_id);
    if (deadline && Clock::now() >= *deadline)
        return fail("timed out", ErrorKind::Timeout);
    if (again && again->online)
        return call_through_tunnel(deadline, engine, lookup, node_id, method, path, headers, body);
    std::string message;
    if (refused) {
        message = fmt::format(
            "{} refused this device's key and is not connected to the account right now, so the "
            "web host cannot carry the request either.",
            lookup.name);
    } else {
        message
            = fmt::format("{} is not connected to the account right now (it has not checked in for over 45 "
                          "seconds). It may be off, asleep or offline.",
                lookup.name);
    }
    // An entry just fetched would say offline, and without this the next call would believe it for
    // as long as it counts as fresh.
    clear_node_lookup(node_id);
    record_route(node_id, lookup.name, "not reached: " + message);
    return fail(message, ErrorKind::Network);
}

} // namespace

void clear_node_lookups()
{
    auto& cache = node_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

void clear_node_lookup(std::string_view node_id)
{
    auto& cache = node_cache();
    std::lock_guard lock(cache.mutex);
    if (auto entry = cache.entries.find(node_id); entry != cache.entries.end())
        cache.entries.erase(entry);
}

// Answers from the cache while the entry is fresh, else from the account's node list. The lock is
// not held during the fetch, so two threads may both fetch, and the entry stored last stays.
Result<NodeLookup> find_node(engine::Engine const& engine, std::string_view node_id)
{
    {
        auto& cache = node_cache();
        std::lock_guard lock(cache.mutex);
        if (auto entry = cache.entries.find(node_id); entry != cache.entries.end()) {
            auto const now = monotonic_now();
            if (now < entry->second.fetched_at || now - entry->second.fetched_at < NODE_LOOKUP_FRESH_FOR)
                return lookup_of(entry->second);
        }
    }
    auto const wrap = QLM_TRY(wrap_key(engine));
    auto const answer = QLM_TRY(fetch_nodes(engine));
    auto const* nodes = answer.is_object() ? answer.find("nodes") : nullptr;
    json::Value const* found = nullptr;
    if (nodes && nodes->is_array()) {
        for (auto const& entry : nodes->array()) {
            auto const* id = entry.is_object() ? entry.find("node_id") : nullptr;
            if (id && id->is_string() && id->string() == node_id) {
                found = &entry;
                break;
            }
        }
    }
    if (!found)
        return fail(NOT_ON_ACCOUNT, ErrorKind::NotFound);
    auto const* name_value = found->find("name");
    std::string const name = name_value && name_value->is_string() ? std::string(name_value->string())
                                                                   : std::string("That computer");
    auto const* sealed = found->find("wrapped_key");
    if (!sealed || !sealed->is_string() || sealed->string().empty())
        return fail(not_linked_text(name), ErrorKind::NotFound);
    auto opened = open_sealed(wrap, sealed->string());
    if (!opened)
        return fail(locked_error());
    // The key goes into an HTTP header and, through the tunnel, into JSON text, so it must be
    // valid UTF-8.
    std::string key(opened->begin(), opened->end());
    if (!text::is_valid_utf8(key))
        return fail("the opened key is not UTF-8 text", ErrorKind::InvalidInput);
    std::vector<std::string> addresses;
    if (auto const* list = found->find("addresses"); list && list->is_array())
        addresses = util::json_string_list(std::span(list->array().begin(), list->array().end()));
    auto const* online = found->find("online");
    // Without a boolean `online` the computer counts as online, so the web host is still tried.
    CachedLookup entry {name, std::move(addresses), std::move(key), std::nullopt, monotonic_now(),
        std::nullopt, online && online->is_bool() ? online->bool_value() : true};
    auto& cache = node_cache();
    std::lock_guard lock(cache.mutex);
    // An expired entry is still in the map, and what was learnt about the computer moves to the
    // new one; looked up only now, it includes changes made during the fetch.
    if (auto old = cache.entries.find(node_id); old != cache.entries.end()) {
        entry.preferred_address = old->second.preferred_address;
        entry.backoff_until = old->second.backoff_until;
    }
    auto lookup = lookup_of(entry);
    cache.entries.insert_or_assign(std::string(node_id), std::move(entry));
    return lookup;
}

Result<NodeReply> call_node(engine::Engine const& engine, std::string_view node_id, std::string_view method,
    std::string_view path, HeaderPairs const& headers, std::string body)
{
    return call_node_until(std::nullopt, READ_LIMIT, engine, node_id, method, path, headers, std::move(body));
}

Result<NodeReply> call_node_with_idle_limit(std::chrono::milliseconds idle, engine::Engine const& engine,
    std::string_view node_id, std::string_view method, std::string_view path, HeaderPairs const& headers,
    std::string body)
{
    return call_node_until(std::nullopt, idle, engine, node_id, method, path, headers, std::move(body));
}

// The limit becomes a fixed point in time here, so with 10 seconds the addresses and the tunnel's
// first answer share those 10 and do not get 10 apiece.
Result<NodeReply> call_node_with_timeout(std::chrono::milliseconds limit, engine::Engine const& engine,
    std::string_view node_id, std::string_view method, std::string_view path, HeaderPairs const& headers,
    std::string body)
{
    return call_node_until(
        Clock::now() + limit, READ_LIMIT, engine, node_id, method, path, headers, std::move(body));
}

void record_route(std::string_view node_id, std::string_view name, std::string_view note)
{
    auto& notes = route_notes();
    std::lock_guard lock(notes.mutex);
    auto found = notes.notes.find(node_id);
    // Repeated calls over the same route log nothing; a change of address or a failure does.
    if (found != notes.notes.end() && found->second == note)
        return;
    log::info(LOG_TARGET, "{}: {}", name, note);
    notes.notes.insert_or_assign(std::string(node_id), std::string(note));
}

std::optional<std::string> last_route_note(std::string_view node_id)
{
    auto& notes = route_notes();
    std::lock_guard lock(notes.mutex);
    auto found = notes.notes.find(node_id);
    if (found == notes.notes.end())
        return std::nullopt;
    return found->second;
}

// Compared in lower case. Headers not named here, content-length or set-cookie for instance, are
// dropped from a relayed reply.
bool keep_relayed_header(std::string_view name)
{
    auto const lower = text::to_lower(name);
    return lower == "content-type" || lower == "content-disposition" || lower == "cache-control";
}

std::optional<std::pair<std::string, std::string>> tunnel_header(
    std::string_view name, std::string_view value)
{
    // Printable ASCII and tabs pass. One other byte drops the whole header, so a
    // content-disposition with an "é" in the file name (bytes C3 A9 in UTF-8) does not go on.
    for (char const c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7e) && c != '\t')
            return std::nullopt;
    }
    return std::pair {std::string(name), std::string(value)};
}

HeaderPairs forwardable_headers(http::Headers const& headers)
{
    HeaderPairs out;
    for (auto const& header : headers) {
        if (!keep_relayed_header(header.name))
            continue;
        if (auto pair = tunnel_header(header.name, header.value))
            out.push_back(std::move(*pair));
    }
    return out;
}

HeaderPairs json_forwardable_headers(json::Value const& headers)
{
    HeaderPairs out;
    if (!headers.is_object())
        return out;
    for (auto const& [name, value] : headers.object()) {
        if (keep_relayed_header(name) && value.is_string())
            out.emplace_back(std::string(name), std::string(value.string()));
    }
    return out;
}

std::function<Result<std::optional<std::string>>()> tunnel_reply_stream(
    OpTarget target, std::string tunnel_id, TunnelParts parts)
{
    // Copies of the returned function share this one State, and with it the place in the reply.
    // There is no lock, so one thread at a time may call.
    struct State {
        OpTarget target;
        std::string id;
        TunnelParts parts;
        unsigned empty_answers = 0;
        bool ended = false;
    };
    auto state = std::make_shared<State>(State {std::move(target), std::move(tunnel_id), std::move(parts)});
    // Hands out a piece per call and an empty optional at the end; an error is given once, after
    // which calls report the end.
    return [state]() -> Result<std::optional<std::string>> {
        auto& queued = state->parts;
        while (true) {
            if (!queued.queue.empty()) {
                auto chunk = std::move(queued.queue.front());
                queued.queue.pop_front();
                return std::optional<std::string>(std::move(chunk));
            }
            if (state->ended)
                return std::optional<std::string>();
            // Comes before the `done` test because take_chunks sets both: tested later, a broken
            // reply would end as if whole.
            if (queued.damaged) {
                state->ended = true;
                return fail(TUNNEL_REPLY_DAMAGED, ErrorKind::Network);
            }
            if (queued.done)
                return std::optional<std::string>();
            // Nine answers in a row without chunks end the reply; one with chunks sets the count
            // back to 0.
            if (state->empty_answers > 8) {
                queued.done = true;
                state->ended = true;
                return fail(TUNNEL_STOPPED_ANSWERING, ErrorKind::Timeout);
            }
            auto answer = request(long_poll_client(), state->target, "tunnel_more",
                tunnel_more_body(state->id, queued.after), true);
            if (!answer) {
                queued.done = true;
                state->ended = true;
                return std::unexpected(answer.error());
            }
            if (!has_chunks(*answer)) {
                ++state->empty_answers;
                continue;
            }
            state->empty_answers = 0;
            take_chunks(answer->find("chunks"), queued);
        }
    };
}

} // namespace qlm::account
