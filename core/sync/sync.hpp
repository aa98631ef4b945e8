#pragma once

#include "core/records/sync_wire.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qlm::engine {
class Engine;
}

// Keeping the account's computers in step.
namespace qlm::sync {

// The paths of the files changed after `since_ms` (strictly later), in list order; what the
// mailbox bundle for a peer carries.
std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms);

// A bundle being cut into chunks that stay within a size.
struct BundleSplit {
    std::vector<records::Bundle> chunks;
    records::Bundle current;
    std::uint64_t size = 0;
};

// Closes the chunk being filled when it holds anything, and starts the count again.
void push_bundle_chunk(BundleSplit& split);

// The port this node answers on: the bound one, else the configured default.
std::uint16_t listen_port(engine::Engine const& engine);

// Where the account's other computers may reach this one directly: each private IPv4 address
// ("10.1.2.3:7788") and each IPv6 address that is not loopback, unspecified, unique-local or
// link-local ("[2001:db8::1]:7788").
std::vector<std::string> local_addresses(std::uint16_t port);
// The address tests of local_addresses, address in host order.
bool is_shared_ipv4(std::uint32_t address);
bool is_shared_ipv6(std::span<std::uint8_t const, 16> address);

} // namespace qlm::sync
