#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Ed25519 signatures, checked only: the node verifies what a publisher signed elsewhere.
namespace qlm::crypto {

inline constexpr std::size_t ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

// Whether the detached signature is the key's over the message; a signature of another length
// never is.
bool ed25519_verify(std::span<std::uint8_t const, ED25519_PUBLIC_KEY_SIZE> public_key,
    std::span<std::uint8_t const> signature, std::span<std::uint8_t const> message);

} // namespace qlm::crypto
