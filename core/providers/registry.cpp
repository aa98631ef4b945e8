/*
 * Turns provider settings and stored keys into live provider objects, and asks those objects for
 * their models. The whole registry and a single provider built from unsaved settings go through
 * the same switch on the configured kind; they differ in the HTTP client passed in and in where
 * the key comes from. The registry is filled once and then only read. Listing runs each call on a
 * pool thread and waits for its answer through a oneshot, so one failing provider does not spoil
 * the result of the others.
 */
#include "core/providers/registry.hpp"

#include "core/log/log.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/ollama.hpp"
#include "core/providers/openai.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/oneshot.hpp"

namespace qlm::providers {

namespace {

SharedProvider make_provider(std::string id, config::ProviderConfig const& config,
    std::optional<std::string> key, http::SharedHttp const& http)
{
    switch (config.kind) {
    case config::ProviderKind::anthropic:
        return std::make_shared<AnthropicProvider const>(
            make_client(std::move(id), config, std::move(key), http));
    case config::ProviderKind::openai_compat:
        return std::make_shared<OpenAiCompatProvider const>(
            openai_compat_from_config(std::move(id), config, std::move(key), http));
    case config::ProviderKind::ollama:
        // The key stops here: one given for this kind is not passed on.
        return std::make_shared<OllamaProvider const>(ollama_from_config(std::move(id), config, http));
    }
    // Reached only when the kind holds none of the values handled above.
    return nullptr;
}

} // namespace

ProviderRegistry build_registry(
    config::AppConfig const& config, config::Secrets const& secrets, LocalProviderFactory const& local)
{
    auto http = http::shared_client();
    ProviderRegistry registry;
    for (auto const& [id, provider] : config.providers) {
        if (!provider.enabled)
            continue;
        std::optional<std::string> key;
        // Naming no secret and naming one that is not stored differ: the first provider is built
        // with an empty optional, the second is left out of the registry.
        if (provider.secret) {
            auto found = secrets.find(*provider.secret);
            if (found == secrets.end()) {
                log::info(LOG_TARGET,
                    "provider {}: no key stored yet; its models stay out of the picker until one is added",
                    id);
                continue;
            }
            key = found->second;
        }
        registry.insert_or_assign(id, make_provider(id, provider, std::move(key), http));
    }
    // Runs last, so a provider from the factory replaces a configured one with the id "local". A
    // factory that returns null leaves the map as it is.
    if (local)
        if (auto provider = local(http))
            registry.insert_or_assign("local", std::move(provider));
    return registry;
}

// Null for an unknown id, so callers must test the result. The pointer returned shares ownership
// and stays valid after the registry is gone.
SharedProvider find(ProviderRegistry const& registry, std::string_view id)
{
    if (auto found = registry.find(id); found != registry.end())
        return found->second;
    return nullptr;
}

// Neither the enabled flag nor the settings' secret name is looked at here; the key is whatever
// the caller hands in.
SharedProvider build_provider(
    std::string id, config::ProviderConfig const& config, std::optional<std::string> key)
{
    return make_provider(
        std::move(id), config, std::move(key), http::client_with_total_limit(std::chrono::seconds(30)));
}

// The limit applies to each provider, not to the whole call: with three silent providers and a
// limit of 10 s the caller waits about 30 s.
std::vector<ModelEntry> list_all_models(ProviderRegistry const& registry, std::chrono::milliseconds limit)
{
    std::vector<ModelEntry> all;
    for (auto const& [id, provider] : registry) {
        // The listing runs on the pool so that a service that does not answer costs at most the
        // limit; the abandoned call keeps its own reference to the provider until it ends.
        auto [sender, receiver] = make_oneshot<Result<std::vector<ModelEntry>>>();
        // The handle is not kept: the answer comes through the oneshot.
        (void)spawn_blocking(
            // The caller may have stopped waiting at its limit; then the list is dropped.
            [provider, sender = std::move(sender)]() mutable { (void)sender.send(provider->list_models()); });
        auto outcome = receiver.wait_for(limit);
        // Two layers of failure become one. The outer result tells whether an answer came through
        // the oneshot at all, the inner one whether the listing worked. A timeout gets a text
        // naming the limit; other wait errors pass through unchanged.
        Result<std::vector<ModelEntry>> listed = outcome ? std::move(*outcome)
            : outcome.error().is(ErrorKind::Timeout)
            ? Result<std::vector<ModelEntry>>(
                std::unexpect, Error::format(ErrorKind::Timeout, "no answer within {} ms", limit.count()))
            : Result<std::vector<ModelEntry>>(std::unexpect, std::move(outcome).error());
        if (!listed) {
            log::debug(LOG_TARGET, "provider {} list_models: {}", id, listed.error().full_text());
            continue;
        }
        for (auto& entry : *listed)
            all.push_back(std::move(entry));
    }
    return all;
}

Error not_enabled_error(std::string_view provider_id)
{
    return Error::format(ErrorKind::NotFound, "provider '{}' is not enabled", provider_id);
}

} // namespace qlm::providers
