#include "server/state/engine_holder.hpp"

#include "core/account/account.hpp"
#include "core/config/accounts.hpp"
#include "core/config/secrets.hpp"
#include "core/log/log.hpp"

#include <shared_mutex>

namespace qlm::api {

namespace {

constexpr std::string_view TARGET = "zk_server";

// The desktop window keeps the address it was opened with, key and all: the new folder gets the
// same key, so the window keeps working when the node asks this computer for one.
Result<> carry_window_key(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (from == to)
        return {};
    auto const old_secrets = QLM_TRY(config::load_secrets(from));
    auto const found = old_secrets.find(config::WINDOW_KEY_SECRET);
    if (found == old_secrets.end())
        return {};
    QLM_TRY(config::update_secrets(to, [&](config::Secrets& secrets) -> Result<> {
        secrets[config::WINDOW_KEY_SECRET] = found->second;
        return {};
    }));
    return {};
}

} // namespace

EngineHolder::EngineHolder(engine::SharedEngine first, StartTasks start_tasks)
    : m_engine(std::move(first))
    , m_start_tasks(std::move(start_tasks))
{
}

engine::SharedEngine current_state(EngineHolder const& holder)
{
    std::shared_lock lock(holder.m_lock);
    return holder.m_engine;
}

void replace_state(EngineHolder& holder, engine::SharedEngine engine)
{
    engine::SharedEngine replaced;
    {
        std::unique_lock lock(holder.m_lock);
        replaced = std::exchange(holder.m_engine, std::move(engine));
    }
    // Released outside the lock: the last handle of an Engine closes its store.
}

Result<engine::SharedEngine> switch_to_account(EngineHolder& holder, std::string_view folder)
{
    std::lock_guard serial(holder.m_switch);
    auto old = current_state(holder);
    auto paths = QLM_TRY(config::make_account_folder(old->paths, folder));
    QLM_TRY(carry_window_key(old->paths.account_dir, paths.account_dir));
    auto fresh = QLM_TRY(engine::with_config(paths, *old));
    QLM_TRY(config::set_current_account(paths, folder));

    engine::retire(*old);
    account::clear_nodes_cache();
    if (holder.m_start_tasks)
        holder.m_start_tasks(fresh, engine::port(*fresh));
    replace_state(holder, fresh);
    log::info(TARGET, "switched to account folder {} ({})", folder, paths.account_dir.string());
    return fresh;
}

} // namespace qlm::api
