#pragma once

#include "core/base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/ids.hpp"
#include "core/engine/model_check.hpp"
#include "core/engine/models.hpp"
#include "core/engine/participants.hpp"
#include "core/engine/prompt_parts.hpp"
#include "core/engine/state.hpp"
#include "core/providers/registry.hpp"
#include "core/store/store.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/rwlock.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The node's shared state for one account folder, handed around as a shared handle: every request
// keeps the Engine it started with, every background task the one it was started for.
namespace qlm::engine {

inline constexpr char LOG_TARGET[] = "zk_core::engine";

using SharedRegistry = std::shared_ptr<providers::ProviderRegistry const>;

// The tool calls waiting for the person's answer, by approval id.
struct Approvals {
    std::mutex mutex;
    std::map<std::string, OneshotSender<bool>> pending;
};

class Engine {
public:
    // What an Engine is made of; only create() and with_config() gather them.
    struct Parts {
        qlm::config::DataPaths paths;
        std::shared_ptr<qlm::config::DataPaths const> shared_paths;
        qlm::store::Store store;
        qlm::config::AppConfig config;
        SharedRegistry registry;
        tools::SharedToolContext context;
        std::shared_ptr<SyncState> sync_state;
        std::shared_ptr<qlm::runners::RunnerTable> runners;
        std::shared_ptr<qlm::local::LocalState> local;
    };
    explicit Engine(Parts parts);
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    // Never changed once made.
    qlm::config::DataPaths const paths;
    qlm::store::Store const store;
    // The copy the tool contexts hold.
    std::shared_ptr<qlm::config::DataPaths const> const shared_paths;

    // Readers copy out what they need and let go before any slow call.
    RwProtected<qlm::config::AppConfig> config;
    // Replaced whole on reload, never changed in place.
    RwProtected<SharedRegistry> providers;
    RwProtected<tools::SharedToolContext> context;

    Approvals approvals;
    std::shared_ptr<SyncState> const sync_state;
    std::shared_ptr<PhoneState> const phone_state;
    std::shared_ptr<OfficeState> const office_state;
    // Made by the process's first Engine and shared with every later one.
    std::shared_ptr<qlm::runners::RunnerTable> const runners;
    std::shared_ptr<qlm::local::LocalState> const local;

    std::atomic<bool> retired {false};

private:
    friend Result<> reload_config(Engine& engine);

    // Reloads run one at a time, so that registry, context and configuration in force always come
    // from the same version of the files; in the order they were asked for, so that a reload loop
    // cannot keep a save's reload waiting.
    RwLock m_reload;
};
using SharedEngine = std::shared_ptr<Engine>;

// The Engine of the desktop start: config.toml, secrets.toml, koltrane.db (with this computer's
// node id), the provider registry and the tool context. Any failure is that step's error.
Result<SharedEngine> create(config::DataPaths paths);

// The Engine of another account folder at an account switch. It shares the previous Engine's runner
// table and local model state and takes over its listening port and own addresses.
Result<SharedEngine> with_config(config::DataPaths paths, Engine const& previous);

// Loads config.toml and secrets.toml again and swaps in a new registry, tool context and
// configuration, in that order. When either file does not load, that error is returned and nothing
// changes. Turns that hold the old registry or context finish with them.
Result<> reload_config(Engine& engine);

// Every provider's models in id order; a provider whose listing fails is left out. The registry is
// taken from under its lock and listed without holding it.
std::vector<chat::ModelEntry> list_models(Engine const& engine);

// Sets the retired flag; gives its previous value.
bool retire(Engine& engine);
bool is_retired(Engine const& engine);

// Copies taken under the read lock, which is released before they are returned.
SharedRegistry registry(Engine const& engine);
tools::SharedToolContext tool_context(Engine const& engine);
config::AppConfig config_copy(Engine const& engine);

// The listening port, 0 until the node task has stored the bound one.
std::uint16_t port(Engine const& engine);
void set_port(Engine& engine, std::uint16_t port);

// Pending approvals. add_approval replaces an entry with the same id.
void add_approval(Engine& engine, std::string id, OneshotSender<bool> sender);
// Takes the entry out, so that it is answered at most once.
std::optional<OneshotSender<bool>> take_approval(Engine& engine, std::string_view id);

} // namespace qlm::engine
