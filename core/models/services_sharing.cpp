/*
 * Carries model services and their keys between this computer's settings and the account's shared
 * list. Export passes the providers and secrets to share_providers with the account's seal; import
 * works out the changes on copies and then writes the secrets, the configuration file and the live
 * settings, in that order. Both answer false when the account's key is not here. Import takes the
 * lock of the services file before that of the settings, and the order must stay so.
 */
#include "core/models/services_sharing.hpp"

#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/services/services.hpp"
#include "core/util/numbers.hpp"

#include <map>
#include <optional>
#include <string>

namespace qlm::services {

namespace {

// What an import does to secrets.toml: a key stored under a name, or the name removed.
using SecretChanges = std::map<std::string, std::optional<std::string>>;

// Pending changes win over the stored secrets: with "k" stored as "a" but marked for removal, the
// answer is none. Import thereby sees the effect of the entries it has already handled.
std::optional<std::string> secret_after(
    config::Secrets const& secrets, SecretChanges const& changes, std::string const& name)
{
    if (auto changed = changes.find(name); changed != changes.end())
        return changed->second;
    if (auto stored = secrets.find(name); stored != secrets.end())
        return stored->second;
    return std::nullopt;
}

} // namespace

Result<bool> export_services(engine::Engine const& engine, models::AccountLink const& link)
{
    auto const seal = link.key_seal();
    if (!seal)
        return false;
    std::map<std::string, config::ProviderConfig> providers;
    config::Secrets secrets;
    {
        // Both are copied inside this block, so that the hold on the configuration ends before
        // share_providers runs.
        auto const config = engine.config.read();
        providers = config->providers;
        secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    }
    auto const changed = QLM_TRY(
        share_providers(engine.paths.account_dir, providers, secrets, *seal, util::unix_time_now()));
    // Listeners are told only of a real change, so a repeated export with nothing new stays quiet.
    if (changed)
        live::bump_changes();
    return changed;
}

Result<bool> export_services(engine::Engine const& engine)
{
    return export_services(engine, models::account_link(engine));
}

Result<bool> import_services(engine::Engine& engine, models::AccountLink const& link)
{
    auto const seal = link.key_seal();
    if (!seal)
        return false;
    auto const& folder = engine.paths.account_dir;
    // Taken before the settings' lock, as no writer of services.json holds that one while it waits.
    auto const writing = lock_services_file();
    auto const list = load_services(folder);
    // Left before the settings are locked, as an empty list has nothing to import.
    if (list.services.empty())
        return false;

    // Held to the end, so that no other change of the settings interleaves with the import.
    auto settings = engine.config.write();
    auto const secrets = QLM_TRY(config::load_secrets(folder));
    // The loop edits this copy, so an error return further down leaves the live settings as they
    // were.
    auto providers = settings->providers;
    SecretChanges secret_changes;
    bool providers_changed = false;
    for (auto const& [id, entry] : list.services) {
        if (entry.removed) {
            auto held = providers.find(id);
            // A provider of this computer's own under the same name is never removed.
            if (held == providers.end() || !is_public_address(id, held->second))
                continue;
            // Only a key that would still be there is marked for removal; a needless mark would
            // make the import report a change. Node credentials are left in place.
            if (auto const& secret = held->second.secret; secret && !config::is_node_credential(*secret)
                && secret_after(secrets, secret_changes, *secret))
                secret_changes.insert_or_assign(*secret, std::nullopt);
            // Erased last, as the secret name used above lives inside this element.
            providers.erase(held);
            providers_changed = true;
            log::info(LOG_TARGET, "service {}, removed on another device; removed here too", id);
            continue;
        }
        if (!entry.config || !is_public_address(id, *entry.config))
            continue;
        auto taken = *entry.config;
        auto secret_name = taken.secret.value_or(default_secret_name(id));
        // Another computer's list never chooses where this computer's own credentials go.
        if (config::is_node_credential(secret_name))
            secret_name = default_secret_name(id);
        // Written back so that the stored provider names the secret actually used, also when the
        // entry named none or its name was replaced.
        taken.secret = secret_name;
        // An entry without a sealed key still brings its provider; the key stored under that name,
        // if there is one, stays.
        if (entry.key_sealed) {
            auto opened = seal->open(*entry.key_sealed);
            if (!opened) {
                log::warn(LOG_TARGET,
                    "service {}: the key from another device does not open with this device's account key; "
                    "skipped",
                    id);
                // Skips the whole entry, so that a provider is not taken over without its key; one
                // already held stays unchanged.
                continue;
            }
            auto key = text::to_valid_utf8(*opened);
            // An equal key records nothing, which lets a second import of the same list answer
            // false.
            if (secret_after(secrets, secret_changes, secret_name) != key)
                secret_changes.insert_or_assign(secret_name, std::move(key));
        }
        // A new key may already be recorded at this point, so an entry can change the secrets
        // while its provider stays the same.
        if (auto held = providers.find(id); held != providers.end() && same_config(held->second, taken))
            continue;
        // Logged before the move below, which empties the configuration that the label is read
        // from.
        log::info(LOG_TARGET, "service {} ({}) taken from the account", id, taken.label.value_or(""));
        providers.insert_or_assign(id, std::move(taken));
        providers_changed = true;
    }

    // Applied to secrets.toml as it is at the write, so that a key saved meanwhile is not lost.
    if (!secret_changes.empty()) {
        // Written before the configuration, so that a provider saved below finds its new key
        // already stored.
        QLM_TRY(config::update_secrets(folder, [&](config::Secrets& stored) -> Result<> {
            for (auto const& [name, value] : secret_changes) {
                if (value)
                    stored.insert_or_assign(name, *value);
                else
                    stored.erase(name);
            }
            return {};
        }));
    }
    if (providers_changed) {
        // The file is saved from a copy and the live settings follow only on success, so a failed
        // save leaves them unchanged in memory.
        auto next = *settings;
        next.providers = std::move(providers);
        QLM_TRY(config::save_app_config(next, engine.paths));
        *settings = std::move(next);
    }
    // When only a key was renewed, no provider changed, yet the answer is true.
    return providers_changed || !secret_changes.empty();
}

Result<bool> import_services(engine::Engine& engine)
{
    return import_services(engine, models::account_link(engine));
}

} // namespace qlm::services
