#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/json/json_value.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The models that the account's other computers lend this one: every other computer is asked for
// its own list (GET /api/models?own=1), what this computer reaches by itself is dropped, and each
// remaining entry's key says which computer holds it ("@{node id}/{key}").
namespace qlm::models {

inline constexpr char LOG_TARGET[] = "zk_server::api";

inline constexpr std::chrono::seconds NODE_ANSWER_LIMIT {8};
inline constexpr std::chrono::seconds OWN_LIST_LIMIT {5};
inline constexpr std::chrono::seconds LIST_FRESH_FOR {60};
// A list made while some computer could not be asked is stamped this much earlier, so that it is
// fresh for 15 seconds only.
inline constexpr std::chrono::seconds UNREACHED_HEAD_START {45};

inline constexpr char OWN_MODELS_PATH[] = "/api/models?own=1";

// Another computer of the account.
struct OtherComputer {
    std::string node_id;
    std::string name;
    bool phone = false;
};

// Another computer's answer, read whole.
struct NodeReply {
    std::uint16_t status = 0;
    std::string body;
};

// How the account's other computers are reached.
struct Computers {
    // None when this computer is not signed in or does not hold the account's keys.
    std::function<std::optional<std::vector<OtherComputer>>()> list;
    // One GET on that computer, its answer read whole; an error of kind Timeout once `limit` passed.
    std::function<Result<NodeReply>(
        OtherComputer const&, std::string_view path, std::chrono::milliseconds limit)>
        call;
};

// What a model list is compared by: per entry, its "key" text, "|" and its "label" text (a member
// that is missing or not a text counts as empty), in entry order.
std::vector<std::string> model_list_signature(std::vector<json::Value> const& entries);

// A computer whose models could not be had, and why.
struct Unreached {
    std::string name;
    std::string reason;

    friend bool operator==(Unreached const&, Unreached const&) = default;
};
using UnreachedMap = std::map<std::string, Unreached>; // by node id

// The list of the last listing and the computers it could not ask. One per process, shared by
// every Engine; each part under its own mutex, held only to copy or replace it.
class NodeModels {
public:
    using Clock = std::chrono::steady_clock;

    // The stored list when it is fresh: younger than 60 s, or stamped ahead of the clock.
    std::optional<std::vector<json::Value>> fresh_list(Clock::time_point now = Clock::now()) const;
    // The stored list, fresh or not.
    std::optional<std::vector<json::Value>> stored_list() const;
    void clear_list();
    UnreachedMap unreached() const;

    // Replaces both records; true when the outcome differs from the stored one (no list stored, other
    // entries by key and label, or other unreached computers; their reasons are not compared).
    bool replace(std::vector<json::Value> list, UnreachedMap unreached, Clock::time_point now = Clock::now());

    // The refresh-running flag; begin_refresh is true when this call set it.
    bool begin_refresh();
    void end_refresh();

private:
    mutable std::mutex m_list_mutex;
    std::optional<std::pair<Clock::time_point, std::vector<json::Value>>> m_list;
    mutable std::mutex m_unreached_mutex;
    UnreachedMap m_unreached;
    std::atomic<bool> m_refreshing {false};
};

NodeModels& process_node_models();

// The list that one computer's call gives, or the sentence that says why there is none.
std::expected<json::Array, std::string> read_node_reply(
    std::string_view name, Result<NodeReply> const& reply);

// The entries of one computer's list that this computer should offer, renamed: key "@{node}/{key}",
// with node and node_name. Dropped: entries without a text key, the starter's, those that the other
// computer reaches through its own "pc-" providers, and cloud models this computer lists itself.
void add_node_entries(std::vector<json::Value>& out, OtherComputer const& computer, json::Array const& list,
    std::set<std::string, std::less<>> const& own_cloud_models);

// The model names of the cloud entries of this computer's own list.
std::set<std::string, std::less<>> cloud_model_names(std::vector<chat::ModelEntry> const& own);

// Asks every other computer (not phones) at once, each within 8 s, replaces the stored records and
// bumps the change counter when the outcome changed. `own` lists this computer's models (5 s at
// most). When `computers.list` gives none, answers [] and leaves the stored records alone.
std::vector<json::Value> list_node_models(NodeModels& records, Computers const& computers,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes);

// The stored list when it is fresh, else a new listing.
std::vector<json::Value> models_of_all_nodes(NodeModels& records, Computers const& computers,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes);

} // namespace qlm::models
