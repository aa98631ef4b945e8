/*
 * Gives the account's X25519 private key and what is derived from keys: public keys, their text
 * form and safety codes. person_keys looks in the local secrets first, then asks the account
 * service for its sealed copy, and makes a new key only when neither has one. A key that came by
 * way of the service is saved locally, so later calls stop at the first step. Beside this,
 * own_public_key shares one kept result between threads.
 */
#include "core/people/people.hpp"

#include "core/account/account.hpp"
#include "core/account/client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace qlm::people {

namespace {

constexpr std::size_t SAFETY_GROUPS = 8;

Result<Key> key_of(std::vector<std::uint8_t> const& bytes, std::string_view wrong_length)
{
    // Checked before the copy, as longer input would write past the fixed array.
    if (bytes.size() != Key {}.size())
        return fail(std::string(wrong_length), ErrorKind::InvalidInput);
    Key key {};
    std::ranges::copy(bytes, key.begin());
    return key;
}

Result<Key> open_stored(account::Key const& wrap_key, std::string_view sealed)
{
    auto opened = QLM_TRY(account::open_sealed(wrap_key, sealed));
    auto key = key_of(opened, "the stored key is not 32 bytes");
    // The bytes are in `key` by now or were refused for their length; wiping here covers both.
    sodium_memzero(opened.data(), opened.size());
    return key;
}

// Opens the account's stored pair, or makes one and puts it; a put that finds a pair stored by
// another device switches to that one.
Result<Key> fetch_or_make(engine::Engine const& engine, account::Key const& wrap_key)
{
    auto stored = QLM_TRY(account::call(engine, "people_keys_get", json::Object {}));
    // Missing, empty or not a text all count as nothing stored yet.
    if (auto sealed = text_of(stored, "sealed_private"); !sealed.empty())
        return open_stored(wrap_key, sealed);
    Key made {};
    crypto::random_bytes(made);
    auto sealed = account::seal(wrap_key, std::span<std::uint8_t const>(made));
    if (!sealed) {
        sodium_memzero(made.data(), made.size());
        return fail(sealed.error());
    }
    auto put = account::call(engine, "people_keys_put",
        json::Object {{"public", public_key_text(made)}, {"sealed_private", *sealed}});
    if (!put) {
        sodium_memzero(made.data(), made.size());
        return fail(put.error());
    }
    // Only a true boolean means another device was first; a reply without one leaves the new key
    // as the account's.
    auto const* exists = put->find("exists");
    if (!exists || !exists->is_bool() || !exists->bool_value())
        return made;
    sodium_memzero(made.data(), made.size());
    auto again = QLM_TRY(account::call(engine, "people_keys_get", json::Object {}));
    return open_stored(wrap_key, text_of(again, "sealed_private"));
}

// The public key of the last private key asked for, by a digest of that key: each poll of the
// shared chats needs the account's own, and each X25519 costs more than the digest.
struct KeptOwnPublic {
    std::mutex mutex;
    std::optional<Key> name;
    Key public_key {};
};

constexpr std::string_view OWN_PUBLIC_LABEL = "qlm-own-public-key";

KeptOwnPublic& kept_own_public()
{
    // Allocated once and never freed, so a thread still running at exit finds the mutex alive.
    static auto* kept = new KeptOwnPublic;
    return *kept;
}

// The digest stands in for the private key, so the kept state holds no copy of it.
Key own_key_name(Key const& private_key)
{
    crypto::Sha256 digest;
    digest.update(OWN_PUBLIC_LABEL);
    digest.update(private_key);
    return digest.finish();
}

} // namespace

Result<Key> decode_key(std::string_view text)
{
    auto bytes = QLM_TRY(encoding::base64_decode(text));
    return key_of(bytes, "a key is not 32 bytes");
}

Key public_key(Key const& private_key)
{
    Key out {};
    // libsodium clamps its own copy of the scalar as RFC 7748 does.
    crypto_scalarmult_curve25519_base(out.data(), private_key.data());
    return out;
}

Key own_public_key(Key const& private_key)
{
    auto const name = own_key_name(private_key);
    auto& kept = kept_own_public();
    {
        std::lock_guard lock(kept.mutex);
        if (kept.name == name)
            return kept.public_key;
    }
    // Computed outside the lock, so two threads may both do the work. Name and key are then
    // replaced under one lock, so a name is never paired with another key's result.
    auto const made = public_key(private_key);
    std::lock_guard lock(kept.mutex);
    kept.name = name;
    kept.public_key = made;
    return made;
}

std::string public_key_text(Key const& private_key)
{
    return encoding::base64_encode(public_key(private_key));
}

Result<Key> person_keys(engine::Engine const& engine)
{
    auto kept = QLM_TRY(config::find_secret(engine.paths.account_dir, PRIVATE_KEY_SECRET));
    if (kept) {
        // A damaged entry ends in an error here; it does not fall through to the service.
        auto key = decode_key(*kept);
        sodium_memzero(kept->data(), kept->size());
        return key;
    }
    auto wrap_key = account::wrap_key(engine);
    if (!wrap_key)
        return fail(NEEDS_PASSWORD, ErrorKind::Locked);
    auto key = fetch_or_make(engine, *wrap_key);
    sodium_memzero(wrap_key->data(), wrap_key->size());
    if (!key)
        return key;
    auto const text = encoding::base64_encode(*key);
    auto saved = config::update_secrets(engine.paths.account_dir, [&](config::Secrets& stored) -> Result<> {
        stored[PRIVATE_KEY_SECRET] = text;
        return {};
    });
    if (!saved) {
        // The put has been done by now, so a later call can open the service's copy instead of
        // making another key.
        sodium_memzero(key->data(), key->size());
        return fail(saved.error());
    }
    return key;
}

std::string code_group(std::span<std::uint8_t const, 4> group)
{
    std::uint32_t value = 0;
    // Bytes 00 01 00 07 give 65543, and modulo 10000 that is "5543"; a value of 7 is padded to
    // "0007".
    for (auto byte : group)
        value = (value << 8) | byte;
    return fmt::format("{:04}", value % 10000);
}

Result<std::string> safety_code(std::string_view first_public, std::string_view second_public)
{
    auto const first = QLM_TRY(decode_key(first_public));
    auto const second = QLM_TRY(decode_key(second_public));
    crypto::Sha256 digest;
    digest.update(SAFETY_CODE_LABEL);
    // The order counts: the same two keys swapped give a different digest and so another code.
    digest.update(first);
    digest.update(second);
    auto const sum = digest.finish();
    std::string code;
    // Eight groups of four bytes use up the 32-byte digest exactly; a ninth would read past its
    // end.
    for (std::size_t group = 0; group < SAFETY_GROUPS; ++group) {
        if (group > 0)
            code += ' ';
        code += code_group(std::span<std::uint8_t const, 4>(sum.data() + group * 4, 4));
    }
    return code;
}

// Compares with the exact key text stored for the account, so a changed key is no longer verified.
// A failed read or a missing entry counts as not verified.
bool is_verified(engine::Engine const& engine, std::string_view account_id, std::string_view public_text)
{
    if (public_text.empty())
        return false;
    auto stored = store::kv_get(engine.store, store::PEOPLE_VERIFIED_PREFIX + std::string(account_id));
    return stored && *stored && **stored == public_text;
}

} // namespace qlm::people
