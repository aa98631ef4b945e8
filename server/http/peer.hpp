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

} // namespace qlm::server::http
