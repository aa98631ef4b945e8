#include "core/engine/engine.hpp"

#include "core/local/local_state.hpp"
#include "core/local/provider.hpp"
#include "core/log/log.hpp"
#include "core/media/media.hpp"
#include "core/runners/runners.hpp"

#include <utility>

namespace qlm::engine {

namespace {

// The settings files of an account folder, loaded together.
struct Settings {
    config::AppConfig config;
    config::Secrets secrets;
};

Result<Settings> load_settings(config::DataPaths const& paths)
{
    auto config = QLM_TRY(config::load_app_config(paths));
    auto secrets = QLM_TRY(config::load_secrets(paths.account_dir));
    return Settings {.config = std::move(config), .secrets = std::move(secrets)};
}

// At the program's start a file that does not load is for the person to mend by hand, so its error
// names the file. Elsewhere the reason alone is the answer.
Result<Settings> load_settings_naming_the_file(config::DataPaths const& paths)
{
    auto config = config::load_app_config(paths);
    if (!config)
        return fail(std::move(config).error().context(config::config_path(paths).string()));
    auto secrets = config::load_secrets(paths.account_dir);
    if (!secrets)
        return fail(std::move(secrets).error().context(config::secrets_path(paths.account_dir).string()));
    return Settings {.config = *std::move(config), .secrets = *std::move(secrets)};
}

// Every build holds exactly one "local": the node's own provider over the shared state, in place
// of any configured provider of that id.
providers::ProviderRegistry build_registry(
    Settings const& settings, std::shared_ptr<local::LocalState> const& local)
{
    return providers::build_registry(settings.config, settings.secrets,
        [local](http::SharedHttp const& http) { return local::local_provider(local, http); });
}

// The listening port inside the sync state, shared for as long as any tool context holds it.
std::shared_ptr<std::atomic<std::uint16_t> const> port_handle(std::shared_ptr<SyncState> const& state)
{
    return {state, &state->port};
}

// The steps that create() and with_config() share: store, registry and context.
Result<std::shared_ptr<Engine>> assemble(config::DataPaths paths, Settings settings,
    std::shared_ptr<SyncState> sync_state, std::shared_ptr<runners::RunnerTable> runners,
    std::shared_ptr<local::LocalState> local)
{
    // The process's first Engine makes the local model state; every later one takes it over.
    if (!local)
        local = local::new_local_provider(
            paths, runners, local::download_base_of(settings.config.account.service_url));
    auto store = QLM_TRY(store::open(config::database_path(paths), settings.config.node.id));
    auto shared_paths = std::make_shared<config::DataPaths const>(paths);
    auto registry = std::make_shared<providers::ProviderRegistry const>(build_registry(settings, local));
    auto context = std::make_shared<tools::ToolContext const>(tools::build_context(
        settings.config, settings.secrets, shared_paths, paths, port_handle(sync_state), store));
    return std::make_shared<Engine>(Engine::Parts {
        .paths = std::move(paths),
        .shared_paths = std::move(shared_paths),
        .store = std::move(store),
        .config = std::move(settings.config),
        .registry = std::move(registry),
        .context = std::move(context),
        .sync_state = std::move(sync_state),
        .runners = std::move(runners),
        .local = std::move(local),
    });
}

} // namespace

Engine::Engine(Parts parts)
    : paths(std::move(parts.paths))
    , store(std::move(parts.store))
    , shared_paths(std::move(parts.shared_paths))
    , config(std::move(parts.config))
    , providers(std::move(parts.registry))
    , context(std::move(parts.context))
    , sync_state(std::move(parts.sync_state))
    , phone_state(std::make_shared<PhoneState>())
    , office_state(std::make_shared<OfficeState>())
    , runners(std::move(parts.runners))
    , local(std::move(parts.local))
{
}

Result<SharedEngine> create(config::DataPaths paths)
{
    // The first Engine of every process, desktop or headless: both make media. The scripts that
    // training and media run are written by the node once it answers.
    media::write_default_workflows(paths);
    auto settings = QLM_TRY(load_settings_naming_the_file(paths));
    return assemble(std::move(paths), std::move(settings), std::make_shared<SyncState>(),
        std::make_shared<runners::RunnerTable>(), nullptr);
}

Result<SharedEngine> with_config(config::DataPaths paths, Engine const& previous)
{
    auto sync_state = std::make_shared<SyncState>();
    sync_state->port.store(previous.sync_state->port.load());
    {
        std::lock_guard lock(previous.sync_state->own_addresses_mutex);
        sync_state->own_addresses = previous.sync_state->own_addresses;
    }
    auto settings = QLM_TRY(load_settings(paths));
    return assemble(
        std::move(paths), std::move(settings), std::move(sync_state), previous.runners, previous.local);
}

Result<> reload_config(Engine& engine)
{
    std::unique_lock serial(engine.m_reload);
    // The files are read under the configuration's write lock: a save that changes config.toml
    // holds it too, so no save lands between this read and the swap below and is then lost.
    auto config = engine.config.write();
    auto settings = QLM_TRY(load_settings(engine.paths));
    auto registry
        = std::make_shared<providers::ProviderRegistry const>(build_registry(settings, engine.local));
    auto context = std::make_shared<tools::ToolContext const>(tools::build_context(settings.config,
        settings.secrets, engine.shared_paths, engine.paths, port_handle(engine.sync_state), engine.store));
    // The registry and context locks are taken only inside this one, never the other way round;
    // the old handles are dropped after their lock is let go.
    {
        auto old = std::exchange(*engine.providers.write(), std::move(registry));
    }
    {
        auto old = std::exchange(*engine.context.write(), std::move(context));
    }
    *config = std::move(settings.config);
    return {};
}

std::vector<chat::ModelEntry> list_models(Engine const& engine)
{
    return providers::list_all_models(*registry(engine));
}

bool retire(Engine& engine)
{
    return engine.retired.exchange(true);
}

bool is_retired(Engine const& engine)
{
    return engine.retired.load();
}

SharedRegistry registry(Engine const& engine)
{
    return *engine.providers.read();
}

tools::SharedToolContext tool_context(Engine const& engine)
{
    return *engine.context.read();
}

config::AppConfig config_copy(Engine const& engine)
{
    return *engine.config.read();
}

std::uint16_t port(Engine const& engine)
{
    return engine.sync_state->port.load();
}

void set_port(Engine& engine, std::uint16_t port)
{
    engine.sync_state->port.exchange(port);
}

void add_approval(Engine& engine, std::string id, OneshotSender<bool> sender)
{
    std::lock_guard lock(engine.approvals.mutex);
    engine.approvals.pending.insert_or_assign(std::move(id), std::move(sender));
}

std::optional<OneshotSender<bool>> take_approval(Engine& engine, std::string_view id)
{
    std::lock_guard lock(engine.approvals.mutex);
    auto found = engine.approvals.pending.find(std::string(id));
    if (found == engine.approvals.pending.end())
        return std::nullopt;
    auto sender = std::move(found->second);
    engine.approvals.pending.erase(found);
    return sender;
}

} // namespace qlm::engine
