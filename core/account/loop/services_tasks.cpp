#include "core/account/client.hpp"
#include "core/account/loop/loop.hpp"
#include "core/log/log.hpp"
#include "core/models/services_sharing.hpp"
#include "core/threads/spawn.hpp"

namespace qlm::account {

void start_task(char const* name, engine::SharedEngine const& engine, void (*task)(engine::SharedEngine const&))
{
    if (auto started = spawn_detached(name, [engine, task] { task(engine); }); !started)
        log::warn(LOG_TARGET, "{} did not start: {}", name, started.error().message());
}

void publish_services_task(engine::SharedEngine const& engine)
{
    auto published = services::export_services(*engine);
    if (!published)
        log::warn(LOG_TARGET, "publishing this computer's cloud services: {}", published.error().message());
    else if (*published)
        log::info(LOG_TARGET, "published this computer's cloud services to the account");
}

void exchange_services_task(engine::SharedEngine const& engine)
{
    // Both are tried again at the next exchange; until then the engine keeps the settings it has.
    if (auto imported = services::import_services(*engine); imported && *imported)
        (void)engine::reload_config(*engine);
    (void)services::export_services(*engine);
}

void start_publish_services(engine::SharedEngine const& engine)
{
    start_task("services-publish", engine, publish_services_task);
}

void start_exchange_services(engine::SharedEngine const& engine)
{
    start_task("services-exchange", engine, exchange_services_task);
}

} // namespace qlm::account
