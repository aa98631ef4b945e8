#pragma once

#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/store/store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the built-in tools read of the settings and secrets: their part of the tool context,
// copied once per build (tools::build_context).
namespace qlm::builtins {

// How long a child process of a built-in tool may run before the call gives up on it.
inline constexpr std::chrono::seconds PROCESS_TIMEOUT {120};

// The built-in tools' part of the context.
struct BuiltinContext {
    // The `roots` of the [tools] section, in order, a leading "~/" expanded: the shared folders.
    std::vector<std::filesystem::path> roots;
    std::filesystem::path account_dir;
    std::filesystem::path data_root;
    // The limit on every child process a built-in tool starts; no setting changes it.
    std::chrono::seconds process_timeout {PROCESS_TIMEOUT};
    // The node's listening port as its Engine keeps it, 0 until bound; none outside a node. The
    // web tools never open the node's own address.
    std::shared_ptr<std::atomic<std::uint16_t> const> node_port;
    std::shared_ptr<config::DataPaths const> paths;
    // The Engine's store, through which a tool that saves into a chat's files holds the chat; none
    // outside an Engine, where such a tool saves nothing.
    std::optional<store::Store> store;
    std::map<std::string, config::EmailAccount> email;
    std::map<std::string, config::CalendarAccount> calendars;
    config::Secrets secrets;
};

} // namespace qlm::builtins
