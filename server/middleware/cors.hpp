#pragma once

#include "server/http/layer.hpp"

// The permissive CORS layer: every origin, method and request header is allowed and every answer
// header exposed, through the wildcard "*"; no credentials and no maximum age are ever sent.
namespace qlm::server::middleware {

class Cors final : public http::Layer {
public:
    // An OPTIONS request, whatever its path and headers, is answered here (200, empty body) and
    // goes no further inward. Every other answer gets the allow-origin and expose-headers headers
    // (replacing any of those names) and one more vary header.
    http::Response handle(http::Request& request, http::Next const& next) const override;
    // An OPTIONS head is let through without the inner checks (`handle` answers it); a refusal of
    // the inner layers gets the same headers as any other answer.
    std::optional<http::Response> admit(
        http::Request const& head, http::AdmitNext const& next) const override;
};

} // namespace qlm::server::middleware
