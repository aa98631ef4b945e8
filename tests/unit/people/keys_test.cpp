/*
 * Checks a person's key pair, from decoding key texts and computing safety codes to fetching,
 * making and saving the pair. The plain tests need no service and use fixed or generated texts.
 * The fixture tests run `person_keys` on devices of one account: it uses the key in the device's
 * secrets if there is one, else opens the pair held by the service with the wrap key, else makes a
 * pair and puts it. Request counts show which of these paths a call took, and they add up over a
 * whole test, so the order of calls matters.
 */
#include "tests/unit/people/fixture.hpp"

#include "core/json/json.hpp"
#include "tests/unit/config/faults.hpp"

#include <thread>

namespace qlm::people::test {
namespace {

// RFC 7748, section 6.1.
constexpr char ALICE_PRIVATE[] = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr char ALICE_PUBLIC[] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr char BOB_PRIVATE[] = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr char BOB_PUBLIC[] = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

TEST(PersonKeys, KnownAnswers)
{
    EXPECT_EQ(public_key_text(*decode_key(ALICE_PRIVATE)), ALICE_PUBLIC);
    EXPECT_EQ(public_key_text(*decode_key(BOB_PRIVATE)), BOB_PUBLIC);
    // Both ways differ; each is eight groups of four digits.
    EXPECT_EQ(*safety_code(ALICE_PUBLIC, BOB_PUBLIC), "4100 4095 8412 0495 0045 0018 6494 3266");
    EXPECT_EQ(*safety_code(BOB_PUBLIC, ALICE_PUBLIC), "1621 8935 3050 8145 2725 0968 0292 4690");
    // Eight groups of four digits and seven spaces: 32 + 7 = 39.
    EXPECT_EQ(safety_code(ALICE_PUBLIC, BOB_PUBLIC)->size(), 39u);
    std::array<std::uint8_t, 4> const seven {0, 0, 0, 7}, all_set {0xff, 0xff, 0xff, 0xff};
    // A group is the four bytes read as a big-endian number, modulo 10000 and padded with zeros.
    // Here 7 gives 0007, and 4294967295 below gives 7295.
    EXPECT_EQ(code_group(seven), "0007");
    EXPECT_EQ(code_group(all_set), "7295");
    // The label lengths are pinned because the label bytes go into the digests; a counted
    // terminating zero, for example, would change every code and wrap.
    EXPECT_EQ(SAFETY_CODE_LABEL.size(), 18u);
    EXPECT_EQ(WRAP_LABEL.size(), 17u);
}

// The kept public key is the one of the key asked for, as keys take turns.
TEST(PersonKeys, TheOwnPublicKeyFollowsThePrivateKeyAsked)
{
    struct Case {
        char const* private_text;
        char const* public_text;
    };
    // The order covers the same key twice running and a change in each direction, so a public key
    // kept from an earlier turn would be caught.
    Case const turns[] = {{ALICE_PRIVATE, ALICE_PUBLIC}, {ALICE_PRIVATE, ALICE_PUBLIC}, {BOB_PRIVATE, BOB_PUBLIC},
        {ALICE_PRIVATE, ALICE_PUBLIC}, {BOB_PRIVATE, BOB_PUBLIC}, {BOB_PRIVATE, BOB_PUBLIC}};
    for (std::size_t turn = 0; turn < std::size(turns); ++turn) {
        SCOPED_TRACE(turn);
        auto const private_key = *decode_key(turns[turn].private_text);
        EXPECT_EQ(own_public_key(private_key), *decode_key(turns[turn].public_text));
    }
}

TEST(PersonKeys, KeyTextsAreStrict)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Valid base64 of `n` bytes, so these cases fail by length and not by their characters.
    auto const bytes = [](std::size_t n) { return encoding::base64_encode(std::string(n, 'k')); };
    for (auto const& [text, error] : std::vector<Case> {
             {bytes(31), "a key is not 32 bytes"},
             {bytes(33), "a key is not 32 bytes"},
             {bytes(43), "a key is not 32 bytes"},
             {std::string(ALICE_PUBLIC).substr(0, 43), ""},
             {" " + std::string(ALICE_PUBLIC), ""},
             {"", "a key is not 32 bytes"},
         }) {
        auto decoded = decode_key(text);
        ASSERT_FALSE(decoded) << text;
        // The two altered texts, one without its padding and one with a leading space, only have
        // to fail; their message is left open.
        if (!error.empty()) {
            EXPECT_EQ(decoded.error().message(), error) << text;
        }
    }
    // The first key's fault is the one told.
    auto both_bad = safety_code(bytes(3), "x");
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error().message(), "a key is not 32 bytes");
}

class PersonKeysTest : public PeopleTest { };

TEST_F(PersonKeysTest, AFirstCallMakesPutsAndStoresThePairWhichASecondDeviceOpens)
{
    auto desk = device("acc-1", "tok-desk", "Ann");
    auto made = person_keys(**desk);
    ASSERT_TRUE(made) << made.error().full_text();
    auto const stored = service.person_key("acc-1");
    EXPECT_EQ(stored["public"].string(), public_key_text(*made));
    // The service holds the private key sealed under the account's wrap key, and opening it has to
    // give the same bytes that the call returned.
    auto opened = account::open_sealed(wrap_key_of("acc-1"), stored["sealed_private"].string());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(*opened, *made));
    auto secrets = config::load_secrets(desk->paths.account_dir);
    EXPECT_EQ(secrets->at(PRIVATE_KEY_SECRET), encoding::base64_encode(*made));
    EXPECT_EQ(service.requests("people_keys_put").size(), 1u);

    // Asked again, the device needs no service.
    auto again = person_keys(**desk);
    EXPECT_EQ(*again, *made);
    // Still the one request of the first call: the second was answered from the secrets file.
    EXPECT_EQ(service.requests("people_keys_get").size(), 1u);

    auto laptop = device("acc-1", "tok-laptop", "Ann");
    // The laptop has no key in its secrets, but its wrap key is the same as the desk's because the
    // fixture derives it from the account name. So it can open the stored pair.
    auto second = person_keys(**laptop);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(*second, *made);
    EXPECT_EQ(service.requests("people_keys_put").size(), 1u) << "the second device makes no pair";
}

TEST_F(PersonKeysTest, TwoFirstCallsOnTwoDevicesEndWithOnePair)
{
    auto desk = device("acc-1", "tok-desk", "Ann");
    auto laptop = device("acc-1", "tok-laptop", "Ann");
    // Both devices have to find no pair before either put is answered; otherwise the later one
    // would simply open the first one's pair and the race would go untested.
    service.hold_key_puts(2);
    Result<Key> first = fail("not run"), second = fail("not run");
    std::thread a([&] { first = person_keys(**desk); });
    std::thread b([&] { second = person_keys(**laptop); });
    // Each thread writes only its own result, and both are read only after the joins.
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(service.person_key("acc-1")["public"].string(), public_key_text(*first));
    EXPECT_EQ(service.requests("people_keys_put").size(), 2u);
    // One get by each device before its put, and one more by the device whose put found a pair
    // already there: 2 + 1 = 3.
    EXPECT_EQ(service.requests("people_keys_get").size(), 3u) << "the loser asks for the stored pair";
}

TEST_F(PersonKeysTest, FailuresTellTheirCause)
{
    auto desk = device("acc-1", "tok-desk", "Ann");
    // A stored key of 43 bytes is refused before any request.
    ASSERT_TRUE(config::update_secrets(desk->paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets[PRIVATE_KEY_SECRET] = encoding::base64_encode(std::string(43, 'x'));
        return {};
    }));
    auto refused = person_keys(**desk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a key is not 32 bytes");
    // A bad local key is an error and not a reason to fetch or make another, which could replace
    // the person's pair.
    EXPECT_TRUE(service.requests("people_keys_get").empty());

    // This device is signed in but has no wrap key, so it could neither open a stored pair nor
    // seal a new one; the call stops before any request.
    auto locked = device("acc-1", "tok-locked", "Ann", false);
    auto no_wrap = person_keys(**locked);
    ASSERT_FALSE(no_wrap);
    EXPECT_EQ(no_wrap.error().message(), NEEDS_PASSWORD);
    EXPECT_TRUE(service.requests("people_keys_get").empty());

    // An empty sealed key counts as none: a pair is made and put.
    auto fresh = device("acc-1", "tok-fresh", "Ann");
    service.set_answer("people_keys_get", 200, R"({"public":"","sealed_private":""})");
    // Only a JSON `true` means that a pair was there already. The text "yes" does not, so the
    // device keeps the pair it made.
    service.set_answer("people_keys_put", 200, R"({"exists":"yes"})");
    ASSERT_TRUE(person_keys(**fresh));
    // The two refused calls above sent nothing, so this is the first put of the test.
    EXPECT_EQ(service.requests("people_keys_put").size(), 1u);

    // A put that finds a pair, then a get without one: the opening's error.
    auto other = device("acc-1", "tok-other", "Ann");
    service.set_answer("people_keys_get", 200, R"({})");
    service.set_answer("people_keys_put", 200, R"({"exists":true})");
    auto lost = person_keys(**other);
    ASSERT_FALSE(lost);
    // The second get has no sealed key either, so the empty text goes to the opening, which
    // refuses it by length.
    EXPECT_EQ(lost.error().message(), "sealed data too short");
    // The pair made before the lost put must not stay on the device, as its public half is not the
    // one at the service.
    EXPECT_FALSE(config::load_secrets(other->paths.account_dir)->contains(PRIVATE_KEY_SECRET));

    // A sealed key that opens to 31 bytes.
    auto short_key = device("acc-1", "tok-short", "Ann");
    // The sealing itself is sound, so the opening succeeds and the length check after it is what
    // refuses the key.
    auto sealed = account::seal(wrap_key_of("acc-1"), std::string(31, 'k'));
    service.set_answer("people_keys_get", 200, json::to_string(json::Object {{"sealed_private", *sealed}}));
    auto wrong = person_keys(**short_key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "the stored key is not 32 bytes");
}

TEST_F(PersonKeysTest, AFailedSaveLeavesSecretsWhole)
{
    auto desk = device("acc-1", "tok-desk", "Ann");
    auto const before = get(desk->paths.account_dir / "secrets.toml");
    {
        // The fault lasts only for this block, so that the later call can save.
        test_faults::FailingRename fault("secrets.toml");
        EXPECT_FALSE(person_keys(**desk));
    }
    EXPECT_EQ(get(desk->paths.account_dir / "secrets.toml"), before);
    // The pair is at the service by then; the next call opens it.
    auto opened = person_keys(**desk);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(public_key_text(*opened), service.person_key("acc-1")["public"].string());
    // The count stays at one: the retry opened the stored pair and did not put a second one.
    EXPECT_EQ(service.requests("people_keys_put").size(), 1u);
}

TEST_F(PersonKeysTest, VerifiedIsTheStoredKeyTextAlone)
{
    auto desk = device("acc-1", "tok-desk", "Ann");
    auto const& store = desk->engine->store;
    ASSERT_TRUE(store::kv_set(store, "people_verified.acc-2", ALICE_PUBLIC));
    ASSERT_TRUE(store::kv_set(store, "people_verified.acc-3", ""));
    EXPECT_TRUE(is_verified(**desk, "acc-2", ALICE_PUBLIC));
    EXPECT_FALSE(is_verified(**desk, "acc-2", BOB_PUBLIC)) << "a changed key is no longer verified";
    // The stored and the given text are equal here, but an empty key never counts as verified.
    EXPECT_FALSE(is_verified(**desk, "acc-3", ""));
    EXPECT_FALSE(is_verified(**desk, "acc-4", ALICE_PUBLIC));
}

} // namespace
} // namespace qlm::people::test
