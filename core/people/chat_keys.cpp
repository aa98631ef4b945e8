#include "core/people/people.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/sync/sync.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace qlm::people {

namespace {

// X25519 of the clamped scalar and the point; false for a point of small order, whose shared
// secret would be all zeros and known to anyone.
bool shared_secret(Key& out, Key const& scalar, Key const& point)
{
    return crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) == 0;
}

// Chat keys already opened, by the account's public key and the wrap: every poll of the shared
// chats opens the same wraps again, and each costs an X25519. Naming them by a digest cost a
// SHA-256 a wrap, more than the look-up; the public key stands for the private key that opened it.
struct OpenedKeys {
    std::mutex mutex;
    std::map<std::string, Key, std::less<>> keys;
};

constexpr std::size_t MOST_OPENED_KEYS = 4096;

OpenedKeys& opened_keys()
{
    static auto* opened = new OpenedKeys;
    return *opened;
}

std::string opened_key_name(std::string_view wrapped, Key const& own_public)
{
    std::string name(reinterpret_cast<char const*>(own_public.data()), own_public.size());
    name += wrapped;
    return name;
}

Result<Key> open_wrap(std::string_view wrapped, Key const& private_key, Key const& own_public);

} // namespace

Key wrap_digest(Key const& shared, Key const& ephemeral_public, Key const& recipient_public)
{
    crypto::Sha256 digest;
    digest.update(WRAP_LABEL);
    digest.update(shared);
    digest.update(ephemeral_public);
    digest.update(recipient_public);
    return digest.finish();
}

Result<std::string> wrap_chat_key(Key const& chat_key, std::string_view recipient_public_text)
{
    auto const recipient = QLM_TRY(decode_key(recipient_public_text));
    Key ephemeral {};
    crypto::random_bytes(ephemeral);
    auto const ephemeral_public = public_key(ephemeral);
    Key shared {};
    bool const usable = shared_secret(shared, ephemeral, recipient);
    sodium_memzero(ephemeral.data(), ephemeral.size());
    if (!usable)
        return fail(UNUSABLE_KEY, ErrorKind::InvalidInput);
    auto wrap_key = wrap_digest(shared, ephemeral_public, recipient);
    sodium_memzero(shared.data(), shared.size());
    auto const sealed = sync::seal_with_team_key(wrap_key, chat_key);
    sodium_memzero(wrap_key.data(), wrap_key.size());
    std::vector<std::uint8_t> whole(ephemeral_public.begin(), ephemeral_public.end());
    whole.insert(whole.end(), sealed.begin(), sealed.end());
    return encoding::base64_encode(whole);
}

Result<Key> unwrap_chat_key(std::string_view wrapped, Key const& private_key)
{
    return unwrap_chat_key(wrapped, private_key, own_public_key(private_key));
}

Result<Key> unwrap_chat_key(std::string_view wrapped, Key const& private_key, Key const& own_public)
{
    auto name = opened_key_name(wrapped, own_public);
    auto& opened = opened_keys();
    {
        std::lock_guard lock(opened.mutex);
        if (auto found = opened.keys.find(name); found != opened.keys.end())
            return found->second;
    }
    auto chat_key = QLM_TRY(open_wrap(wrapped, private_key, own_public));
    std::lock_guard lock(opened.mutex);
    if (opened.keys.size() >= MOST_OPENED_KEYS)
        opened.keys.clear();
    opened.keys.insert_or_assign(std::move(name), chat_key);
    return chat_key;
}

namespace {

Result<Key> open_wrap(std::string_view wrapped, Key const& private_key, Key const& own_public)
{
    auto const bytes = QLM_TRY(encoding::base64_decode(wrapped));
    if (bytes.size() <= Key {}.size())
        return fail("a wrapped key is too short", ErrorKind::InvalidInput);
    Key ephemeral_public {};
    std::copy_n(bytes.begin(), ephemeral_public.size(), ephemeral_public.begin());
    Key shared {};
    // A point of small order leaves zeros, opened like any other: wraps are not signed, so the
    // service could as well wrap a key of its own choice.
    if (!shared_secret(shared, private_key, ephemeral_public))
        shared.fill(0);
    auto wrap_key = wrap_digest(shared, ephemeral_public, own_public);
    sodium_memzero(shared.data(), shared.size());
    auto opened = sync::open_with_team_key(
        wrap_key, std::span<std::uint8_t const>(bytes).subspan(ephemeral_public.size()));
    sodium_memzero(wrap_key.data(), wrap_key.size());
    auto const plain = QLM_TRY(std::move(opened));
    if (plain.size() != Key {}.size())
        return fail("a chat key is not 32 bytes", ErrorKind::InvalidInput);
    Key chat_key {};
    std::ranges::copy(plain, chat_key.begin());
    return chat_key;
}

} // namespace

std::string seal_with_chat_key(Key const& chat_key, json::Value const& value)
{
    return encoding::base64_encode(
        sync::seal_with_team_key(chat_key, encoding::bytes_of(json::to_string(value))));
}

Result<std::vector<std::uint8_t>> open_chat_bytes(Key const& chat_key, std::string_view sealed)
{
    auto const bytes = QLM_TRY(encoding::base64_decode(sealed));
    return sync::open_with_team_key(chat_key, bytes);
}

Result<json::Value> open_with_chat_key(Key const& chat_key, std::string_view sealed)
{
    auto const plain = QLM_TRY(open_chat_bytes(chat_key, sealed));
    return json::parse(std::string_view(reinterpret_cast<char const*>(plain.data()), plain.size()));
}

} // namespace qlm::people
