/*
 * Reads the public key out of its text and checks pack signatures with it. The signature covers
 * one string joined from the tag, program version, sequence number and archive digest, so changing
 * any of them makes the check fail. The short verify_pack_signature parses the built-in key and
 * passes it to the long one.
 */
#include "core/base/ed25519.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/uipack/uipack.hpp"

#include <fmt/format.h>

namespace qlm::uipack {

std::optional<PublicKey> parse_public_key(std::string_view key_text)
{
    std::size_t start = 0;
    while (start <= key_text.size()) {
        // The last line may lack a newline: find then gives npos, which min turns into the text's
        // size. For "ab\ncd" start goes 0, 3, 6, and 6 is past the size of 5, so the loop ends.
        auto const end = std::min(key_text.find('\n', start), key_text.size());
        auto const line = text::trim(key_text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with('#'))
            continue;
        // Only the first key line counts.
        auto decoded = encoding::base64_decode(line);
        // The size must be checked before the copy below, which writes into an array of fixed
        // length.
        if (!decoded || decoded->size() != crypto::ED25519_PUBLIC_KEY_SIZE)
            return std::nullopt;
        PublicKey key {};
        std::copy(decoded->begin(), decoded->end(), key.begin());
        return key;
    }
    return std::nullopt;
}

std::optional<PublicKey> pack_public_key()
{
    return parse_public_key(pack_key_text());
}

std::string signed_message(std::string_view app, std::uint64_t seq, std::string_view sha256)
{
    // App "1.2", seq 7 and digest "ab" give "qlm-ui-pack|1.2|7|ab". The signer must build the same
    // bytes, so any change here invalidates existing signatures.
    return fmt::format("{}|{}|{}|{}", SIGNED_TAG, app, seq, sha256);
}

Result<> verify_pack_signature(std::optional<PublicKey> const& key, std::string_view app, std::uint64_t seq,
    std::string_view sha256, std::string_view sig)
{
    if (!key)
        return fail(NO_PACKS, ErrorKind::InvalidInput);
    auto const signature = encoding::base64_decode(text::trim(sig));
    if (!signature)
        return fail(SIGNATURE_NOT_BASE64, ErrorKind::InvalidInput);
    auto const message = signed_message(app, seq, sha256);
    if (!crypto::ed25519_verify(*key, *signature, encoding::bytes_of(message)))
        return fail(SIGNATURE_MISMATCH, ErrorKind::InvalidInput);
    return {};
}

Result<> verify_pack_signature(std::string_view app, std::uint64_t seq, std::string_view sha256, std::string_view sig)
{
    return verify_pack_signature(pack_public_key(), app, seq, sha256, sig);
}

} // namespace qlm::uipack
