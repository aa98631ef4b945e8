/*
 * Relays the people requests to the account service and handles the checking of a contact's key on
 * this device. Listing, inviting, answering, removing and setting a handle each map to one named
 * operation of the service. Verifying instead compares safety codes made from both public keys and
 * records the contact's key in the local store. That record is what the verify GET later compares
 * with the contact's current key.
 */
#include "server/routes/people.hpp"

#include "core/account/client.hpp"
#include "core/people/people.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/people.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::api {

namespace {

using server::http::Request;
using server::http::Response;

struct VerifyQuery {
    std::string account;
};
QLM_RECORD(VerifyQuery, field(&Self::account, "account", required));

// Sends one operation to the account service and returns its JSON unchanged, or its error as an
// error response. It does not check the members itself.
Response passed_on(engine::Engine const& engine, std::string_view op, json::Object members)
{
    auto answer = account::call(engine, op, std::move(members));
    return answer ? json_response(*answer) : error_response(answer.error());
}

// ASCII digits only: blanks, dashes, a scanned prefix and other scripts' digits are dropped.
std::string digits_of(std::string_view text)
{
    std::string digits;
    std::ranges::copy_if(text, std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
    return digits;
}

} // namespace

Response get_people(engine::SharedEngine const& engine, Request&)
{
    // A device's first visit makes and publishes the key; a device that cannot still lists.
    (void)people::person_keys(*engine);
    auto answer = account::call(*engine, "people_list", json::Object {});
    if (!answer)
        return error_response(answer.error());
    // Reworks the service's answer in place, so it has to run before the member check below and
    // before the answer is sent.
    people::people_json(*engine, *answer);
    // Guarantees that an object answer has a "people" member, null when there was none, so readers
    // need not tell missing from empty-handed.
    if (answer->is_object() && !answer->find("people"))
        answer->object().insert_or_assign("people", nullptr);
    return json_response(*answer);
}

Response post_people_invite(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeopleTo>(request));
    return passed_on(*engine, "people_invite", json::Object {{"email", body.email}, {"to", body.to}});
}

Response post_people_answer(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeopleAnswer>(request));
    return passed_on(
        *engine, "people_answer", json::Object {{"accept", body.accept}, {"account", body.account}});
}

Response post_people_remove(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeopleRemove>(request));
    return passed_on(
        *engine, "people_remove", json::Object {{"account", body.account}, {"email", body.email}});
}

Response post_people_handle(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeopleHandle>(request));
    return passed_on(*engine, "people_handle", json::Object {{"handle", body.handle}});
}

// Gives the code this device shows for the contact, with this person's key first. The POST below
// expects the code made with the keys the other way round.
Response get_people_verify(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<VerifyQuery>(request));
    auto const keys = QLM_API_TRY(people::person_public_key(*engine, query.account));
    // What is stored is the key that was confirmed, not a yes or no. If the contact's key changes,
    // it no longer equals the stored one and "verified" turns false until the codes are compared
    // again. No stored key also means false.
    auto const stored
        = QLM_API_TRY(store::kv_get(engine->store, store::PEOPLE_VERIFIED_PREFIX + query.account));
    auto const code = QLM_API_TRY(people::safety_code(keys.own_public, keys.contact_public));
    return json_response(json::Object {{"code", code}, {"name", people::member_or_null(keys.entry, "name")},
        {"verified", stored && *stored == keys.contact_public}});
}

Response post_people_verify(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeopleVerify>(request));
    auto const keys = QLM_API_TRY(people::person_public_key(*engine, body.account));
    // The contact's screen shows its own code for this person: their key first.
    auto const theirs = QLM_API_TRY(people::safety_code(keys.contact_public, keys.own_public));
    // Both sides are reduced to digits, so the grouping does not matter: "123 45" and "123-45"
    // both compare as "12345".
    if (digits_of(body.code) != digits_of(theirs)) {
        auto const* name = keys.entry.is_object() ? keys.entry.find("name") : nullptr;
        return error_response(Error(fmt::format(
            "That is not {}'s code. Ask them to read the code shown on their screen for you, or scan it.",
            name && name->is_string() ? name->string() : std::string_view("their"))));
    }
    // Reached only when the codes match. It saves the same contact key the code was made from,
    // replacing the one confirmed before for this account.
    QLM_API_TRY(
        store::kv_set(engine->store, store::PEOPLE_VERIFIED_PREFIX + body.account, keys.contact_public));
    return ok_response();
}

} // namespace qlm::api
