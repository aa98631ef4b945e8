/*
 * Checks what a device makes of the service's list of people: the verified marks, the names shown
 * and the key used for a contact. Marks come from the device's own store, while people and public
 * keys come from the service or from literal JSON.
 */
#include "tests/unit/people/fixture.hpp"

#include "core/json/json.hpp"

namespace qlm::people::test {
namespace {

class ContactsTest : public PeopleTest { };

TEST_F(ContactsTest, VerifiedMarksAndNames)
{
    auto ann = device("acc-1", "tok-ann", "Ann");
    auto const& store = ann->engine->store;
    ASSERT_TRUE(store::kv_set(store, "people_verified.b", "KEY-B"));
    ASSERT_TRUE(store::kv_set(store, "people_verified.c", "OLD-KEY"));
    ASSERT_TRUE(store::kv_set(store, "people_verified.d", ""));
    auto answer = *json::parse(R"({"people":[
        {"account":"b","public":"KEY-B","state":"invited","extra":1},
        {"account":"c","public":"NEW-KEY","verified":true},
        {"account":"d","public":""},
        null]})");
    // The answer is changed in place. Only b's stored key equals the listed one; c's own claim of
    // `true` is overwritten because its key changed, and d's two empty texts do not count as a
    // match.
    people_json(**ann, answer);
    EXPECT_EQ(answer, *json::parse(R"({"people":[
        {"account":"b","public":"KEY-B","state":"invited","extra":1,"verified":true},
        {"account":"c","public":"NEW-KEY","verified":false},
        {"account":"d","public":"","verified":false},
        {"verified":false}]})"));
    auto without = *json::parse(R"({"other":1})");
    people_json(**ann, without);
    EXPECT_EQ(without, *json::parse(R"({"other":1})"));

    auto const entries = *json::parse(
        R"([7,{"account":"x","name":""},{"account":"y","name":"Yan"},{"account":"y","name":"Second"}])");
    auto const& list = entries.array();
    // The span only views `entries`, which has to outlive it.
    std::span<json::Value const> const items(list.begin(), list.size());
    EXPECT_EQ(person_name(items, "x"), "Someone");
    // The first entry of an account wins, and entries that are not objects, such as the 7, are
    // passed over.
    EXPECT_EQ(person_name(items, "y"), "Yan");
    EXPECT_EQ(person_name(items, "z"), "Someone");
    EXPECT_EQ(needs_app_error(*json::parse(R"({"name":5})")).message(),
        "That person needs to open Quillmere once (version 1.0 or newer) first.");
    EXPECT_EQ(needs_app_error(*json::parse(R"({"name":""})")).message(),
        " needs to open Quillmere once (version 1.0 or newer) first.");
}

TEST_F(ContactsTest, APublicKeyOnlyOfAnAcceptedContact)
{
    auto ann = device("acc-1", "tok-ann", "Ann");
    service.set_people("acc-1", *json::parse(R"({"people":[
        {"account":"b","state":"invited","public":"FIRST"},
        {"account":"b","state":"accepted","public":"SECOND","name":"Ben"},
        {"account":"c","state":"accepted","name":"Cleo"}]})"));
    auto found = person_public_key(**ann, "b");
    ASSERT_TRUE(found) << found.error().full_text();
    // The invited entry comes first and has a key too, but it is skipped for the accepted one.
    EXPECT_EQ(found->contact_public, "SECOND");
    EXPECT_EQ(found->own_public, std::string(service.person_key("acc-1")["public"].string()));
    EXPECT_EQ(found->entry["name"].string(), "Ben");
    // Accepted without a public key gives the needs-app error, while an account not listed at all
    // counts as not accepted.
    EXPECT_EQ(person_public_key(**ann, "c").error().message(),
        "Cleo needs to open Quillmere once (version 1.0 or newer) first.");
    EXPECT_EQ(person_public_key(**ann, "d").error().message(), "That person has not accepted yet.");
}

} // namespace
} // namespace qlm::people::test
