/*
 * Checks how an account's keys are derived from its password, how sealed text opens, and how
 * stored keys and the access key are read. The first two tests call plain functions on fixed
 * input. The last two call start() first, then save a secrets file that sets the state for the
 * engine calls after it.
 */
#include "tests/unit/account/fixture.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"

#include <set>
#include <thread>

namespace qlm::account::test {
namespace {

class AccountKeysTest : public AccountTest { };

// Zeroes all but the first byte, so key_of(1) and key_of(2) are near neighbours that still must
// not open each other's data.
Key key_of(std::uint8_t first)
{
    Key key {};
    key[0] = first;
    return key;
}

TEST_F(AccountKeysTest, EveryComputerDerivesTheSameKeysFromPasswordAndAccount)
{
    auto const wrap = derive_key("correct horse", "acc-1", KeyPurpose::Wrap);
    EXPECT_EQ(derive_key("correct horse", "acc-1", KeyPurpose::Wrap), wrap);
    EXPECT_NE(derive_key("correct horse", "acc-1", KeyPurpose::Backup), wrap);
    EXPECT_NE(derive_key("correct horse", "acc-2", KeyPurpose::Wrap), wrap);
    // The salt the account's web page uses as well.
    EXPECT_EQ(wrap, crypto::pbkdf2_sha256("correct horse", "qlm:acc-1:wrap", 600'000));
    EXPECT_EQ(
        derive_key("pw", "a", KeyPurpose::Backup), crypto::pbkdf2_sha256("pw", "qlm:a:backup", 600'000));
}

TEST_F(AccountKeysTest, SealedTextRoundTripsAndRefusesWhatItDidNotSeal)
{
    auto const key = key_of(1);
    auto const empty = *seal(key, std::string_view());
    // Sealing adds 28 bytes: an empty text becomes 28 bytes, which base64 writes as 40 characters
    // ending in two padding signs.
    EXPECT_EQ(empty.size(), 40U);
    EXPECT_TRUE(empty.ends_with("=="));
    std::string const thirty_two(32, 'k');
    auto const one = *seal(key, thirty_two);
    auto const two = *seal(key, thirty_two);
    // 32 bytes and the 28 added make 60, a multiple of three, so base64 gives 80 characters
    // without padding.
    EXPECT_EQ(one.size(), 80U);
    EXPECT_EQ(one.find('='), std::string::npos);
    EXPECT_NE(one, two);
    for (auto const& text : {one, two, " \n" + one + "\r\n"}) {
        auto const opened = open_sealed(key, text);
        ASSERT_TRUE(opened) << text;
        EXPECT_EQ(std::string(opened->begin(), opened->end()), thirty_two);
    }

    auto altered = *encoding::base64_decode(one);
    altered[20] ^= 1;
    struct Case {
        char const* name;
        Key key;
        std::string sealed;
        std::string error;
    };
    auto const wrong = "the key does not open this data (wrong password?)";
    // Text that decodes but is not authentic gives one message whatever the cause. Of the short
    // rows only 12 bytes counts as too short; 13 already gets the message of a wrong key. The last
    // two rows take theirs from the decoder, so open_sealed must pass it on unchanged.
    std::vector<Case> const cases {
        {"another key", key_of(2), one, wrong},
        {"one changed byte", key, encoding::base64_encode(altered), wrong},
        {"12 bytes", key, encoding::base64_encode(std::string(12, 'n')), "sealed data too short"},
        {"13 bytes", key, encoding::base64_encode(std::string(13, 'n')), wrong},
        {"27 bytes", key, encoding::base64_encode(std::string(27, 'n')), wrong},
        {"no padding", key, empty.substr(0, 38),
            encoding::base64_decode(empty.substr(0, 38)).error().message()},
        {"the URL alphabet", key, "-_" + one.substr(2),
            encoding::base64_decode("-_" + one.substr(2)).error().message()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_sealed(c.key, c.sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.error);
    }
}

TEST_F(AccountKeysTest, StoredKeysAndTheirFailures)
{
    start();
    auto const hex64 = std::string(64, 'a');
    struct Case {
        char const* name;
        config::Secrets secrets;
        std::string wrap_error; // empty: the key is read
        std::string backup_error;
    };
    // 64 digits stand for 32 bytes. 62 and 66 digits decode well, but to 31 and 33 bytes, which
    // counts as locked for the wrap key and as bad for the backup key. 65 digits or letters
    // outside hex fail in the decoder, and its message comes through for both.
    std::vector<Case> const cases {
        {"both present", {{"wrap_key", hex64}, {"backup_key", hex64}}, "", ""},
        {"missing", {}, "locked",
            "Sign in again to turn backups on (the backup key is made from your password at sign-in)."},
        {"62 digits", {{"wrap_key", hex64.substr(2)}, {"backup_key", hex64.substr(2)}}, "locked",
            "bad backup key"},
        {"66 digits", {{"wrap_key", hex64 + "aa"}, {"backup_key", hex64 + "aa"}}, "locked", "bad backup key"},
        {"odd digits", {{"wrap_key", hex64 + "a"}, {"backup_key", hex64 + "a"}},
            encoding::hex_decode(hex64 + "a").error().message(),
            encoding::hex_decode(hex64 + "a").error().message()},
        {"not hex", {{"wrap_key", "zz"}, {"backup_key", "zz"}}, encoding::hex_decode("zz").error().message(),
            encoding::hex_decode("zz").error().message()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(config::save_secrets(c.secrets, paths.account_dir));
        auto wrap = wrap_key(*engine);
        auto backup = backup_key(*engine);
        EXPECT_EQ(wrap ? "" : wrap.error().message(), c.wrap_error);
        EXPECT_EQ(backup ? "" : backup.error().message(), c.backup_error);
        if (c.wrap_error == "locked") {
            EXPECT_TRUE(wrap.error().is(ErrorKind::Locked));
        }
    }
}

TEST_F(AccountKeysTest, TheAccessKeyIsMadeOnceEvenByTwoFirstCallers)
{
    start();
    ASSERT_TRUE(config::save_secrets({{"other", "x"}}, paths.account_dir));
    // Sized before the threads start and never resized, since each thread writes its own element
    // through a reference.
    std::vector<std::string> keys(8);
    std::vector<std::thread> callers;
    for (auto& key : keys)
        callers.emplace_back([&] { key = *account_api_key(*engine); });
    for (auto& caller : callers)
        caller.join();
    // One distinct value among eight answers means that no caller was given a key that another
    // caller's write replaced.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1U);
    EXPECT_EQ(keys.front().size(), 68U);
    EXPECT_TRUE(keys.front().starts_with("qlm_"));
    // Making the key must add to the secrets file, not replace it: `other` is still there.
    EXPECT_EQ(*config::load_secrets(paths.account_dir),
        (config::Secrets {{"api_key_account", keys.front()}, {"other", "x"}}));
    // One stored by hand is given as it is.
    ASSERT_TRUE(config::save_secrets({{"api_key_account", "mine"}}, paths.account_dir));
    EXPECT_EQ(account_api_key(*engine), "mine");
}

} // namespace
} // namespace qlm::account::test
