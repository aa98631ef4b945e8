#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Addresses as a browser reads them: the scheme, the host and the port, so that a rule (the
// window's, the web tools') never judges an address other than the one that loads.
namespace qlm::util {

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // Lower case. An IPv4 address in dotted decimal ("127.1" becomes "127.0.0.1"); an IPv6 address
    // in brackets as written. None for an address without an authority (mailto:, about:, data:).
    std::optional<std::string> host;
    // As written; none when the address names no port.
    std::optional<std::uint16_t> port;
    // The whole address as given, without the blanks around it.
    std::string text;

    // The port, else the scheme's usual one (80 for http and ws, 443 for https and wss), else 0.
    std::uint16_t effective_port() const;
};

// Fails with InvalidInput for a text without a scheme, a special address (http, https, ws, wss,
// ftp, file) without a host where one is needed, a port that is not a number up to 65535, or a
// host that looks like an IPv4 address but is not one.
Result<Url> parse_url(std::string_view text);

// Same scheme, host and effective port.
bool same_origin(Url const& a, Url const& b);

} // namespace qlm::util
