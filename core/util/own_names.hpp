#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The names and addresses by which a program on this computer reaches the node: what the access
// layer lets in without a key and what the web tools never open.
namespace qlm::util {

// The node takes a call carrying this header as one from another computer, whatever its peer
// address: the tunnel's serving task sets it (dropping a caller's copy) on the calls it runs on
// 127.0.0.1. It only takes trust away, so it needs no secret.
inline constexpr char TUNNELLED_HEADER[] = "x-qlm-tunnelled";

// A loopback address as written: IPv4 of 127.0.0.0/8 or exactly the IPv6 address ::1. An IPv4
// address in IPv6 form and an empty text are not.
bool is_loopback_address(std::string_view address);

// Whether a peer is on this computer: a loopback address, also an IPv4 loopback address in IPv6
// form ("::ffff:127.0.0.1"), which is how a listener bound to "::" sees a client of 127.0.0.1.
bool is_loopback_peer(std::string_view address);

// "localhost" (in any case), an IPv4 literal of 127.0.0.0/8 or the IPv6 loopback address.
bool is_loopback_name(std::string_view host);

// The names a browser on this computer may use for the node: "localhost", IPv4 literals of
// 127.0.0.0/8, "::1", and the computer's own names and addresses (its host name and the addresses
// of its interfaces). Compared without regard to case.
struct OwnNames {
    std::vector<std::string> names {};

    // The host name and the interface addresses of this computer.
    static OwnNames of_this_computer();
    bool holds(std::string_view host) const;
};

// A loopback name or one of the computer's own names; the names are asked for only when the host
// is no loopback name, so that a caller from elsewhere never makes the node list them.
bool is_this_computer(std::string_view host, std::function<OwnNames const&()> const& own);

} // namespace qlm::util
