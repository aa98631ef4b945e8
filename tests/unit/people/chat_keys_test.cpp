/*
 * Checks how a chat key is wrapped for one recipient's public key and how values are sealed under
 * that chat key. Keys are random on each run, so the tests pin lengths, round trips and error
 * texts instead of exact bytes. The damage test also builds wraps by hand, following a sender's
 * steps, to reach payload lengths that wrapping a `Key` cannot produce. The tests share no state.
 */
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/people/people.hpp"
#include "core/sync/sync.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qlm::people {
namespace {

Key random_key()
{
    Key key {};
    crypto::random_bytes(key);
    return key;
}

std::size_t decoded_size(std::string_view text)
{
    // The result is dereferenced unchecked, so `text` must be valid base64.
    return encoding::base64_decode(text)->size();
}

// Success becomes the word "opened", so a key that opens unexpectedly shows up as a plain text
// mismatch.
std::string error_of(Result<Key> const& result)
{
    return result ? std::string("opened") : result.error().message();
}

TEST(ChatKeys, WrapsOpenForTheirRecipientOnly)
{
    auto const ann = random_key(), ben = random_key(), chat = random_key();
    auto const first = wrap_chat_key(chat, public_key_text(ann));
    auto const second = wrap_chat_key(chat, public_key_text(ann));
    ASSERT_TRUE(first && second);
    // A wrap is the 32-byte ephemeral public key and then the sealed 32-byte chat key. Sealing
    // adds 40 bytes, so 32 + 32 + 40 = 104, which base64 writes as 35 groups of four characters,
    // 140.
    EXPECT_EQ(first->size(), 140u);
    EXPECT_EQ(decoded_size(*first), 104u);
    EXPECT_NE(*first, *second) << "each wrap has its own ephemeral key and nonce";
    EXPECT_EQ(*unwrap_chat_key(*first, ann), chat);
    EXPECT_EQ(*unwrap_chat_key(*second, ann), chat);
    EXPECT_EQ(error_of(unwrap_chat_key(*first, ben)), "sealed body did not open: wrong team key or tampered");
    EXPECT_EQ(wrap_chat_key(chat, "not a key").error().message().empty(), false);
    EXPECT_EQ(wrap_chat_key(chat, encoding::base64_encode(std::string(31, 'k'))).error().message(),
        "a key is not 32 bytes");
    // The identity point's shared secret is zeros, known to anyone.
    EXPECT_EQ(
        wrap_chat_key(chat, encoding::base64_encode(std::string(32, '\0'))).error().message(), UNUSABLE_KEY);
}

TEST(ChatKeys, DamagedWrapsFailByTheirCause)
{
    auto const ann = random_key(), chat = random_key();
    auto const good = *encoding::base64_decode(*wrap_chat_key(chat, public_key_text(ann)));
    // Cuts the good wrap to `size` bytes. The first 32 are the public key, so 71 leaves 39 sealed
    // bytes, one fewer than sealing adds.
    auto bytes_with = [&](std::size_t size) {
        auto bytes = good;
        bytes.resize(size, 1);
        return encoding::base64_encode(bytes);
    };
    // A wrap whose sealed part carries a key of the wrong length, made as a sender would.
    auto payload_of = [&](std::size_t size) {
        auto const ephemeral = random_key();
        auto const eph_public = public_key(ephemeral);
        Key shared {};
        auto const recipient = public_key(ann);
        EXPECT_EQ(crypto_scalarmult_curve25519(shared.data(), ephemeral.data(), recipient.data()), 0);
        // The sealing key is a digest of the shared secret and both public keys, so the payload
        // opens for Ann and only its length is at fault.
        auto const sealed = sync::seal_with_team_key(
            wrap_digest(shared, eph_public, recipient), std::vector<std::uint8_t>(size, 'c'));
        // Sized first and copied into: GCC 12's -Warray-bounds takes an insert after the public key
        // for a write past its 32 bytes in optimised builds.
        std::vector<std::uint8_t> whole(eph_public.size() + sealed.size());
        std::ranges::copy(sealed, std::ranges::copy(eph_public, whole.begin()).out);
        return encoding::base64_encode(whole);
    };
    auto tampered = good;
    // Index 60 lies past the public key, in the sealed part, so the length checks pass and the
    // opening fails.
    tampered[60] ^= 1;
    struct Case {
        std::string text;
        std::string error;
    };
    for (auto const& [text, error] : std::vector<Case> {
             {bytes_with(32), "a wrapped key is too short"},
             {bytes_with(33), "sealed body too short"},
             {bytes_with(71), "sealed body too short"},
             {encoding::base64_encode(tampered), "sealed body did not open: wrong team key or tampered"},
             {payload_of(31), "a chat key is not 32 bytes"},
             {payload_of(33), "a chat key is not 32 bytes"},
         }) {
        EXPECT_EQ(error_of(unwrap_chat_key(text, ann)), error) << text.size();
    }
    EXPECT_FALSE(unwrap_chat_key("@@@@", ann));
}

TEST(ChatKeys, SealedValuesAreTheirCompactJsonAndFortyBytes)
{
    auto const key = random_key(), other_version = random_key();
    auto const sealed = seal_with_chat_key(key, json::Value("abc"));
    // The JSON text keeps its quotes, so it is 5 bytes; 5 + 40 = 45 bytes, or 60 characters of
    // base64.
    EXPECT_EQ(sealed.size(), 60u);
    EXPECT_EQ(decoded_size(sealed), 45u);
    EXPECT_EQ(*open_with_chat_key(key, sealed), json::Value("abc"));
    auto const object = json::Object {{"text", "hi"}, {"model", nullptr}};
    EXPECT_EQ(decoded_size(seal_with_chat_key(key, object)), json::to_string(object).size() + 40);
    EXPECT_EQ(open_with_chat_key(other_version, sealed).error().message(),
        "sealed body did not open: wrong team key or tampered");
    // One byte short of the 40 that even an empty value would take.
    EXPECT_EQ(open_with_chat_key(key, encoding::base64_encode(std::string(39, 'x'))).error().message(),
        "sealed body too short");
    EXPECT_FALSE(open_with_chat_key(key, "not base64"));
}

} // namespace
} // namespace qlm::people
