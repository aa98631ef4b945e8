/*
 * Finds a route's body limit by scanning BODY_LIMITS for its method and exact pattern text.
 */
#include "server/body_limits.hpp"

namespace qlm::server {

std::optional<std::size_t> body_limit_for(Method method, std::string_view pattern)
{
    for (auto const& limit : BODY_LIMITS) {
        if (limit.method == method && limit.pattern == pattern)
            return limit.bytes;
    }
    // None differs from 0, which is a limit of its own.
    return std::nullopt;
}

} // namespace qlm::server
