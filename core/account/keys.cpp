#include "core/account/account.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::account {

namespace {

constexpr unsigned PBKDF2_ROUNDS = 600'000;

// Every computer of an account and the account's own web page must build the same salt.
std::string salt_for(std::string_view account_id, KeyPurpose purpose)
{
    return "qlm:" + std::string(account_id) + (purpose == KeyPurpose::Wrap ? ":wrap" : ":backup");
}

Result<Key> stored_key(engine::Engine const& engine, std::string_view name, std::string_view missing,
    std::string_view wrong_length, ErrorKind kind)
{
    auto secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    auto found = secrets.find(std::string(name));
    if (found == secrets.end())
        return fail(std::string(missing), kind);
    auto bytes = QLM_TRY(encoding::hex_decode(found->second));
    if (bytes.size() != Key {}.size())
        return fail(std::string(wrong_length), kind);
    Key key {};
    std::ranges::copy(bytes, key.begin());
    return key;
}

} // namespace

Key derive_key(std::string_view password, std::string_view account_id, KeyPurpose purpose)
{
    return crypto::pbkdf2_sha256(password, salt_for(account_id, purpose), PBKDF2_ROUNDS);
}

Error locked_error()
{
    return Error(LOCKED, ErrorKind::Locked);
}

Result<Key> wrap_key(engine::Engine const& engine)
{
    return stored_key(engine, WRAP_KEY_SECRET, LOCKED, LOCKED, ErrorKind::Locked);
}

Error key_not_taken_error(Error const& cause)
{
    return Error(fmt::format(
        "Your password is right, but the account service did not take this computer's key: {}. Try again in a minute.",
        cause.message()));
}

Error wrong_password_error(Error const&)
{
    return Error("That is not the account password.");
}

Result<Key> backup_key(engine::Engine const& engine)
{
    return stored_key(engine, BACKUP_KEY_SECRET,
        "Sign in again to turn backups on (the backup key is made from your password at sign-in).",
        "bad backup key", ErrorKind::Other);
}

Result<std::string> seal(Key const& key, std::span<std::uint8_t const> plain)
{
    std::array<std::uint8_t, crypto::GCM_NONCE_SIZE> nonce {};
    crypto::random_bytes(nonce);
    auto sealed = crypto::aes256_gcm_seal(key, nonce, plain);
    if (!sealed)
        return fail("could not seal");
    std::vector<std::uint8_t> whole(nonce.begin(), nonce.end());
    whole.insert(whole.end(), sealed->begin(), sealed->end());
    return encoding::base64_encode(whole);
}

Result<std::string> seal(Key const& key, std::string_view plain)
{
    return seal(key, encoding::bytes_of(plain));
}

Result<std::vector<std::uint8_t>> open_sealed(Key const& key, std::string_view sealed)
{
    auto const bytes = QLM_TRY(encoding::base64_decode(text::trim(sealed)));
    if (bytes.size() < crypto::GCM_NONCE_SIZE + 1)
        return fail("sealed data too short", ErrorKind::InvalidInput);
    std::span<std::uint8_t const> const all(bytes.data(), bytes.size());
    auto opened = crypto::aes256_gcm_open(
        key, all.first<crypto::GCM_NONCE_SIZE>(), all.subspan(crypto::GCM_NONCE_SIZE));
    if (!opened)
        return fail("the key does not open this data (wrong password?)", ErrorKind::InvalidInput);
    return std::move(*opened);
}

Result<std::string> account_api_key(engine::Engine const& engine)
{
    auto const secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    if (auto found = secrets.find(ACCOUNT_KEY_SECRET); found != secrets.end())
        return found->second;
    // Made under the secrets' lock, so that two first calls end with one key.
    std::string key;
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& stored) -> Result<> {
        auto [entry, made] = stored.try_emplace(ACCOUNT_KEY_SECRET, std::string());
        if (made)
            entry->second = ids::new_access_key();
        key = entry->second;
        return {};
    }));
    return key;
}

} // namespace qlm::account
