/*
 * Gives the text a settings value stands for, testing a referenced name against the node's own
 * credentials before any lookup.
 */
#include "core/config/secret_refs.hpp"

#include <algorithm>

namespace qlm::config {

bool is_node_credential(std::string_view name)
{
    return name.starts_with(ACCESS_KEY_PREFIX)
        || std::ranges::find(NODE_CREDENTIAL_NAMES, name) != NODE_CREDENTIAL_NAMES.end();
}

std::string resolve_secret_ref(Secrets const& secrets, std::string_view value)
{
    if (!value.starts_with(SECRET_REF_PREFIX))
        return std::string(value);
    auto const name = value.substr(SECRET_REF_PREFIX.size());
    // "secret:api_key_x" leaves "api_key_x", refused here even when the map holds it.
    if (is_node_credential(name))
        return {};
    auto found = secrets.find(std::string(name));
    return found == secrets.end() ? std::string() : found->second;
}

} // namespace qlm::config
