/*
 * Gets the team key from the secrets and uses it to seal bodies, sign requests and name the team.
 * Nothing is kept between calls: a caller takes the key from team_key and hands it to each of the
 * other functions. A sealed body starts with its nonce, which is how opening finds it again
 * without being told. Verifying a request computes the signature anew with the function that
 * signs, so both sides agree on the signed text.
 */
#include "core/sync/sync.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace qlm::sync {

namespace {

// Fixed on every node: changing either splits every existing team.
constexpr std::string_view TEAM_KEY_LABEL = "qlm:sync:team-key:1";
constexpr std::string_view TEAM_ID_LABEL = "qlm:team-id:";
// An edit that adds or drops a character stops the build here, before nodes could derive different
// keys.
static_assert(TEAM_KEY_LABEL.size() == 19 && TEAM_ID_LABEL.size() == 12);

constexpr std::int64_t SIGNATURE_WINDOW_S = 300;

// Reads an entry of 64 hexadecimal digits, blanks around them allowed, as 32 bytes. A missing
// entry, text that is not hexadecimal and a wrong length all give none, so the caller can go on to
// another entry.
std::optional<TeamKey> key_of(config::Secrets const& secrets, char const* name)
{
    auto const found = secrets.find(name);
    if (found == secrets.end())
        return std::nullopt;
    auto decoded = encoding::hex_decode(text::trim(found->second));
    if (!decoded || decoded->size() != TEAM_KEY_SIZE) {
        if (decoded)
            crypto::wipe(*decoded);
        return std::nullopt;
    }
    TeamKey key {};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    // Freeing the vector would leave the key's bytes in the released memory, so they are cleared
    // first.
    crypto::wipe(*decoded);
    return key;
}

// A copy of the key that is cleared on every way out of the call.
struct KeyCopy {
    crypto::Key256 bytes;
    explicit KeyCopy(TeamKey const& key)
        : bytes(key)
    {
    }
    // Without copying, the bytes this object's destructor clears are the only ones it ever held.
    KeyCopy(KeyCopy const&) = delete;
    KeyCopy& operator=(KeyCopy const&) = delete;
    ~KeyCopy() { crypto::wipe(bytes); }
};

// An optional single sign, then one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_time_text(std::string_view text)
{
    // std::from_chars reads a "-" but refuses a "+", so the plus is cut off while the minus stays
    // in the text and is only skipped for the digit test. "+-5" fails: after the plus is gone,
    // "-5" is tested as digits.
    std::size_t digits_start = 0;
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    else if (!text.empty() && text.front() == '-')
        digits_start = 1;
    auto const digits = text.substr(digits_start);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    // Digits alone do not make a value: 9223372036854775808 is one past the range and gives none.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// A wrap key that cannot be read counts as absent, so the pairing key then applies. That one is
// used as stored, while the wrap key is hashed first.
std::optional<TeamKey> team_key(config::Secrets const& secrets)
{
    if (auto key = account_team_key(secrets))
        return key;
    return key_of(secrets, TEAM_KEY_SECRET);
}

std::optional<TeamKey> account_team_key(config::Secrets const& secrets)
{
    auto wrap = key_of(secrets, WRAP_KEY_SECRET);
    if (!wrap)
        return std::nullopt;
    // Label first, then key: the order is part of the result, and every node must keep it to reach
    // the same team key.
    crypto::Sha256 hasher;
    hasher.update(TEAM_KEY_LABEL);
    hasher.update(*wrap);
    crypto::wipe(*wrap);
    return hasher.finish();
}

std::string new_team_key_hex()
{
    TeamKey key {};
    crypto::random_bytes(key);
    auto text = encoding::hex_encode(key);
    crypto::wipe(key);
    return text;
}

std::vector<std::uint8_t> seal_with_team_key(TeamKey const& key, std::span<std::uint8_t const> plain)
{
    KeyCopy const copy(key);
    // 100 plain bytes give 140: the nonce in bytes 0 to 23, then 116 of ciphertext and tag. The
    // nonce is filled in place and must be random before the seal reads it.
    std::vector<std::uint8_t> sealed(SEAL_OVERHEAD + plain.size());
    std::span<std::uint8_t, crypto::XCHACHA_NONCE_SIZE> const nonce(sealed.data(), crypto::XCHACHA_NONCE_SIZE);
    crypto::random_bytes(nonce);
    auto const body = crypto::xchacha20_poly1305_seal(copy.bytes, nonce, plain);
    std::copy(body.begin(), body.end(), sealed.begin() + crypto::XCHACHA_NONCE_SIZE);
    return sealed;
}

std::string seal_text_with_team_key(TeamKey const& key, std::string plain)
{
    KeyCopy const copy(key);
    std::array<std::uint8_t, crypto::XCHACHA_NONCE_SIZE> nonce {};
    crypto::random_bytes(nonce);
    auto body = crypto::xchacha20_poly1305_seal(copy.bytes, nonce, encoding::bytes_of(plain));
    // Swapping with an empty string releases the buffer, which clear() need not do. It has to
    // happen after sealing and before the reserve below, or three large buffers would exist at
    // once.
    std::string {}.swap(plain);
    std::string sealed;
    sealed.reserve(nonce.size() + body.size());
    sealed.append(reinterpret_cast<char const*>(nonce.data()), nonce.size());
    sealed.append(reinterpret_cast<char const*>(body.data()), body.size());
    return sealed;
}

Result<std::vector<std::uint8_t>> open_with_team_key(TeamKey const& key, std::span<std::uint8_t const> sealed)
{
    // The nonce span and the subspan below rely on this length. Exactly 40 bytes go on to the tag
    // check, as a sealed empty body.
    if (sealed.size() < SEAL_OVERHEAD)
        return fail("sealed body too short", ErrorKind::InvalidInput);
    KeyCopy const copy(key);
    std::span<std::uint8_t const, crypto::XCHACHA_NONCE_SIZE> const nonce(
        sealed.data(), crypto::XCHACHA_NONCE_SIZE);
    auto plain = crypto::xchacha20_poly1305_open(copy.bytes, nonce, sealed.subspan(crypto::XCHACHA_NONCE_SIZE));
    if (!plain)
        return fail("sealed body did not open: wrong team key or tampered", ErrorKind::InvalidInput);
    return std::move(*plain);
}

Result<std::vector<std::uint8_t>> open_text_with_team_key(TeamKey const& key, std::string sealed)
{
    auto plain = open_with_team_key(key, encoding::bytes_of(sealed));
    std::string {}.swap(sealed);
    return plain;
}

std::string sign_peer_request(
    TeamKey const& key, std::string_view node_id, std::string_view time, std::string_view path)
{
    std::string signed_text;
    // The 2 is for the two bars. The time is signed as text, so "+100" and "100" have different
    // signatures though they parse to the same second.
    signed_text.reserve(node_id.size() + time.size() + path.size() + 2);
    signed_text.append(node_id).append("|").append(time).append("|").append(path);
    return encoding::hex_encode(crypto::hmac_sha256(key, encoding::bytes_of(signed_text)));
}

bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature, std::int64_t now_s)
{
    // With now_s at 1000, times from 700 to 1300 pass, and 699 or 1301 is refused before any HMAC
    // is computed.
    auto const sent = parse_time_text(time);
    if (!sent)
        return false;
    // Far-apart values would overflow a plain subtraction.
    if ((*sent > now_s && static_cast<std::uint64_t>(*sent) - static_cast<std::uint64_t>(now_s) > SIGNATURE_WINDOW_S)
        || (*sent < now_s && static_cast<std::uint64_t>(now_s) - static_cast<std::uint64_t>(*sent) > SIGNATURE_WINDOW_S))
        return false;
    return crypto::constant_time_equal(sign_peer_request(key, node_id, time, path), signature);
}

bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature)
{
    // Whole seconds since the Unix epoch, the unit the time text is compared in.
    auto const now_s = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return verify_peer_request(key, node_id, time, path, signature, now_s);
}

std::string team_id_hex(TeamKey const& key)
{
    crypto::Sha256 hasher;
    // A label other than the key derivation's keeps the two hashes apart; the same key gives the
    // same id on every node.
    hasher.update(TEAM_ID_LABEL);
    hasher.update(key);
    return encoding::hex_encode(hasher.finish());
}

} // namespace qlm::sync
