#include "core/base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qlm::crypto {

namespace {

[[noreturn]] void openssl_failed(char const* what)
{
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// sodium_init makes the random source safe to use from many threads; it is itself thread-safe.
void ensure_sodium()
{
    static bool const ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("fatal: libsodium could not be initialised\n", stderr);
        std::abort();
    }
}

} // namespace

Sha256Digest sha256(std::span<std::uint8_t const> data)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1
        || length != SHA256_SIZE)
        openssl_failed("SHA-256");
    return digest;
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        openssl_failed("SHA-256 set-up");
}

void Sha256::update(std::span<std::uint8_t const> data)
{
    if (EVP_DigestUpdate(m_context.get(), data.data(), data.size()) != 1)
        openssl_failed("SHA-256 update");
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != SHA256_SIZE
        || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        openssl_failed("SHA-256 finish");
    return digest;
}

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> data)
{
    Sha256Digest mac {};
    unsigned int length = 0;
    // HMAC() takes a null key pointer as "no key given"; an empty key must still be a valid pointer.
    static std::uint8_t const empty_key = 0;
    void const* key_data = key.empty() ? &empty_key : key.data();
    if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
            &length)
            == nullptr
        || length != SHA256_SIZE)
        openssl_failed("HMAC-SHA256");
    return mac;
}

bool constant_time_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b)
{
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out)
{
    if (out.empty())
        return;
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    random_bytes(bytes);
    return bytes;
}

} // namespace qlm::crypto
