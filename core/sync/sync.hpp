#pragma once

#include "core/base/result.hpp"
#include "core/config/secrets.hpp"
#include "core/records/sync_wire.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qlm::engine {
class Engine;
}

// Keeping the account's computers in step.
namespace qlm::sync {

// The secrets the team key comes from: the account's wrap key (64 hexadecimal digits) wins over
// the key made or received by pairing.
inline constexpr char WRAP_KEY_SECRET[] = "wrap_key";
inline constexpr char TEAM_KEY_SECRET[] = "sync_team_key";

inline constexpr std::size_t TEAM_KEY_SIZE = 32;
using TeamKey = std::array<std::uint8_t, TEAM_KEY_SIZE>;
// A sealed body: a 24-byte nonce, the ciphertext as long as the plain text, a 16-byte tag.
inline constexpr std::size_t SEAL_OVERHEAD = 40;

// Derived anew at every use from the secrets; none when neither entry holds 32 bytes.
std::optional<TeamKey> team_key(config::Secrets const& secrets);
// 64 lower-case digits of 32 fresh random bytes.
std::string new_team_key_hex();

// XChaCha20-Poly1305 under any 32-byte key, with a fresh nonce each time. Open fails with
// "sealed body too short" or "sealed body did not open: wrong team key or tampered".
std::vector<std::uint8_t> seal_with_team_key(TeamKey const& key, std::span<std::uint8_t const> plain);
Result<std::vector<std::uint8_t>> open_with_team_key(TeamKey const& key, std::span<std::uint8_t const> sealed);

// HMAC-SHA-256 over "node|time|path", as 64 lower-case digits.
std::string sign_peer_request(
    TeamKey const& key, std::string_view node_id, std::string_view time, std::string_view path);
// Accepts a signature whose time text lies within 300 s of now (the clock read, or `now_s` in
// seconds since the epoch) and whose digits match exactly, compared in constant time.
bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature);
bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature, std::int64_t now_s);

// What names the team towards its relay: SHA-256 of a fixed label and the key, 64 digits.
std::string team_id_hex(TeamKey const& key);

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
