#include "core/config/provider_settings.hpp"

#include "core/base/record.hpp"

namespace qlm::config {

std::string provider_config_to_json(ProviderConfig const& provider)
{
    return records::to_json(provider);
}

void provider_config_to_pretty_json(json::PrettyWriter& writer, ProviderConfig const& provider)
{
    records::Codec<ProviderConfig>::write(writer, provider);
}

Result<ProviderKind> provider_kind_from_json(std::string_view text)
{
    return records::from_json<ProviderKind>(text);
}

} // namespace qlm::config
