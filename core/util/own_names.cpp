/*
 * Decides whether a host or peer address means this computer. Loopback forms are recognised from
 * the text alone, without name lookup; is_loopback_peer also accepts the IPv4-in-IPv6 form.
 * is_this_computer tries those first and then turns to OwnNames, which holds the host name and
 * interface addresses gathered by of_this_computer.
 */
#include "core/util/own_names.hpp"

#include "core/base/text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace qlm::util {

namespace {

bool is_loopback_v4(in_addr const& v4)
{
    return (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace

bool is_loopback_address(std::string_view address)
{
    // inet_pton needs a terminating zero, which a view does not guarantee.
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
    // In the mapped form the IPv4 address fills the last four of the 16 bytes, already in the
    // network order that is_loopback_v4 expects.
    std::memcpy(&v4.s_addr, v6.s6_addr + 12, sizeof v4.s_addr);
    return is_loopback_v4(v4);
}

bool is_loopback_name(std::string_view host)
{
    return text::to_lower(host) == "localhost" || is_loopback_address(host);
}

OwnNames OwnNames::of_this_computer()
{
    OwnNames own;
    std::array<char, HOST_NAME_MAX + 1> host {};
    // The size passed leaves out the last byte, which stays zero and ends the text even if the
    // name is cut. A failed call or an empty name adds nothing.
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0')
        own.names.push_back(text::to_lower(host.data()));
    ifaddrs* interfaces = nullptr;
    // If the interfaces cannot be listed, the host name alone is returned.
    if (::getifaddrs(&interfaces) != 0)
        return own;
    for (auto const* entry = interfaces; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, and reading its family would then
        // follow a null pointer.
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            auto const* v4 = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        } else {
            // Entries of other families, such as link-layer addresses, have no IP text to add.
            continue;
        }
        own.names.emplace_back(text);
    }
    ::freeifaddrs(interfaces);
    return own;
}

bool OwnNames::holds(std::string_view host) const
{
    // Only the host is lowered here, so entries in `names` must already be lower case. They are
    // compared as text, so an IPv6 host matches only in the spelling that is stored.
    auto const lower = text::to_lower(host);
    return std::find(names.begin(), names.end(), lower) != names.end();
}

bool is_this_computer(std::string_view host, std::function<OwnNames const&()> const& own)
{
    return is_loopback_name(host) || own().holds(host);
}

} // namespace qlm::util
