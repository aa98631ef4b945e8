/*
 * Strips slashes from the end, so appending "/v1/messages" gives no double slash.
 */
#include "core/providers/provider.hpp"

namespace qlm::providers {

std::string without_trailing_slashes(std::string_view base_url)
{
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    return std::string(base_url);
}

} // namespace qlm::providers
