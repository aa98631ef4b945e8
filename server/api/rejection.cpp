/*
 * Builds a plain-text refusal and, when trace logging is on, records it first.
 */
#include "server/api/rejection.hpp"

#include "core/log/log.hpp"

#include <utility>

namespace qlm::api {

namespace {

constexpr std::string_view TARGET = "zk_server";

} // namespace

server::http::Response rejection(std::uint16_t status, std::string_view kind, std::string text)
{
    // The level is checked first so that the field texts are built only when they are logged. The
    // text is copied there because the answer below still needs it.
    if (log::enabled(log::Level::Trace, TARGET)) {
        log::write(log::Level::Trace, TARGET, "rejecting request",
            {{"status", std::to_string(status)}, {"body", text}, {"rejection_type", std::string(kind)}});
    }
    return server::http::Response::plain_text(status, std::move(text));
}

} // namespace qlm::api
