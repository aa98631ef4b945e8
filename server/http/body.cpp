/*
 * Hands out a request's body, or the 413 answer when the request is marked as over its limit.
 */
#include "server/http/body.hpp"

#include "core/log/log.hpp"

namespace qlm::server::http {

namespace {

constexpr std::string_view LENGTH_LIMIT_TEXT = "Failed to buffer the request body: length limit exceeded";

} // namespace

Response body_too_large()
{
    // The log fields are built only when trace logging is on.
    if (log::enabled(log::Level::Trace, "zk_server")) {
        log::write(log::Level::Trace, "zk_server", "rejecting request",
            {{"status", "413"}, {"body", std::string(LENGTH_LIMIT_TEXT)},
                {"rejection_type", "LengthLimitError"}});
    }
    return Response::plain_text(413, std::string(LENGTH_LIMIT_TEXT));
}

std::expected<std::string_view, Response> raw_body(Request const& request)
{
    if (request.body_over_limit)
        return std::unexpected(body_too_large());
    // The view points into the request, so it must not outlive it.
    return std::string_view(request.body);
}

} // namespace qlm::server::http
