#pragma once

#include "core/account/client.hpp"
#include "core/base/result.hpp"
#include "core/json/json_value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Serving the interface calls that other computers of the account send through the account
// service's tunnel: each runs against this node's own server on 127.0.0.1 and goes back in parts.
namespace qlm::account {

// One part of a tunnelled answer, op "tunnel_respond" with the account token.
Result<> tunnel_respond(OpTarget const& target, std::string_view tunnel_id, std::uint32_t seq,
    std::uint16_t status, json::Object const& headers, std::string_view bytes, bool done);

// An ordinary answer's pieces as parts: whenever more than 65,536 bytes are gathered they leave,
// then the rest as the last part. `send` empties the bytes it is given.
using PieceSource = std::function<Result<std::optional<std::string>>()>;
using PartSink = std::function<Result<>(std::string& bytes, bool done)>;
Result<> send_plain_parts(PieceSource const& next, PartSink const& send);

// Runs one tunnelled request to its end: paths outside "/api/" and "/brand/", or with a "." or ".."
// segment, get a 403 part, a call without an answer a 502 part; other answers go in parts of more
// than 64 KiB, event streams at the latest 150 ms after their bytes came. The path goes out as
// given. Failures end in the log line "tunnel request {}: {}".
void serve_tunnelled_request(
    OpTarget const& target, std::string const& tunnel_id, json::Value const& request, std::uint16_t port);

} // namespace qlm::account
