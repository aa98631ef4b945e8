/*
 * Decides whether an address text names this computer, by parsing it with inet_pton; text that is
 * not a numeric address counts as not loopback.
 */
#include "server/http/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qlm::server::http {

namespace {

bool is_loopback_v4(in_addr const& v4)
{
    return (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace

bool is_loopback_address(std::string_view address)
{
    std::string const text(address);
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return is_loopback_v4(v4);
    in6_addr v6 {};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_loopback_peer(std::string_view address)
{
    if (is_loopback_address(address))
        return true;
    std::string const text(address);
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6))
        return false;
    in_addr v4 {};
    // The IPv4 address is the last four of the sixteen bytes, already in network order, as
    // is_loopback_v4 expects.
    std::memcpy(&v4.s_addr, v6.s6_addr + 12, sizeof v4.s_addr);
    return is_loopback_v4(v4);
}

} // namespace qlm::server::http
