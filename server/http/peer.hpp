#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlm::server::http {

struct PeerAddress {
    // As the system writes it: "127.0.0.1", "::1", "::ffff:192.168.1.20".
    std::string address {};
    std::uint16_t port = 0;
};

// A loopback address as written: IPv4 of 127.0.0.0/8 or exactly the IPv6 address ::1. An IPv4
// address in IPv6 form and an empty text are not.
bool is_loopback_address(std::string_view address);

// Whether a peer is on this computer: a loopback address, also an IPv4 loopback address in IPv6
// form ("::ffff:127.0.0.1"), which is how a listener bound to "::" sees a client of 127.0.0.1.
bool is_loopback_peer(std::string_view address);

} // namespace qlm::server::http
