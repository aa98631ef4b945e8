#include "server/middleware/cors.hpp"

namespace qlm::server::middleware {

namespace {

constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

} // namespace

http::Response Cors::handle(http::Request& request, http::Next const& next) const
{
    if (request.method == "OPTIONS") {
        return http::Response {
            .status = 200,
            .headers = {
                {"access-control-allow-origin", "*"},
                {"access-control-allow-methods", "*"},
                {"access-control-allow-headers", "*"},
                {"vary", std::string(VARY)},
            },
        };
    }
    auto response = next(request);
    response.headers.set("access-control-allow-origin", "*");
    response.headers.set("access-control-expose-headers", "*");
    response.headers.add("vary", std::string(VARY));
    return response;
}

} // namespace qlm::server::middleware
