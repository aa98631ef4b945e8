#pragma once

// Interface packs as a publisher makes them: gzip-compressed tar archives built in memory with
// libarchive, and their signatures made with the test key pair that the test program trusts.

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/uipack/uipack.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::test_support {

// The private seed of the test key pair whose public half is in tests/support/test_pack_key.cpp.
inline constexpr std::string_view TEST_PACK_SEED_HEX
    = "a66df33b6e36e5d66da6d9f241e1029145e07331380bf553c06e1abcb00dd8ba";

struct PackMember {
    std::string name;
    std::string data {};
    // AE_IFREG, AE_IFDIR or AE_IFLNK.
    unsigned type = AE_IFREG;
};

// A tar.gz of the members, in order.
inline std::string make_pack_archive(std::vector<PackMember> const& members)
{
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    // No time in the gzip header: one list of members makes one archive, a second later too.
    EXPECT_EQ(archive_write_set_options(writer, "gzip:!timestamp"), ARCHIVE_OK);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(
        writer, &out, nullptr,
        [](struct archive*, void* target, void const* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(target)->append(static_cast<char const*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (auto const& member : members) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.type);
        archive_entry_set_perm(entry, 0644);
        if (member.type == AE_IFLNK)
            archive_entry_set_symlink(entry, member.data.c_str());
        if (member.type == AE_IFREG)
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        if (member.type == AE_IFREG && !member.data.empty())
            archive_write_data(writer, member.data.data(), member.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline std::string sha256_hex(std::string_view bytes)
{
    return encoding::hex_encode(crypto::sha256(bytes));
}

// The base64 signature of the test key (or of the key pair of another seed) over the signed
// message of app, seq and digest.
inline std::string sign_pack(std::string_view app, std::uint64_t seq, std::string_view sha256,
    std::string_view seed_hex = TEST_PACK_SEED_HEX)
{
    auto const seed = encoding::hex_decode(seed_hex).value();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key {};
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    auto const message = uipack::signed_message(app, seq, sha256);
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
        message.size(), secret_key.data());
    return encoding::base64_encode(std::span<std::uint8_t const>(signature.data(), signature.size()));
}

} // namespace qlm::test_support
