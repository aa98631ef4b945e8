#include "core/sync/sync.hpp"

#include "core/config/node_settings.hpp"
#include "core/engine/engine.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <cstring>

namespace qlm::sync {

std::uint16_t listen_port(engine::Engine const& engine)
{
    auto const bound = engine::port(engine);
    if (bound != 0)
        return bound;
    auto const& server = engine.config.read()->server;
    return server ? server->port : config::DEFAULT_PORT;
}

bool is_shared_ipv4(std::uint32_t address)
{
    auto const a = address >> 24;
    auto const b = (address >> 16) & 0xff;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool is_shared_ipv6(std::span<std::uint8_t const, 16> address)
{
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t unspecified[16] = {};
    if (std::memcmp(address.data(), loopback, 16) == 0 || std::memcmp(address.data(), unspecified, 16) == 0)
        return false;
    if ((address[0] & 0xfe) == 0xfc) // unique-local fc00::/7
        return false;
    if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) // link-local fe80::/10
        return false;
    return true;
}

std::vector<std::string> local_addresses(std::uint16_t port)
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in v4 {};
            std::memcpy(&v4, entry->ifa_addr, sizeof v4);
            if (is_shared_ipv4(ntohl(v4.sin_addr.s_addr))
                && inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text))
                out.push_back(fmt::format("{}:{}", text, port));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 v6 {};
            std::memcpy(&v6, entry->ifa_addr, sizeof v6);
            std::span<std::uint8_t const, 16> bytes(v6.sin6_addr.s6_addr, 16);
            if (is_shared_ipv6(bytes) && inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text))
                out.push_back(fmt::format("[{}]:{}", text, port));
        }
    }
    freeifaddrs(list);
    return out;
}

} // namespace qlm::sync
