/*
 * Pins down how a team key is chosen, how bytes are sealed with it and how peer requests are
 * signed with it. Expected digests are written out as constants, so a changed label or field order
 * fails here even while sealing and opening, or signing and verifying, still agree with each
 * other. The sealing and signing tests take their key straight from PAIRED_HEX, apart from the
 * rules by which team_key picks a secret. Signature cases pass the current time in as a number;
 * one last check relies on the system clock.
 */
#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

constexpr char WRAP_HEX[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// SHA-256 of "qlm:sync:team-key:1" and the 32 bytes above.
constexpr char WRAP_TEAM_KEY[] = "662da0dc705f89f754a0831d42b66c5abf27cb893a2e76a4d57bdeb948d42345";
// Shares no byte with WRAP_HEX, so a key taken from the wrong secret cannot match by chance.
constexpr char PAIRED_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// std::copy does not check the room in key: hex must not decode to more bytes than a TeamKey
// holds. Fewer would leave zeros at the end.
TeamKey key_of_hex(std::string_view hex)
{
    auto const bytes = QLM_MUST(encoding::hex_decode(hex));
    TeamKey key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The vector owns its bytes and compares directly with an opened body.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    auto const span = encoding::bytes_of(text);
    return {span.begin(), span.end()};
}

TEST(TeamKey, ComesFromTheWrapKeyElseThePairedKey)
{
    // The same bytes as WRAP_HEX. Expecting the same team key shows that the decoded bytes are
    // hashed, not the text.
    std::string const upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    struct Case {
        char const* name;
        config::Secrets secrets;
        char const* key; // nullptr: none
    };
    // A usable wrap key gives a digest, while the paired key is taken as it stands, hence the two
    // kinds of expected value. The wrong lengths miss 64 digits by one byte either way; the stray
    // "g" keeps the length at 64, so the character alone makes that key unusable.
    Case const cases[] = {
        {"wrap key", {{"wrap_key", WRAP_HEX}}, WRAP_TEAM_KEY},
        {"wrap key padded", {{"wrap_key", std::string(" \t") + WRAP_HEX + "\n"}}, WRAP_TEAM_KEY},
        {"wrap key in upper case", {{"wrap_key", upper}}, WRAP_TEAM_KEY},
        {"both: the wrap key wins", {{"wrap_key", WRAP_HEX}, {"sync_team_key", PAIRED_HEX}}, WRAP_TEAM_KEY},
        {"62 digits fall back", {{"wrap_key", std::string(WRAP_HEX).substr(2)}, {"sync_team_key", PAIRED_HEX}},
            PAIRED_HEX},
        {"66 digits fall back", {{"wrap_key", std::string(WRAP_HEX) + "20"}, {"sync_team_key", PAIRED_HEX}},
            PAIRED_HEX},
        {"a stray character falls back",
            {{"wrap_key", "g" + std::string(WRAP_HEX).substr(1)}, {"sync_team_key", PAIRED_HEX}}, PAIRED_HEX},
        {"paired key padded", {{"sync_team_key", std::string(PAIRED_HEX) + "\r\n"}}, PAIRED_HEX},
        {"bad wrap key and no paired key", {{"wrap_key", "abc"}}, nullptr},
        {"paired key of 31 bytes", {{"sync_team_key", std::string(PAIRED_HEX).substr(2)}}, nullptr},
        {"nothing", {}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const key = team_key(c.secrets);
        if (!c.key) {
            EXPECT_FALSE(key);
            continue;
        }
        // The next line dereferences key, so a missing one has to end the test here.
        ASSERT_TRUE(key);
        EXPECT_EQ(encoding::hex_encode(*key), c.key);
    }
}

TEST(TeamKey, NewKeysAreLowerCaseDigitsThatServeAsThePairedKey)
{
    auto const first = new_team_key_hex();
    auto const second = new_team_key_hex();
    EXPECT_NE(first, second);
    for (auto const& text : {first, second}) {
        ASSERT_EQ(text.size(), 64U);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        // No wrap_key is given, since it would win over the paired key and the text would not come
        // back.
        auto const key = team_key({{"sync_team_key", text}});
        ASSERT_TRUE(key);
        EXPECT_EQ(encoding::hex_encode(*key), text);
    }
}

TEST(TeamKey, TeamIdIsTheLabelledDigest)
{
    // SHA-256 of "qlm:team-id:" and the key's 32 bytes.
    EXPECT_EQ(team_id_hex(key_of_hex(PAIRED_HEX)), "644c93ddac3cbe529a74f5a448fb919256742ae1cf1e522920d43a24b984e301");
}

TEST(SealWithTeamKey, OpensWithTheSameKeyOnlyAndUntouched)
{
    auto const key = key_of_hex(PAIRED_HEX);
    // Sealing nothing gives 40 bytes: that is what sealing adds to a body, and the least length
    // that can open.
    auto const empty = seal_with_team_key(key, {});
    EXPECT_EQ(empty.size(), 40U);
    auto const opened_empty = open_with_team_key(key, empty);
    ASSERT_TRUE(opened_empty) << opened_empty.error().message();
    EXPECT_TRUE(opened_empty->empty());

    auto const plain = bytes("{\"node_id\":\"a\",\"files\":[]}");
    auto const first = seal_with_team_key(key, plain);
    auto const second = seal_with_team_key(key, plain);
    EXPECT_EQ(first.size(), plain.size() + 40);
    // Equal input seals to different bytes, so sealed bodies cannot be compared to find out
    // whether their contents are equal.
    EXPECT_NE(first, second);
    for (auto const& sealed : {first, second}) {
        auto const opened = open_with_team_key(key, sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }

    std::string const tampered = "sealed body did not open: wrong team key or tampered";
    // Flips one bit at a time through the whole body: 26 plain bytes seal to 66, so 528 bits. Bit
    // 13, for example, is mask 0x20 in byte 1. No part of the body may go unchecked.
    for (std::size_t bit = 0; bit < first.size() * 8; ++bit) {
        auto flipped = first;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        auto const opened = open_with_team_key(key, flipped);
        ASSERT_FALSE(opened) << "bit " << bit;
        EXPECT_EQ(opened.error().message(), tampered);
    }
    auto other = key;
    other[0] ^= 1;
    EXPECT_EQ(open_with_team_key(other, first).error().message(), tampered);
    auto longer = first;
    longer.push_back(0);
    EXPECT_EQ(open_with_team_key(key, longer).error().message(), tampered);
    // At 65 bytes this is still long enough to be tried, so it fails as tampered and not as too
    // short.
    auto shorter = first;
    shorter.pop_back();
    EXPECT_EQ(open_with_team_key(key, shorter).error().message(), tampered);
    // One byte under the 40 of an empty body, where the message changes.
    EXPECT_EQ(open_with_team_key(key, std::span(empty.data(), 39)).error().message(), "sealed body too short");
    EXPECT_EQ(open_with_team_key(key, {}).error().message(), "sealed body too short");
}

// The time goes in as text, so its exact spelling is part of what is signed.
TEST(SignPeerRequest, IsTheKeyedDigestOfNodeTimeAndPath)
{
    auto const key = key_of_hex(PAIRED_HEX);
    // HMAC-SHA-256 under the key over "node-a|1700000000|/api/sync/peer/pull".
    EXPECT_EQ(sign_peer_request(key, "node-a", "1700000000", "/api/sync/peer/pull"),
        "55dec0a8b8578eadd3451a98019943f02576e99c25bcf2a2c9217016c8157865");
}

TEST(VerifyPeerRequest, AcceptsOnlyAnExactSignatureWithinFiveMinutes)
{
    auto const key = key_of_hex(PAIRED_HEX);
    // The number that most cases send as text, so the offsets from t are the distance between the
    // clocks.
    std::int64_t const t = 1'700'000'000;
    std::string const pull = "/api/sync/peer/pull";
    auto const good = sign_peer_request(key, "node-a", "1700000000", pull);
    auto upper = good;
    // Goes through unsigned char because std::toupper is undefined for negative values other than
    // EOF.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto other = key;
    other[5] ^= 0x10;
    struct Case {
        char const* name;
        TeamKey key;
        std::string node;
        std::string time;
        std::string path;
        std::string signature;
        std::int64_t now;
        bool accepted;
    };
    auto const plus = sign_peer_request(key, "node-a", "+1700000000", pull);
    // Signs the time just as it is spelled, so the signature fits and a refusal must come from the
    // time itself.
    auto const signed_at = [&](std::string const& time) { return sign_peer_request(key, "node-a", time, pull); };
    // The limit of 300 s counts as inside, both ways. "17e8" equals the clock it is checked
    // against, so its spelling alone refuses it. In the last row the distance is 2^64 - 1 s, which
    // 64 bits signed cannot hold: wrapped round it would come out as 1 s and be accepted.
    Case const cases[] = {
        {"same time", key, "node-a", "1700000000", pull, good, t, true},
        {"clock 300 s behind", key, "node-a", "1700000000", pull, good, t - 300, true},
        {"clock 300 s ahead", key, "node-a", "1700000000", pull, good, t + 300, true},
        {"clock 301 s behind", key, "node-a", "1700000000", pull, good, t - 301, false},
        {"clock 301 s ahead", key, "node-a", "1700000000", pull, good, t + 301, false},
        {"other path", key, "node-a", "1700000000", "/api/sync/peer/push", good, t, false},
        {"other node", key, "node-b", "1700000000", pull, good, t, false},
        {"other key", other, "node-a", "1700000000", pull, good, t, false},
        {"upper case", key, "node-a", "1700000000", pull, upper, t, false},
        {"one digit missing", key, "node-a", "1700000000", pull, good.substr(1), t, false},
        {"plus sign signed as sent", key, "node-a", "+1700000000", pull, plus, t, true},
        {"plus sign over the bare digits' signature", key, "node-a", "+1700000000", pull, good, t, false},
        {"bare digits over the plus sign's signature", key, "node-a", "1700000000", pull, plus, t, false},
        {"negative time far away", key, "node-a", "-5", pull, signed_at("-5"), t, false},
        {"negative time near", key, "node-a", "-5", pull, signed_at("-5"), 0, true},
        {"leading space", key, "node-a", " 1700000000", pull, signed_at(" 1700000000"), t, false},
        {"trailing space", key, "node-a", "1700000000 ", pull, signed_at("1700000000 "), t, false},
        {"fraction", key, "node-a", "1700000000.0", pull, signed_at("1700000000.0"), t, false},
        {"exponent", key, "node-a", "17e8", pull, signed_at("17e8"), 1'700'000'000, false},
        {"lone minus", key, "node-a", "-", pull, signed_at("-"), t, false},
        {"two signs", key, "node-a", "+-5", pull, signed_at("+-5"), 0, false},
        {"empty", key, "node-a", "", pull, signed_at(""), t, false},
        {"beyond 64 bits", key, "node-a", "9223372036854775808", pull, signed_at("9223372036854775808"),
            INT64_MAX, false},
        {"the far end of 64 bits", key, "node-a", "9223372036854775807", pull, signed_at("9223372036854775807"),
            INT64_MIN, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_peer_request(c.key, c.node, c.time, c.path, c.signature, c.now), c.accepted);
    }
    // Leaves out the last argument of verify_peer_request. The present time must then be accepted,
    // so the clock used in its place has to count whole seconds since the epoch.
    auto const now_s = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto const now_text = std::to_string(now_s);
    EXPECT_TRUE(verify_peer_request(key, "node-a", now_text, pull, sign_peer_request(key, "node-a", now_text, pull)));
}

} // namespace
} // namespace qlm::sync
