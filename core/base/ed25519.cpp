/*
 * Checks a detached Ed25519 signature with libsodium and answers true or false.
 */
#include "core/base/ed25519.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qlm::crypto {

bool ed25519_verify(std::span<std::uint8_t const, ED25519_PUBLIC_KEY_SIZE> public_key,
    std::span<std::uint8_t const> signature, std::span<std::uint8_t const> message)
{
    // libsodium gets a bare pointer and reads 64 bytes from it, so a shorter signature would be
    // read past its end.
    if (signature.size() != ED25519_SIGNATURE_SIZE)
        return false;
    // Thread-safe, and cheap once done.
    if (sodium_init() < 0) {
        std::fputs("fatal: libsodium could not be initialised\n", stderr);
        std::abort();
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

} // namespace qlm::crypto
