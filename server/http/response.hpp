#pragma once

#include "core/base/result.hpp"
#include "server/http/request.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qlm::server::http {

inline constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// Gives the next piece of a streamed body, waiting for it as long as it must; none at the end of
// the body. An error ends the connection without a proper end of body, so the client can tell a
// broken answer from a complete one.
//
// `stop` is requested when the client has gone away or the server is stopping; a producer that
// waits (on a channel, a condition, another server) must watch it and return soon after. A
// producer that is destroyed before its end has lost its listener (also after a HEAD request).
using BodyProducer = std::move_only_function<Result<std::optional<std::string>>(std::stop_token const& stop)>;

struct Response {
    std::uint16_t status = 200;
    // Framing headers (content-length, transfer-encoding, connection) are the server's own and
    // are replaced by it.
    Headers headers {};
    std::string body {};
    // When set, the body comes from this producer, sent piece by piece as each piece is made;
    // `body`, when not empty, is then the first piece, sent together with the head.
    BodyProducer stream {};

    bool is_streamed() const { return static_cast<bool>(stream); }

    // No body and no headers.
    static Response empty(std::uint16_t status);
    // The text with the content type "text/plain; charset=utf-8".
    static Response plain_text(std::uint16_t status, std::string text);
    static Response streamed(std::uint16_t status, Headers headers, BodyProducer stream);
};

} // namespace qlm::server::http
