/*
 * Hashes, authenticates and encrypts data, derives keys and supplies random bytes on top of two
 * libraries. SHA-256, HMAC, PBKDF2 and AES-GCM reach libcrypto through openssl(), while
 * XChaCha20-Poly1305, comparison, wiping and random bytes use libsodium. Failures in hashing, key
 * derivation or library set-up end the process, so those functions return no error; the AES
 * functions and the XChaCha20 opening answer with an empty optional instead. The fetched digest
 * and the libsodium check are function statics, each set up at the first call that needs it.
 */
#include "core/base/crypto.hpp"

#include "core/base/shared_library.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qlm::crypto {

namespace {

// Being noreturn, it lets callers go straight on to return their result: a digest that was not
// filled in never leaves them.
[[noreturn]] void openssl_failed(char const* what)
{
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// libcrypto, opened at the first hash, MAC or cipher rather than at the program's start, which needs
// none: it is the largest library the loader would otherwise map and relocate.
// clang-format off
#define QLM_OPENSSL_FUNCTIONS(X) \
    X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) X(EVP_DecryptFinal_ex) \
    X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_Digest) X(EVP_DigestFinal_ex) \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_EncryptFinal_ex) X(EVP_EncryptInit_ex) \
    X(EVP_EncryptUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_MD_fetch) X(EVP_aes_256_gcm) \
    X(EVP_sha256) X(HMAC) X(PKCS5_PBKDF2_HMAC)
// clang-format on

struct OpenSsl {
    QLM_OPENSSL_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

QLM_DEFINE_LIBRARY_LOAD(OpenSsl, load_openssl, "libcrypto.so.3", QLM_OPENSSL_FUNCTIONS)

// Like a failed OpenSSL call, a library that cannot be opened ends the program: nothing here can
// go on without it.
OpenSsl const& openssl()
{
    auto loaded = load_openssl();
    if (!loaded) {
        std::fprintf(stderr, "fatal: %s\n", loaded.error().full_text().c_str());
        std::abort();
    }
    return **loaded;
}

// sodium_init makes the random source safe to use from many threads; it is itself thread-safe.
void ensure_sodium()
{
    // A static local is initialised once even if several threads arrive together. sodium_init
    // answers 1 when the library was already set up, for example by ed25519_verify, so anything
    // from 0 up counts as success.
    static bool const ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("fatal: libsodium could not be initialised\n", stderr);
        std::abort();
    }
}

// SHA-256 fetched from the provider once: EVP_sha256() makes every set-up look the algorithm up again
// under the library's lock, which cost more than hashing a key.
EVP_MD const* sha256_digest()
{
    // The lambda runs once, at the first hash. The digest is kept until the program ends and is
    // therefore never freed.
    static EVP_MD const* const digest = [] {
        auto* fetched = openssl().EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr)
            openssl_failed("SHA-256 fetch");
        return fetched;
    }();
    return digest;
}

} // namespace

// Hashes in one call. The length written is checked as well, since a shorter result would leave
// zeros at the end of the array.
Sha256Digest sha256(std::span<std::uint8_t const> data)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (openssl().EVP_Digest(
            data.data(), data.size(), digest.data(), &length, sha256_digest(), nullptr)
            != 1
        || length != SHA256_SIZE)
        openssl_failed("SHA-256");
    return digest;
}

// Defined here because the header only declares the context type, and freeing it takes the loaded
// library.
void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const
{
    openssl().EVP_MD_CTX_free(context);
}

// Leaves the hasher ready for update; calling finish straight away gives the digest of empty
// input.
Sha256::Sha256()
    : m_context(openssl().EVP_MD_CTX_new())
{
    if (!m_context || openssl().EVP_DigestInit_ex(m_context.get(), sha256_digest(), nullptr) != 1)
        openssl_failed("SHA-256 set-up");
}

// Where the data is cut makes no difference: "ab" followed by "c" gives the digest of "abc".
void Sha256::update(std::span<std::uint8_t const> data)
{
    if (openssl().EVP_DigestUpdate(m_context.get(), data.data(), data.size()) != 1)
        openssl_failed("SHA-256 update");
}

// Taking the digest closes the context, so it is initialised again at once; without that, the next
// update would not start a new message.
Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (openssl().EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != SHA256_SIZE
        || openssl().EVP_DigestInit_ex(m_context.get(), sha256_digest(), nullptr) != 1)
        openssl_failed("SHA-256 finish");
    return digest;
}

// The key may have any length up to an int: HMAC itself hashes a key longer than the 64-byte block
// of SHA-256 and pads a shorter one.
Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> data)
{
    Sha256Digest mac {};
    unsigned int length = 0;
    // openssl().HMAC() takes a null key pointer as "no key given"; an empty key must still be a valid
    // pointer.
    static std::uint8_t const empty_key = 0;
    void const* key_data = key.empty() ? &empty_key : key.data();
    if (openssl().HMAC(openssl().EVP_sha256(), key_data, static_cast<int>(key.size()), data.data(),
            data.size(), mac.data(), &length)
            == nullptr
        || length != SHA256_SIZE)
        openssl_failed("HMAC-SHA256");
    return mac;
}

// Password, salt and iteration count all shape the key, so a caller must keep the salt and count
// to derive it again. The 32 bytes are exactly one SHA-256 output, so the iterations are run
// through once.
Key256 pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations)
{
    Key256 key {};
    if (openssl().PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
            reinterpret_cast<unsigned char const*>(salt.data()), static_cast<int>(salt.size()),
            static_cast<int>(iterations), openssl().EVP_sha256(), static_cast<int>(key.size()), key.data())
        != 1)
        openssl_failed("PBKDF2");
    return key;
}

namespace {

// Owns the context of one message, so that the early returns in seal and open release it. After
// construction the pointer is never null.
struct CipherContext {
    CipherContext()
        : context(openssl().EVP_CIPHER_CTX_new())
    {
        if (!context)
            openssl_failed("cipher set-up");
    }
    ~CipherContext() { openssl().EVP_CIPHER_CTX_free(context); }
    // A copy would free the same context a second time.
    CipherContext(CipherContext const&) = delete;
    CipherContext& operator=(CipherContext const&) = delete;
    EVP_CIPHER_CTX* context;
};

// GCM's limit for one message: 2^32 - 2 blocks of 16 bytes.
constexpr std::uint64_t GCM_MAX_PLAIN = ((std::uint64_t {1} << 32) - 2) * 16;

} // namespace

// The nonce is not part of the output, so the caller must keep it for opening. It must never be
// used twice with one key: GCM then loses both its secrecy and its protection against forgery.
std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(Key256 const& key,
    std::span<std::uint8_t const, GCM_NONCE_SIZE> nonce, std::span<std::uint8_t const> plain)
{
    // The cipher's own limit is near 64 GiB, but EVP_EncryptUpdate takes its length as an int, so
    // the second test is reached first, just under 2 GiB.
    if (plain.size() > GCM_MAX_PLAIN || plain.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    CipherContext cipher;
    if (openssl().EVP_EncryptInit_ex(
            cipher.context, openssl().EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
        != 1)
        return std::nullopt;
    // GCM ciphertext is as long as the plain text: 100 bytes seal to 116, the last 16 being the
    // tag.
    std::vector<std::uint8_t> out(plain.size() + GCM_TAG_SIZE);
    int written = 0;
    // With no plain text, written stays 0 and the result is the tag alone.
    if (!plain.empty()
        && openssl().EVP_EncryptUpdate(
               cipher.context, out.data(), &written, plain.data(), static_cast<int>(plain.size()))
            != 1)
        return std::nullopt;
    int tail = 0;
    // GCM has no padding, so this adds no bytes, but the tag can be read only after it.
    if (openssl().EVP_EncryptFinal_ex(cipher.context, out.data() + written, &tail) != 1)
        return std::nullopt;
    if (openssl().EVP_CIPHER_CTX_ctrl(
            cipher.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_SIZE), out.data() + plain.size())
        != 1)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(Key256 const& key,
    std::span<std::uint8_t const, GCM_NONCE_SIZE> nonce, std::span<std::uint8_t const> sealed)
{
    // Checked before the subtraction below, which would wrap around for a text shorter than the
    // tag. Exactly 16 bytes are valid and open to an empty plain text.
    if (sealed.size() < GCM_TAG_SIZE || sealed.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    auto const length = sealed.size() - GCM_TAG_SIZE;
    CipherContext cipher;
    if (openssl().EVP_DecryptInit_ex(
            cipher.context, openssl().EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
        != 1)
        return std::nullopt;
    // Filled before the tag has been checked, so its contents must not be used or returned until
    // EVP_DecryptFinal_ex has succeeded.
    std::vector<std::uint8_t> plain(length);
    int written = 0;
    if (length > 0
        && openssl().EVP_DecryptUpdate(
               cipher.context, plain.data(), &written, sealed.data(), static_cast<int>(length))
            != 1)
        return std::nullopt;
    std::array<std::uint8_t, GCM_TAG_SIZE> tag {};
    // The control call takes a pointer to non-const data, which the sealed span cannot give, hence
    // the copy.
    std::copy_n(sealed.data() + length, GCM_TAG_SIZE, tag.data());
    // The expected tag has to be in place before the final step, which compares it.
    if (openssl().EVP_CIPHER_CTX_ctrl(
            cipher.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_SIZE), tag.data())
        != 1)
        return std::nullopt;
    int tail = 0;
    // This is where a wrong key, nonce, tag or altered text shows up; the bytes decrypted so far
    // are then dropped with the vector.
    if (openssl().EVP_DecryptFinal_ex(cipher.context, plain.data() + written, &tail) != 1)
        return std::nullopt;
    return plain;
}

// The associated data is authenticated but neither encrypted nor stored in the output, so opening
// needs the same bytes again, along with the nonce. At 24 bytes the nonce is long enough to be
// drawn at random for each message.
std::vector<std::uint8_t> xchacha20_poly1305_seal(Key256 const& key,
    std::span<std::uint8_t const, XCHACHA_NONCE_SIZE> nonce, std::span<std::uint8_t const> plain,
    std::span<std::uint8_t const> associated)
{
    ensure_sodium();
    std::vector<std::uint8_t> out(plain.size() + XCHACHA_TAG_SIZE);
    unsigned long long written = 0;
    // The null argument is the secret nonce of libsodium's general interface, which this cipher
    // does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(),
        associated.data(), associated.size(), nullptr, nonce.data(), key.data());
    return out;
}

std::optional<std::vector<std::uint8_t>> xchacha20_poly1305_open(Key256 const& key,
    std::span<std::uint8_t const, XCHACHA_NONCE_SIZE> nonce, std::span<std::uint8_t const> sealed,
    std::span<std::uint8_t const> associated)
{
    // Without this test the size below would wrap around: 10 - 16 is a huge number in std::size_t.
    if (sealed.size() < XCHACHA_TAG_SIZE)
        return std::nullopt;
    ensure_sodium();
    std::vector<std::uint8_t> plain(sealed.size() - XCHACHA_TAG_SIZE);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
            sealed.size(), associated.data(), associated.size(), nonce.data(), key.data())
        != 0)
        return std::nullopt;
    return plain;
}

bool constant_time_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b)
{
    // Leaving early here tells an observer the lengths differ, but nothing about the contents.
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes)
{
    // libsodium's, which the compiler may not remove as a dead store; libcrypto opens only on demand.
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

void random_bytes(std::span<std::uint8_t> out)
{
    if (out.empty())
        return;
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

// The vector converts to a span, so the call inside picks the other overload and not this one. A
// count of 0 gives an empty vector.
std::vector<std::uint8_t> random_bytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    random_bytes(bytes);
    return bytes;
}

} // namespace qlm::crypto
