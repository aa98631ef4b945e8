#pragma once

#include "core/account/client.hpp"
#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::engine {
class Engine;
}

// The account's computers: registering this one, the node list and its caches, the lookup of one
// computer for an interface call, and the interface calls themselves.
namespace qlm::account {

inline constexpr char UNKNOWN_COMPUTER[] = "your computer";
inline constexpr char NOT_ON_ACCOUNT[] = "That computer is not on your account any more.";
inline constexpr char NOT_AN_INTERFACE_CALL[] = "not an interface call";

inline constexpr std::chrono::seconds NODE_LIST_FRESH_FOR {60};
inline constexpr std::chrono::seconds NODE_LOOKUP_FRESH_FOR {120};

// Another computer of the account as the sync and the model listing see it.
struct NodeEntry {
    std::string node_id;
    std::string name;
    std::vector<std::string> addresses;

    friend bool operator==(NodeEntry const&, NodeEntry const&) = default;
};

// One computer for an interface call, its access key opened.
struct NodeLookup {
    std::string name;
    std::vector<std::string> addresses;
    std::string key;
    std::optional<std::string> preferred_address;
    bool backoff_active = false;
    bool online = true;
};

struct NodeFlags {
    std::string name;
    bool online = false;
};

// "pc-" and the first 10 ASCII letters and digits of the node id, lower-cased.
std::string node_provider_id(std::string_view node_id);

// The service's "nodes" answer; this computer's name and the "pc-" providers' labels follow it.
Result<json::Value> fetch_nodes(engine::Engine const& engine);
// The other computers that hold a sealed key; none when signed out, locked, waiting for approval
// or when the service could not be asked. Kept for 60 s.
std::optional<std::vector<NodeEntry>> list_nodes(engine::Engine const& engine);
// Names and on-line flags by node id, asked at most once per 60 s, also while the service fails.
std::map<std::string, NodeFlags, std::less<>> cached_node_map(engine::Engine const& engine);
std::string node_name(engine::Engine const& engine, std::string_view node_id);
bool node_online(engine::Engine const& engine, std::string_view node_id);
bool is_phone_node(std::string_view node_id);
// Empties the node list and the lookups; names, flags and kinds stay.
void clear_nodes_cache();
// The lookups alone (sign-out), or one computer's.
void clear_node_lookups();
void clear_node_lookup(std::string_view node_id);

Result<NodeLookup> find_node(engine::Engine const& engine, std::string_view node_id);
// Registers this computer; a failure is kept as the account status's link error, and only a
// failure to save a name the service gave is returned.
Result<> register_node(engine::Engine const& engine);
Result<json::Value> rename_device(
    engine::Engine const& engine, std::string_view node_id, std::string_view name);

// The provider that reaches that computer's models through this node's relay, on or off.
Result<json::Value> use_node_models(
    engine::Engine& engine, std::string_view node_id, std::string_view name, bool on);

// Another computer's answer; its body is read as it arrives.
struct NodeReply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The next piece of the body, none at its end.
    std::function<Result<std::optional<std::string>>()> next;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request to the interface of another computer of the account (a path under /api/, not under
// /api/via/, without "." or ".." segments, sent as given), directly at its addresses with its access
// key, else through the account service's tunnel when the account says that computer is connected.
Result<NodeReply> call_node(engine::Engine const& engine, std::string_view node_id, std::string_view method,
    std::string_view path, HeaderPairs const& headers, std::string body);
// The same, given up with ErrorKind::Timeout when the answer's head is not in within `limit`.
Result<NodeReply> call_node_with_timeout(std::chrono::milliseconds limit, engine::Engine const& engine,
    std::string_view node_id, std::string_view method, std::string_view path, HeaderPairs const& headers,
    std::string body);

// The same, waiting up to `idle` for each byte of the answer instead of 60 s: a caller whose
// answer comes only when long work is done.
Result<NodeReply> call_node_with_idle_limit(std::chrono::milliseconds idle, engine::Engine const& engine,
    std::string_view node_id, std::string_view method, std::string_view path, HeaderPairs const& headers,
    std::string body);

// The route notes: how each computer was reached last.
void record_route(std::string_view node_id, std::string_view name, std::string_view note);
std::optional<std::string> last_route_note(std::string_view node_id);

// The answer headers passed back to a caller: content-type, content-disposition, cache-control,
// with values of visible ASCII and tabs.
bool keep_relayed_header(std::string_view name);
std::optional<std::pair<std::string, std::string>> tunnel_header(
    std::string_view name, std::string_view value);
HeaderPairs forwardable_headers(http::Headers const& headers);
// The same of a tunnelled answer's JSON object of headers, in name order; values that are not
// text are left out.
HeaderPairs json_forwardable_headers(json::Value const& headers);

inline constexpr char TUNNEL_STOPPED_ANSWERING[]
    = "The other computer stopped answering for about three minutes, so the reply was ended. Try again; if "
      "it happens again, open the chat on that computer.";
inline constexpr char TUNNEL_REPLY_DAMAGED[]
    = "The other computer's reply arrived damaged, so it was ended. Try again.";

// What a tunnelled answer holds that its reader has not taken yet.
struct TunnelParts {
    std::deque<std::string> queue;
    // The largest part number received, -1 before any.
    std::int64_t after = -1;
    bool done = false;
    // A part whose body was not base64 arrived; the reply ends with an error after the queue.
    bool damaged = false;
};

// The body of a tunnelled answer: the queued parts, then one "tunnel_more" long poll each time
// the reader asks and nothing is queued; nine empty answers in a row end it.
std::function<Result<std::optional<std::string>>()> tunnel_reply_stream(
    OpTarget target, std::string tunnel_id, TunnelParts parts);

} // namespace qlm::account
