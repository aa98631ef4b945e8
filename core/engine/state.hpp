#pragma once

#include "core/config/office_settings.hpp"
#include "core/json/json_value.hpp"

#include <atomic>
#include <cstdint>
#include <map>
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

struct SyncState {
    // This computer's addresses ("self_addresses" in the sync status); copied into the next Engine.
    std::mutex own_addresses_mutex;
    std::vector<std::string> own_addresses;

    std::mutex relay_error_mutex;
    std::optional<std::string> relay_error;

    // The HTTP listener's port, 0 until the node task has bound it; copied into the next Engine.
    std::atomic<std::uint16_t> port {0};

    // Lets only one sync round run at a time.
    std::mutex round_mutex;
    bool round_running {false};
    // FIXME: the three maps that the sync rounds fill and the status answer reads come with sync.
};

struct PhoneState {
    // FIXME: the phone line's list and two maps come with the phone line.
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
