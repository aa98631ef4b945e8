/*
 * Makes identifiers from the crypto module's random bytes, the access key being built out of two
 * of the UUIDs.
 */
#include "core/base/ids.hpp"

#include "core/base/crypto.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace qlm::ids {

std::string new_uuid_v4()
{
    std::array<std::uint8_t, 16> bytes {};
    crypto::random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    // The low six bits stay random, so 0xff becomes 0xbf and the digit after the third hyphen is
    // 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string new_access_key()
{
    std::string key = "qlm_";
    // Each UUID has six fixed bits, so the 64 digits carry 244 random bits.
    for (int i = 0; i < 2; ++i) {
        auto uuid = new_uuid_v4();
        std::erase(uuid, '-');
        key += uuid;
    }
    return key;
}

} // namespace qlm::ids
