#pragma once

#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/providers/provider.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The live providers of one set of settings, by id in byte order. Never changed once built: a
// reload builds a new registry and swaps it in whole; providers handed out live on until their
// last holder lets go.
namespace qlm::providers {

using ProviderRegistry = std::map<std::string, SharedProvider, std::less<>>;

// Builds the node's own local provider on the registry's shared client.
using LocalProviderFactory = std::function<SharedProvider(http::SharedHttp const& http)>;

// Every enabled provider whose named key is stored (or that names none), then "local" when a
// factory is given. Never fails and never waits on the network.
ProviderRegistry build_registry(
    config::AppConfig const& config, config::Secrets const& secrets, LocalProviderFactory const& local = {});

SharedProvider find(ProviderRegistry const& registry, std::string_view id);
// "provider '{id}' is not enabled": a model's provider that the registry does not hold.
Error not_enabled_error(std::string_view provider_id);

// One provider from unsaved settings, with a client of its own (15 s to connect, 30 s per request).
SharedProvider build_provider(
    std::string id, config::ProviderConfig const& config, std::optional<std::string> key);

inline constexpr std::chrono::seconds LIST_MODELS_LIMIT {10};

// The models of every provider, one provider after another in id order. A provider whose list
// fails, or does not come within `limit`, is logged and left out. Never fails. Callers take the
// registry from under its lock first and list without holding it.
std::vector<ModelEntry> list_all_models(
    ProviderRegistry const& registry, std::chrono::milliseconds limit = LIST_MODELS_LIMIT);

} // namespace qlm::providers
