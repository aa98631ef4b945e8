#include "desktop/window_key.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/config/secrets.hpp"
#include "desktop/window_config.hpp"

namespace qlm::desktop {

Result<std::string> window_access_key(std::filesystem::path const& account_dir)
{
    // Most starts find the key; only the first one writes secrets.toml.
    auto const secrets = QLM_TRY(config::load_secrets(account_dir));
    if (auto found = secrets.find(std::string(WINDOW_KEY_SECRET));
        found != secrets.end() && !found->second.empty())
        return found->second;
    std::string key;
    QLM_TRY(config::update_secrets(account_dir, [&](config::Secrets& stored_secrets) -> Result<> {
        auto& stored = stored_secrets[std::string(WINDOW_KEY_SECRET)];
        if (stored.empty())
            stored = ids::new_access_key();
        key = stored;
        return {};
    }));
    return key;
}

std::string main_window_address(std::uint16_t port, std::string_view key)
{
    auto address = node_page_url(port);
    if (key.empty())
        return address;
    // The keys the node makes need no escaping; one stored by hand might.
    return address + "?key=" + encoding::percent_encode(key, "-_.~");
}

} // namespace qlm::desktop
