/*
 * Holds the config write lock across change, save and swap, so concurrent changes cannot overwrite
 * each other's result.
 */
#include "server/routes/config_change.hpp"

namespace qlm::api {

Result<> change_config(engine::Engine& engine, ConfigChange const& change)
{
    auto config = engine.config.write();
    auto changed = *config;
    QLM_TRY(change(changed));
    QLM_TRY(config::save_app_config(changed, engine.paths));
    *config = std::move(changed);
    return {};
}

} // namespace qlm::api
