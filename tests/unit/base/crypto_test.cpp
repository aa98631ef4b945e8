/*
 * Checks digests, MACs, key derivation and authenticated ciphers against published vectors, and
 * checks that altered or mismatched input is refused. Results are bytes, so hex() turns them into
 * text that can be compared with a literal, and unhex() turns literals into input. The cipher
 * tests seal first and hand the same sealed bytes to the later open calls, so a wrong seal upsets
 * the checks after it as well. Random bytes have no expected value and are checked for size and
 * difference instead.
 */
#include "core/base/crypto.hpp"

#include "core/base/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace qlm {
namespace {

std::string hex(std::span<std::uint8_t const> bytes)
{
    return encoding::hex_encode(bytes);
}

// Malformed hex aborts the test program, because QLM_MUST does so on an error. That suits literals
// written in a test, where bad hex is a mistake in the test itself.
encoding::Bytes unhex(std::string_view text)
{
    return QLM_MUST(encoding::hex_decode(text));
}

TEST(Crypto, Sha256KnownVectors)
{
    struct Case {
        char const* name;
        std::string input;
        char const* digest;
    };
    // The two-block input is 56 bytes long. With the 0x80 byte and the 8-byte length that SHA-256
    // appends it needs at least 65 bytes, one more than a block holds, so the padding spills into
    // a second block.
    Case const cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(crypto::sha256(c.input)), c.digest);

        // Fed in uneven pieces, the incremental hasher agrees; finish() starts it over.
        crypto::Sha256 hasher;
        std::string_view rest = c.input;
        // Pieces of 1, 4, 13, 40 and so on bytes cross block boundaries at different places. The
        // 56-byte input goes in as 1, 4, 13 and a last 38; the empty input skips the loop, so
        // finish() is also checked with no update() before it.
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
            std::size_t take = std::min(piece, rest.size());
            hasher.update(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        EXPECT_EQ(hex(hasher.finish()), c.digest);
        // The same object hashes the input again in one piece; anything left over from the first
        // digest would change this one.
        hasher.update(c.input);
        EXPECT_EQ(hex(hasher.finish()), c.digest);
    }
}

TEST(Crypto, Sha256FromManyThreadsAtOnceAgrees)
{
    // All threads make their first hashers together, so that the first use races too.
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    // Each thread writes to its own vector, and the vectors are read after the joins, so no lock
    // is needed.
    std::array<std::vector<std::string>, THREADS> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round) {
                crypto::Sha256 hasher;
                hasher.update("a");
                hasher.update("bc");
                seen[t].push_back(hex(hasher.finish()));
                seen[t].push_back(hex(crypto::sha256("abc")));
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (auto const& digests : seen) {
        // Two digests in each of 50 rounds.
        ASSERT_EQ(digests.size(), 100u);
        for (auto const& digest : digests)
            EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

TEST(Crypto, HmacSha256Rfc4231)
{
    struct Case {
        char const* name;
        encoding::Bytes key;
        encoding::Bytes data;
        char const* mac;
    };
    auto text = [](std::string_view s) { return encoding::Bytes(s.begin(), s.end()); };
    // SHA-256 works on 64-byte blocks, so the 131-byte keys of cases 6 and 7 are hashed down to 32
    // bytes first, while the shorter keys are padded with zeros. The table covers both ways of
    // preparing a key.
    Case const cases[] = {
        {"case 1", encoding::Bytes(20, 0x0b), text("Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text("Jefe"), text("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", encoding::Bytes(20, 0xaa), encoding::Bytes(50, 0xdd),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), encoding::Bytes(50, 0xcd),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6: key longer than a block", encoding::Bytes(131, 0xaa),
            text("Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", encoding::Bytes(131, 0xaa),
            text("This is a test using a larger than block-size key and a larger than block-size data. "
                 "The key "
                 "needs to be hashed before being used by the HMAC algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(crypto::hmac_sha256(c.key, c.data)), c.mac);
    }
    // An empty key is a key of no bytes, not a missing one.
    EXPECT_EQ(
        hex(crypto::hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual)
{
    EXPECT_TRUE(crypto::constant_time_equal("", ""));
    EXPECT_TRUE(crypto::constant_time_equal("secret", "secret"));
    EXPECT_FALSE(crypto::constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(crypto::constant_time_equal("secret", "secret2")) << "a prefix is not equal";
    EXPECT_FALSE(crypto::constant_time_equal("", "x"));
}

TEST(Crypto, RandomBytesFillTheBuffer)
{
    EXPECT_TRUE(crypto::random_bytes(0).empty());
    auto first = crypto::random_bytes(32);
    auto second = crypto::random_bytes(32);
    ASSERT_EQ(first.size(), 32u);
    // Two independent draws of 32 bytes agree with a probability of 2^-256, so a match here points
    // to a broken generator and not to bad luck. The comparison with zeros notices a buffer that
    // was sized but not filled.
    EXPECT_NE(first, second);
    EXPECT_NE(first, encoding::Bytes(32, 0));
}

} // namespace
} // namespace qlm

namespace qlm::crypto {
namespace {

TEST(Crypto, Pbkdf2Sha256KnownVectors)
{
    // RFC 7914 section 11, and the common 4096-round vector, first 32 bytes each.
    EXPECT_EQ(encoding::hex_encode(pbkdf2_sha256("passwd", "salt", 1)),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    // One round is a single HMAC per block; 4096 rounds also exercise the chain, where each HMAC
    // takes the previous one as input and is XORed into the result.
    EXPECT_EQ(encoding::hex_encode(pbkdf2_sha256("password", "salt", 4096)),
        "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(Crypto, Aes256GcmKnownVectorsAndRefusals)
{
    // NIST GCM test cases 13 and 14: zero key, zero nonce.
    Key256 const key {};
    std::array<std::uint8_t, GCM_NONCE_SIZE> const nonce {};
    auto empty = aes256_gcm_seal(key, nonce, {});
    ASSERT_TRUE(empty);
    // With nothing to encrypt, the output is the 16-byte tag alone.
    EXPECT_EQ(encoding::hex_encode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
    std::array<std::uint8_t, 16> const zeros {};
    auto sealed = aes256_gcm_seal(key, nonce, zeros);
    ASSERT_TRUE(sealed);
    // Ciphertext first, then the tag: 16 + 16 bytes, hence 64 hex digits.
    EXPECT_EQ(
        encoding::hex_encode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

    auto opened = aes256_gcm_open(key, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, std::vector<std::uint8_t>(zeros.begin(), zeros.end()));

    auto altered = *sealed;
    // Byte 3 lies in the ciphertext, so the unchanged tag no longer matches it.
    altered[3] ^= 1;
    EXPECT_FALSE(aes256_gcm_open(key, nonce, altered));
    Key256 other {};
    other[0] = 1;
    EXPECT_FALSE(aes256_gcm_open(other, nonce, *sealed));
    // 15 bytes cannot even hold a tag, so the length alone makes this input invalid.
    EXPECT_FALSE(aes256_gcm_open(key, nonce, std::span(sealed->data(), 15)));
}

TEST(Crypto, XChaCha20Poly1305KnownVectorAndRefusals)
{
    // The AEAD test vector of the XChaCha20-Poly1305 draft (draft-irtf-cfrg-xchacha, A.3.1).
    Key256 key {};
    // The key bytes run from 0x80 to 0x9f and the nonce bytes below from 0x40 to 0x57, as the
    // vector prescribes.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    std::array<std::uint8_t, XCHACHA_NONCE_SIZE> nonce {};
    for (std::size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    auto const associated = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string_view const plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
                                   "for the future, sunscreen would be it.";
    // Associated data is authenticated but not encrypted. It adds nothing to the output, which is
    // 114 bytes of ciphertext followed by the 16-byte tag.
    auto const sealed = xchacha20_poly1305_seal(key, nonce, encoding::bytes_of(plain), associated);
    EXPECT_EQ(hex(sealed),
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3ff"
        "f921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");

    auto const opened = xchacha20_poly1305_open(key, nonce, sealed, associated);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

    auto altered = sealed;
    // The last byte belongs to the tag, so here the ciphertext is intact and the tag is wrong.
    altered.back() ^= 0x80;
    EXPECT_FALSE(xchacha20_poly1305_open(key, nonce, altered, associated));
    // Key, nonce and sealed bytes are right, but the tag also covers the associated data, which is
    // left out here.
    EXPECT_FALSE(xchacha20_poly1305_open(key, nonce, sealed));
    Key256 other = key;
    other[31] ^= 1;
    EXPECT_FALSE(xchacha20_poly1305_open(other, nonce, sealed, associated));
    EXPECT_FALSE(xchacha20_poly1305_open(key, nonce, std::span(sealed.data(), XCHACHA_TAG_SIZE - 1)));
}

} // namespace
} // namespace qlm::crypto
