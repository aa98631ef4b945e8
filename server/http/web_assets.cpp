#include "server/http/web_assets.hpp"

#include <algorithm>
#include <string>

namespace qlm::api {

std::optional<WebAsset> embedded_asset(std::string_view name)
{
    std::string key(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto const table = embedded_assets();
    auto const found = std::lower_bound(table.begin(), table.end(), key,
        [](WebAsset const& asset, std::string const& wanted) { return asset.name < wanted; });
    if (found == table.end() || found->name != key)
        return std::nullopt;
    return *found;
}

std::span<WebAsset const> embedded_assets()
{
    return detail::WEB_ASSETS;
}

} // namespace qlm::api
