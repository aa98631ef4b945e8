#pragma once

#include "core/http/http_client.hpp"
#include "server/http/peer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The request every layer and handler sees. Nothing of the socket library shows here, so handlers
// are tested by calling them with a Request built by hand.
namespace qlm::server::http {

// Header names compare without regard to case; order and repeated names are kept.
using Header = qlm::http::Header;
using Headers = qlm::http::Headers;

// The largest request body a route reads unless it sets its own limit.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2'097'152;

struct PathParam {
    std::string name {};
    // Percent-decoded.
    std::string value {};
};

struct Request {
    // As sent: "GET", "PATCH", or any other token.
    std::string method {};
    // As sent: the path with its query.
    std::string target {};
    // The target's path, exactly as it came (not percent-decoded).
    std::string path {};
    // The text after the first "?"; none when the target has no "?" at all.
    std::optional<std::string> query {};
    Headers headers {};
    std::string body {};
    // The limit the route put on the body, and whether the body went past it. A body over the
    // limit is not read: `body` is then empty and the connection closes after the answer.
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool body_over_limit = false;
    // The body length the head declares; none for a body sent in chunks or none at all.
    std::optional<std::uint64_t> declared_length {};
    PeerAddress peer {};
    // The parameters of the route pattern that matched, set by the router.
    std::vector<PathParam> params {};
    // The label of the access key the head presented, when a check of the head found it: the
    // handler takes it from here instead of reading the keys again. Set while the head is
    // admitted, which sees it as it came.
    mutable std::optional<std::string> key_label {};

    // The value of a path parameter.
    std::optional<std::string_view> param(std::string_view name) const;
    // A program on this computer: a loopback peer, and not a call that the node's tunnel serves
    // for another computer (those come from 127.0.0.1 too).
    bool from_this_computer() const;
    bool tunnelled() const;
};

struct TargetParts {
    std::string path {};
    std::optional<std::string> query {};
};

// The path and query of a request target. An absolute-form target ("http://host:1/a?b") gives its
// path ("/a", or "/" when it has none); "*" stays "*".
TargetParts split_target(std::string_view target);

} // namespace qlm::server::http
