#pragma once

#include "core/base/encoding.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

// Hashes, MACs, constant-time comparison and secure random bytes. OpenSSL fails in these calls
// only when it cannot allocate, which ends the process as running out of memory does anywhere.
namespace qlm::crypto {

inline constexpr std::size_t SHA256_SIZE = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_SIZE>;

Sha256Digest sha256(std::span<std::uint8_t const> data);
inline Sha256Digest sha256(std::string_view data)
{
    return sha256(encoding::bytes_of(data));
}

// SHA-256 over data that arrives in pieces (files read a block at a time).
class Sha256 {
public:
    Sha256();

    void update(std::span<std::uint8_t const> data);
    void update(std::string_view data) { update(encoding::bytes_of(data)); }

    // The digest of everything fed so far; the hasher starts over afterwards.
    Sha256Digest finish();

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
};

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> data);
inline Sha256Digest hmac_sha256(std::string_view key, std::string_view data)
{
    return hmac_sha256(encoding::bytes_of(key), encoding::bytes_of(data));
}

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b);
inline bool constant_time_equal(std::string_view a, std::string_view b)
{
    return constant_time_equal(encoding::bytes_of(a), encoding::bytes_of(b));
}

// PBKDF2 with HMAC-SHA-256 (RFC 8018), 32 bytes of output.
using Key256 = std::array<std::uint8_t, 32>;
Key256 pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations);

inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

// AES-256-GCM without associated data: the ciphertext followed by its 16-byte tag. Sealing fails
// only for a plain text beyond the cipher's limit for one message; opening fails for another key,
// an altered text or one shorter than the tag.
std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(Key256 const& key,
    std::span<std::uint8_t const, GCM_NONCE_SIZE> nonce, std::span<std::uint8_t const> plain);
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(Key256 const& key,
    std::span<std::uint8_t const, GCM_NONCE_SIZE> nonce, std::span<std::uint8_t const> sealed);

inline constexpr std::size_t XCHACHA_NONCE_SIZE = 24;
inline constexpr std::size_t XCHACHA_TAG_SIZE = 16;

// XChaCha20-Poly1305 (the AEAD of RFC 8439 with a 24-byte nonce): the ciphertext followed by its
// 16-byte tag. Opening checks the tag in constant time before decrypting anything and fails for
// another key, associated data or an altered or too short text.
std::vector<std::uint8_t> xchacha20_poly1305_seal(Key256 const& key,
    std::span<std::uint8_t const, XCHACHA_NONCE_SIZE> nonce, std::span<std::uint8_t const> plain,
    std::span<std::uint8_t const> associated = {});
std::optional<std::vector<std::uint8_t>> xchacha20_poly1305_open(Key256 const& key,
    std::span<std::uint8_t const, XCHACHA_NONCE_SIZE> nonce, std::span<std::uint8_t const> sealed,
    std::span<std::uint8_t const> associated = {});

// Overwrites the bytes with zeros in a way the compiler keeps (for copies of keys).
void wipe(std::span<std::uint8_t> bytes);

// Fills the buffer from the kernel's secure random source.
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

} // namespace qlm::crypto
