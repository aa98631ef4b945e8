/*
 * Decides which providers may be shared and puts their settings and sealed keys into the services
 * file. share_providers holds the file lock from load to save, passes each provider through
 * is_public_address and then up_to_date, and replaces the entries that are out of date. The file
 * is saved once after the loop, so a key that fails to seal partway leaves the file as it was.
 */
#include "core/services/services.hpp"

#include "core/base/text.hpp"

namespace qlm::services {

namespace {

bool in_private_172(std::string_view host)
{
    if (!host.starts_with("172."))
        return false;
    auto rest = host.substr(4);
    auto second = rest.substr(0, rest.find('.'));
    // At most three digits keeps the number at 999 or below, so the sum cannot overflow.
    if (second.empty() || second.size() > 3)
        return false;
    int number = 0;
    for (char c : second) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return number >= 16 && number <= 31;
}

// The sealed key opens to exactly `key`, or both are absent.
bool same_key(Entry const& entry, std::optional<std::string> const& key, KeySeal const& seal)
{
    if (!entry.key_sealed || !key)
        return !entry.key_sealed && !key;
    // The opened keys are compared, not the sealed texts, because a sealed text carries a nonce
    // and may differ for the same key. A key that does not open counts as different and is sealed
    // anew.
    auto opened = seal.open(*entry.key_sealed);
    return opened && *opened == *key;
}

bool up_to_date(Entry const& entry, config::ProviderConfig const& config,
    std::optional<std::string> const& key, KeySeal const& seal)
{
    // The key is opened last, only once the cheaper checks have passed. A removed entry is never
    // up to date, so sharing a provider again revives it.
    return !entry.removed && entry.config && same_config(*entry.config, config) && same_key(entry, key, seal);
}

} // namespace

std::optional<std::string> address_host(std::string_view base_url)
{
    auto authority = base_url;
    if (auto scheme = authority.find("://"); scheme != std::string_view::npos)
        authority = authority.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.contains('@'))
        return std::nullopt;
    std::string_view host;
    // An IPv6 address holds colons itself, so its end is the bracket and not the first colon.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty())
        return std::nullopt;
    return text::to_lower(host);
}

bool is_public_address(std::string_view id, config::ProviderConfig const& config)
{
    if (id == "local" || id == "starter" || id.starts_with("pc-"))
        return false;
    if (config.locality != config::Locality::cloud || config.kind == config::ProviderKind::ollama)
        return false;
    auto const found = address_host(config.base_url);
    // An address without a readable host counts as not public, so its provider is not shared.
    if (!found)
        return false;
    auto const& host = *found;
    return !(host == "localhost" || host == "::1" || host.starts_with("127.") || host.starts_with("10.")
        || host.starts_with("192.168.") || host.ends_with(".local") || in_private_172(host));
}

bool same_config(config::ProviderConfig const& a, config::ProviderConfig const& b)
{
    // Compared as written JSON, so only differences that would show in the text count.
    return config::provider_config_to_json(a) == config::provider_config_to_json(b);
}

Result<bool> share_providers(std::filesystem::path const& folder,
    std::map<std::string, config::ProviderConfig> const& providers,
    std::map<std::string, std::string> const& secrets, KeySeal const& seal, std::int64_t now_ms)
{
    auto const lock = lock_services_file();
    auto file = load_services(folder);
    bool changed = false;
    for (auto const& [id, config] : providers) {
        if (!is_public_address(id, config))
            continue;
        // Stays empty when the provider names no secret or the secret is not stored; the entry is
        // then shared without a key.
        std::optional<std::string> key;
        if (config.secret) {
            if (auto stored = secrets.find(*config.secret); stored != secrets.end())
                key = stored->second;
        }
        if (auto entry = file.services.find(id);
            entry != file.services.end() && up_to_date(entry->second, config, key, seal))
            continue;
        std::optional<std::string> sealed;
        if (key)
            sealed = QLM_TRY(seal.seal(*key));
        file.services.insert_or_assign(id,
            Entry {.changed = now_ms, .removed = false, .config = config, .key_sealed = std::move(sealed)});
        changed = true;
    }
    if (changed)
        QLM_TRY(save_services(file, folder));
    return changed;
}

} // namespace qlm::services
