/*
 * Saves, deletes and tests the model services, keeping their settings in config.toml and their
 * keys in secrets.toml, joined by the secret's name. A save or delete changes the configuration
 * under its write guard, lets the guard go, passes the change on for the account's other devices
 * and then reloads the engine. Failing to pass it on is only logged. Both the save and the draft
 * test use same_key_destination to decide whether a stored key may serve an edited address. Tests
 * change no settings and answer through test_answer or test_refusal.
 */
#include "server/routes/providers.hpp"

#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/models/models.hpp"
#include "core/models/services_sharing.hpp"
#include "core/services/services.hpp"
#include "core/util/numbers.hpp"
#include "core/util/text_pieces.hpp"
#include "core/util/web_url.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/settings.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

namespace qlm::api {

namespace {

constexpr char KEY_FIRST[] = "Enter the API key first.";

// Leaves either no value or a trimmed text that is not empty, so a label of spaces alone is saved
// as none.
void trim_optional(std::optional<std::string>& text)
{
    if (!text)
        return;
    auto trimmed = std::string(text::trim(*text));
    if (trimmed.empty())
        text.reset();
    else
        *text = std::move(trimmed);
}

// The service's slug, then the slug with "-2", "-3", ... while it is taken or reserved.
std::string new_provider_id(config::AppConfig const& config, std::optional<std::string> const& service)
{
    auto base = util::slugify(service ? std::string_view(*service) : std::string_view("service"));
    if (base.empty())
        base = "service";
    auto taken = [&](std::string const& id) {
        return config.providers.contains(id) || id == "local" || id == "starter";
    };
    // With the base "service", a free name gives "service", a taken one "service-2", then
    // "service-3". The base "local" becomes "local-2" even when nothing is configured; serve.cpp
    // looks up the provider of the served models under "local".
    auto candidate = base;
    for (int n = 2; taken(candidate); ++n)
        candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

// Whether a key stored for one base address may go to another without being typed again: the same
// scheme, host and port. Another port on one host can be another program. A user name in front of
// the host never qualifies: its "@" hides where the request goes.
bool same_key_destination(std::string_view stored, std::string_view changed)
{
    // Unchanged text passes before any parsing, so an address with a user name, or one that cannot
    // be parsed, keeps its key as long as it is not edited.
    if (stored == changed)
        return true;
    if (!services::address_host(stored) || !services::address_host(changed))
        return false;
    auto const from = util::parse_url(stored);
    auto const to = util::parse_url(changed);
    return from && to && util::same_origin(*from, *to);
}

// A saved provider pointed at another destination without its key typed again: its stored key
// would go there, or (a service that needs one) it would be saved without a key for it.
bool moves_stored_key(config::DataPaths const& paths, config::ProviderConfig const& stored,
    config::ProviderConfig const& changed)
{
    if (same_key_destination(stored.base_url, changed.base_url))
        return false;
    // For the other kinds the key has to be typed again whether or not one is stored.
    if (changed.kind != config::ProviderKind::ollama)
        return true;
    if (!stored.secret)
        return false;
    // An ollama provider can do without a key, so it counts as moved only if its secret name has
    // an entry. Secrets that cannot be read count as holding one, since nothing shows the
    // opposite.
    auto secrets = config::load_secrets(paths.account_dir);
    return !secrets || secrets->contains(*stored.secret);
}

Response test_answer(providers::ModelProvider const& provider)
{
    return json_response(models::provider_test_answer(provider.test()));
}

// The reason travels in an ordinary JSON answer with "ok": false, not in an error response.
Response test_refusal(std::string_view sentence)
{
    return json_response(json::Object {{"ok", false}, {"error", sentence}});
}

} // namespace

Response post_providers(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::UpsertProvider>(request));
    auto& provider = body.config;
    trim_optional(provider.label);
    trim_optional(provider.workspace_id);

    std::string id;
    {
        // Held from the id lookup to the saved config.toml, so that two saves never take one id.
        auto config = engine->config.write();
        // An id that is not configured is treated like an empty one: a new provider is made, and
        // the id that was sent is not used.
        auto stored = body.id.empty() ? config->providers.end() : config->providers.find(body.id);
        auto key = bodies::key_to_store(body.key);
        // This comes before the first write, so a refusal leaves secrets.toml and config.toml as
        // they were.
        if (stored != config->providers.end() && !key
            && moves_stored_key(engine->paths, stored->second, provider))
            return error_response(Error(KEY_FIRST, ErrorKind::InvalidInput));
        if (stored != config->providers.end()) {
            id = body.id;
            // The secret name comes from the saved provider, or is made below for a new one, but
            // never from the body; otherwise a request could point this provider at another one's
            // key.
            provider.secret = stored->second.secret;
            if (!provider.service)
                provider.service = stored->second.service;
        } else {
            id = new_provider_id(*config, provider.service);
            if (provider.kind == config::ProviderKind::ollama)
                provider.secret.reset();
            else
                provider.secret = services::default_secret_name(id);
        }
        if (key) {
            auto name = provider.secret ? *provider.secret : services::default_secret_name(id);
            // The key is written ahead of the config entry: if this fails, neither the
            // configuration in memory nor config.toml has changed.
            QLM_API_TRY(
                config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                    secrets.insert_or_assign(name, *key);
                    return {};
                }));
        }
        config->providers.insert_or_assign(id, provider);
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    // Shared with the account's other computers when public; that never fails the save.
    if (auto shared = services::export_services(*engine); !shared)
        log::warn(
            API_LOG_TARGET, "sharing the service with the account's other devices: {}", shared.error().message());
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}, {"id", id}});
}

Response delete_providers(engine::SharedEngine const& engine, Request& request)
{
    auto const id = std::string(request.param("id").value_or(""));
    {
        auto config = engine->config.write();
        // An id that is not configured erases nothing, and the save and the answer follow all the
        // same, so a delete can be repeated.
        config->providers.erase(id);
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    // The provider is already gone from config.toml here, so an error is logged and does not fail
    // the delete. Changes are announced only when remove_service reports true.
    auto removed = services::remove_service(engine->paths.account_dir, id, util::unix_time_now());
    if (!removed)
        log::warn(
            API_LOG_TARGET, "noting the removed service for the other devices: {}", removed.error().message());
    else if (*removed)
        live::bump_changes();
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}});
}

Response post_providers_one_test(engine::SharedEngine const& engine, Request& request)
{
    auto const id = request.param("id").value_or("");
    // The registry is asked first; the configuration is read only when it has no such provider, to
    // choose the sentence for the refusal.
    if (auto provider = providers::find(*engine::registry(*engine), id))
        return test_answer(*provider);
    bool switched_off = false;
    {
        auto const config = engine->config.read();
        if (auto stored = config->providers.find(std::string(id)); stored != config->providers.end())
            switched_off = !stored->second.enabled;
    }
    if (switched_off)
        return test_refusal("It is switched off. Switch it on to test it.");
    return test_refusal("No key is stored for it yet. Edit it and enter the API key.");
}

Response post_providers_test(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::DraftTest>(request));
    auto key = bodies::key_to_store(body.key);
    // A typed key comes first. The stored one is looked up only for a saved provider whose
    // destination is unchanged: editing the path keeps it usable, while going from port 8080 to
    // 8081 does not.
    if (!key && !body.id.empty()) {
        std::optional<std::string> secret_name;
        {
            // Only the secret's name is copied under the read guard; secrets.toml is opened after
            // the guard has ended.
            auto const config = engine->config.read();
            if (auto stored = config->providers.find(body.id); stored != config->providers.end()
                && same_key_destination(stored->second.base_url, body.config.base_url))
                secret_name = stored->second.secret;
        }
        if (secret_name) {
            if (auto secrets = config::load_secrets(engine->paths.account_dir)) {
                if (auto stored = secrets->find(*secret_name); stored != secrets->end())
                    key = stored->second;
            }
        }
    }
    // Secrets that cannot be read or lack the entry also end up as no key here; an ollama draft is
    // tested without one.
    if (body.config.kind != config::ProviderKind::ollama && !key)
        return test_refusal(KEY_FIRST);
    // Built for this one test and not added to the configuration; an unsaved provider has no id
    // yet and gets "draft".
    auto provider
        = providers::build_provider(body.id.empty() ? "draft" : body.id, body.config, std::move(key));
    return test_answer(*provider);
}

} // namespace qlm::api
