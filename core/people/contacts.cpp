/*
 * Reads the people list of the account service and turns its entries into names, errors and
 * contact keys. The small JSON readers at the top accept missing or mistyped members and give an
 * empty value instead of failing, and the look-ups below and the shared chat code build on them.
 * person_public_key joins the parts: it gets the owner's keys, fetches the list, picks the
 * accepted entry and returns both public keys with that entry.
 */
#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"

#include <fmt/format.h>

namespace qlm::people {

namespace {

std::string named_or(json::Value const& entry, std::string_view fallback)
{
    auto const* name = entry.find("name");
    return name && name->is_string() ? std::string(name->string()) : std::string(fallback);
}

} // namespace

std::string text_of(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value && value->is_string() ? std::string(value->string()) : std::string();
}

json::Value member_or_null(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value ? *value : json::Value();
}

// The span points into the given object, which must outlive it and keep its array unchanged; a
// missing or non-array member gives an empty span.
std::span<json::Value const> items_of(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    if (!value || !value->is_array())
        return {};
    return {value->array().begin(), value->array().size()};
}

void people_json(engine::Engine const& engine, json::Value& answer)
{
    if (!answer.is_object())
        return;
    auto* people = answer.object().find("people");
    if (!people || !people->is_array())
        return;
    for (auto& entry : people->array()) {
        // A null entry becomes an empty object and so gets a "verified" member too, whereas other
        // non-objects are left as they are.
        if (entry.is_null())
            entry = json::Object {};
        if (!entry.is_object())
            continue;
        bool const verified = is_verified(engine, text_of(entry, "account"), text_of(entry, "public"));
        entry.object().insert_or_assign("verified", verified);
    }
}

std::string person_name(std::span<json::Value const> entries, std::string_view account_id)
{
    for (auto const& entry : entries) {
        if (!entry.is_object())
            continue;
        auto const* account = entry.find("account");
        if (!account || !account->is_string() || account->string() != account_id)
            continue;
        auto name = text_of(entry, "name");
        // The first entry with this account decides, even when it has no name; later duplicates
        // are not looked at.
        return name.empty() ? "Someone" : name;
    }
    return "Someone";
}

Error needs_app_error(json::Value const& entry)
{
    return Error(fmt::format(
        "{} needs to open Quillmere once (version 1.0 or newer) first.", named_or(entry, "That person")));
}

Error needs_app_to_add_error(json::Value const& entry)
{
    return Error(fmt::format(
        "{} needs to open Quillmere once (version 1.0 or newer) before you can add them to a chat.",
        named_or(entry, "That person")));
}

Error unverified_error(json::Value const& entry)
{
    return Error(
        fmt::format("Check {}'s safety code first (People › Verify).", named_or(entry, "this person")));
}

// The result points into people_list and is valid only as long as that value; null means that no
// entry matches both the account and the "accepted" state.
json::Value const* accepted_entry(json::Value const& people_list, std::string_view account_id)
{
    for (auto const& entry : items_of(people_list, "people")) {
        if (entry.is_object() && text_of(entry, "account") == account_id
            && text_of(entry, "state") == "accepted")
            return &entry;
    }
    return nullptr;
}

Result<ContactKey> person_public_key(engine::Engine const& engine, std::string_view account_id)
{
    auto const own = QLM_TRY(person_keys(engine));
    auto const list = QLM_TRY(account::call(engine, "people_list", json::Object {}));
    auto const* entry = accepted_entry(list, account_id);
    if (!entry)
        return fail("That person has not accepted yet.");
    auto contact = text_of(*entry, "public");
    // An accepted person can still lack a public key, which gets an error of its own.
    if (contact.empty())
        return fail(needs_app_error(*entry));
    // The entry is copied, since the list it points into ends with this function.
    return ContactKey {public_key_text(own), std::move(contact), *entry};
}

} // namespace qlm::people
