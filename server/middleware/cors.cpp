/*
 * Puts the cross-origin headers on answers from both passes through the layers: refusals made on
 * the head in `admit`, and routed answers in `handle`. A preflight has to pass the first to be
 * answered by the second.
 */
#include "server/middleware/cors.hpp"

namespace qlm::server::middleware {

namespace {

constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

void add_headers(http::Response& response)
{
    response.headers.set("access-control-allow-origin", "*");
    response.headers.set("access-control-expose-headers", "*");
    // Added rather than set, so a vary header from further inward is kept.
    response.headers.add("vary", std::string(VARY));
}

} // namespace

std::optional<http::Response> Cors::admit(http::Request const& head, http::AdmitNext const& next) const
{
    if (head.method == "OPTIONS")
        return std::nullopt;
    auto refusal = next(head);
    // Without these headers a browser would hide the refusal's status and body from a page of
    // another origin.
    if (refusal)
        add_headers(*refusal);
    return refusal;
}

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
    add_headers(response);
    return response;
}

} // namespace qlm::server::middleware
