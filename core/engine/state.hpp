#pragma once

#include "core/config/office_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/records/sync_wire.hpp"
#include "core/threads/rwlock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The state that the sync, phone and RO Zezozo subsystems keep in an Engine. Each member has its
// own lock, held only for one short operation. Their owners add the members they need.
namespace qlm::runners {
// The runners' processes, log buffers and start settings; defined by the runners.
struct RunnerTable;
} // namespace qlm::runners

namespace qlm::local {
// What the local provider needs to start and reach its own llama-server; defined by the local
// models.
struct LocalState;
} // namespace qlm::local

namespace qlm::engine {

// What is known of the last exchange with one other computer.
struct RouteState {
    std::optional<std::string> name; // set for the account's computers only
    std::uint64_t waiting_large = 0;
    std::optional<std::string> last_attempt;
    std::optional<std::string> last_ok;
    std::optional<std::string> route;
    std::optional<std::string> last_error;
    records::ApplyReport pulled;
    records::ApplyReport pushed;

    friend bool operator==(RouteState const&, RouteState const&) = default;
};

// Address texts by node id.
using AddressMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct SyncState {
    // This computer's addresses ("self_addresses" in the sync status); copied into the next Engine.
    std::mutex own_addresses_mutex;
    std::vector<std::string> own_addresses;

    std::mutex relay_error_mutex;
    std::optional<std::string> relay_error;

    // The HTTP listener's port, 0 until the node task has bound it; copied into the next Engine.
    std::atomic<std::uint16_t> port {0};

    // Lets only one sequence of sync rounds run at a time; a request meanwhile asks for one more.
    std::mutex round_mutex;
    bool round_running {false};
    std::atomic<bool> rerun_requested {false};

    // Found on the local network, and reported by the computers themselves.
    std::mutex discovered_mutex;
    AddressMap discovered;
    std::mutex reported_mutex;
    AddressMap reported;

    // The last exchange with each computer, by node id.
    std::mutex routes_mutex;
    std::map<std::string, RouteState, std::less<>> routes;

    // What one pull and one push of the exchange with each computer carry, as sync last found the
    // link, by node id; 0 until sync has chosen.
    struct LinkBudgets {
        std::uint64_t pull = 0;
        std::uint64_t push = 0;
    };
    std::mutex budgets_mutex;
    std::map<std::string, LinkBudgets, std::less<>> budgets;
};

// What has been heard on one call since its last turn, and when its newest piece came.
struct HeardText {
    std::string text;
    std::chrono::steady_clock::time_point stamp;
};

// The phone line's memory of one Engine. None of the three mutexes is held with another one or
// across a wait; a call's own lock (fair, served in the order asked) is held across its turn.
struct PhoneState {
    std::mutex log_mutex;
    std::vector<std::string> log;

    std::mutex call_locks_mutex;
    std::map<std::string, std::shared_ptr<RwLock>, std::less<>> call_locks;

    std::mutex heard_mutex;
    std::map<std::string, HeardText, std::less<>> heard;
};

struct OfficeState {
    // The office's own files folder as its last hello announced it, unchanged.
    std::mutex files_root_mutex;
    std::optional<std::string> files_root;
    // Per agent slug, the state its office line last reported.
    std::mutex lines_mutex;
    std::map<std::string, office::OfficeLineStatus> lines;
    // Per chat id, the office commands waiting for the RO Zezozo line to play them with the
    // agent's answer.
    std::mutex commands_mutex;
    std::map<std::string, std::vector<json::Value>> commands;
};

} // namespace qlm::engine
