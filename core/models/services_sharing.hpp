#pragma once

#include "core/base/result.hpp"
#include "core/models/account_link.hpp"

namespace qlm::engine {
class Engine;
}

// The services list between this computer's settings and services.json, with the keys sealed by
// the account's key. A computer that is not signed in (no key seal) shares nothing and takes
// nothing: both answer false without touching a file.
namespace qlm::services {

// Brings the entries of this computer's public providers up to date (services::share_providers).
// True when services.json was rewritten; the change counter moves then.
Result<bool> export_services(engine::Engine const& engine, models::AccountLink const& link);
Result<bool> export_services(engine::Engine const& engine);

// Takes the entries of services.json into config.toml and secrets.toml: removals of public
// providers, new and changed settings with their keys. The settings stay locked for the writing
// for the whole run. An entry whose key does not open here is skipped whole, with a warning. True
// when either file changed; the caller reloads the engine then.
Result<bool> import_services(engine::Engine& engine, models::AccountLink const& link);
Result<bool> import_services(engine::Engine& engine);

} // namespace qlm::services
