/*
 * Handles chats shared between accounts: titles and message bodies are sealed with a chat key, and
 * that key is wrapped separately for each person's public key. Reading goes through listed_chats,
 * which opens the wraps with this account's private key and yields SharedChat values that hold the
 * chat keys by version. Posting, adding and removing work from such a value and then call the
 * account service. share_session joins the steps: it creates the chat, lists it back to get its
 * keys, posts the local messages and last stores the link from the local chat to the shared one.
 */
#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/agents/agents.hpp"
#include "core/base/crypto.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/live/live.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"
#include "core/util/json_pieces.hpp"

#include <sodium.h>

#include <algorithm>

namespace qlm::people {

namespace {

std::int64_t number_or(json::Value const& object, std::string_view key, std::int64_t fallback)
{
    return util::json_as_i64(object.find(key)).value_or(fallback);
}

// Copies the items, so the SharedChat built from them does not depend on how long the parsed
// answer lives.
std::vector<json::Value> list_copy(json::Value const& object, std::string_view key)
{
    auto const items = items_of(object, key);
    return std::vector<json::Value>(items.begin(), items.end());
}

// Builds one chat from its listing entry. Wraps that are malformed or do not open are skipped
// rather than failing the listing, so the result may hold few keys or none; code that needs a key
// must look it up and handle its absence, as post_shared does.
SharedChat chat_from(json::Value const& entry, Key const& private_key, Key const& own_public)
{
    SharedChat chat;
    for (auto const& wrap : items_of(entry, "wraps")) {
        auto const version = util::json_as_i64(wrap.find("key_version"));
        auto const* wrapped = wrap.find("wrapped");
        if (!version || !wrapped || !wrapped->is_string())
            continue;
        // If two wraps name the same version, the later one that opens wins.
        if (auto key = unwrap_chat_key(wrapped->string(), private_key, own_public))
            chat.keys.insert_or_assign(*version, *key);
    }
    // This title stays when no key opens the sealed one, or when the opened value has no string
    // under "title".
    chat.title = "Shared chat";
    auto const title_sealed = text_of(entry, "title_sealed");
    // The title entry names no key version here, so the keys are tried in turn and the first that
    // opens it ends the search.
    for (auto const& [version, key] : chat.keys) {
        auto opened = open_with_chat_key(key, title_sealed);
        if (!opened)
            continue;
        if (auto const* title = opened->find("title"); title && title->is_string())
            chat.title = title->string();
        break;
    }
    chat.id = text_of(entry, "id");
    chat.owner = text_of(entry, "owner");
    chat.members = list_copy(entry, "members");
    chat.former = list_copy(entry, "former");
    // An entry without a usable key_version counts as version 1, and one without last_seq as 0.
    chat.key_version = number_or(entry, "key_version", 1);
    chat.last_seq = number_or(entry, "last_seq", 0);
    return chat;
}

// The checks of one person to be added, in their order; the wrap of the chat key for them.
Result<json::Value> wrap_for(engine::Engine const& engine, json::Value const& people_list,
    std::string const& account_id, Key const& chat_key)
{
    json::Value const* entry = nullptr;
    for (auto const& candidate : items_of(people_list, "people")) {
        // Only an entry in state "accepted" counts; a person listed in another state gets the same
        // error as one not listed.
        if (text_of(candidate, "account") == account_id && text_of(candidate, "state") == "accepted") {
            entry = &candidate;
            break;
        }
    }
    if (!entry)
        return fail("You can only add people who have accepted your invitation.");
    auto const public_text = text_of(*entry, "public");
    if (public_text.empty())
        return fail(needs_app_to_add_error(*entry));
    // The check covers the account together with the public key text just listed, and that same
    // text is used for the wrap below. Wrapping for a text other than the one checked would defeat
    // the check.
    if (!is_verified(engine, account_id, public_text))
        return fail(unverified_error(*entry));
    auto wrapped = QLM_TRY(wrap_chat_key(chat_key, public_text));
    return json::Object {{"account", account_id}, {"wrapped", std::move(wrapped)}};
}

// Appends one wrap per account to the wraps passed in, which lets share_session put the sharer's
// own wrap first. The first account that fails ends the work with its error, so callers send
// either the full list or nothing.
Result<json::Array> wraps_for(engine::Engine const& engine, json::Value const& people_list,
    std::vector<std::string> const& accounts, Key const& chat_key, json::Array wraps)
{
    for (auto const& account_id : accounts)
        wraps.push_back(QLM_TRY(wrap_for(engine, people_list, account_id, chat_key)));
    return wraps;
}

} // namespace

namespace {

// The chats of the account's list, or only the first one of the id given: opening a chat's keys
// and title is most of a listing's work, and a poll needs one chat.
Result<SharedChats> listed_chats(engine::Engine const& engine, std::optional<std::string_view> only)
{
    auto private_key = QLM_TRY(person_keys(engine));
    auto answer = account::call_shared(engine, "shared_list", json::Object {});
    if (!answer) {
        sodium_memzero(private_key.data(), private_key.size());
        return fail(answer.error());
    }
    auto const& list = **answer;
    SharedChats out;
    out.me = text_of(list, "me");
    auto const chats = items_of(list, "chats");
    out.chats.reserve(only ? 1 : chats.size());
    auto const own_public = own_public_key(private_key);
    for (auto const& entry : chats) {
        // Comparing the id before chat_from spares the unwrapping work for chats that were not
        // asked for.
        if (only && text_of(entry, "id") != *only)
            continue;
        out.chats.push_back(chat_from(entry, private_key, own_public));
        if (only)
            break;
    }
    sodium_memzero(private_key.data(), private_key.size());
    return out;
}

} // namespace

Result<SharedChats> shared_chats(engine::Engine const& engine)
{
    return listed_chats(engine, std::nullopt);
}

// Takes the list by value so that the match can be moved out, keys and members included, instead
// of copied. Callers that still need their list must pass a copy.
std::optional<SharedChat> find_shared_chat(std::vector<SharedChat> chats, std::string_view id)
{
    auto found = std::ranges::find(chats, id, &SharedChat::id);
    if (found == chats.end())
        return std::nullopt;
    return std::move(*found);
}

// Lists just the one chat and fails with NOT_IN_CHAT when the account's list lacks it. The me
// pointer may be null; otherwise it is filled even when the chat is not found, though not when the
// listing itself fails.
Result<SharedChat> chat_named(engine::Engine const& engine, std::string_view id, std::string* me)
{
    auto listed = QLM_TRY(listed_chats(engine, id));
    if (me)
        *me = listed.me;
    if (listed.chats.empty())
        return fail(NOT_IN_CHAT);
    return std::move(listed.chats.front());
}

// Seals the body with the key of the chat's current version and returns the seq the service gave
// the message, or 0 if the answer has none. The chat value must be recent: its key_version is sent
// along, and the service can answer that a rekey is needed.
Result<std::int64_t> post_shared(
    engine::Engine const& engine, SharedChat const& chat, json::Value const& body, std::string_view kind)
{
    auto key = chat.keys.find(chat.key_version);
    if (key == chat.keys.end())
        return fail("This chat's newest key did not open on this device.");
    auto const answer = QLM_TRY(account::call(engine, "shared_post",
        json::Object {{"chat", chat.id}, {"kind", kind}, {"key_version", chat.key_version},
            {"body", seal_with_chat_key(key->second, body)}}));
    // A rekey answer counts as a failed post. Cached answers are dropped before REKEYED is
    // returned, so later calls do not reuse answers from before the key change.
    if (auto const* rekey = answer.find("rekey"); rekey && rekey->is_bool() && rekey->bool_value()) {
        account::clear_answer_cache();
        return fail(REKEYED);
    }
    return number_or(answer, "seq", 0);
}

// Gives the chat's newest key to more people. The wraps for the whole list are made before the
// call, so one person who is not accepted or not verified means nobody is added. The history flag
// is passed on to the service unchanged.
Result<json::Value> add_to_shared(engine::Engine const& engine, std::string_view chat_id,
    std::vector<std::string> const& accounts, bool history)
{
    auto const chat = QLM_TRY(chat_named(engine, chat_id, nullptr));
    auto key = chat.keys.find(chat.key_version);
    if (key == chat.keys.end())
        return fail("This chat's key did not open on this device.");
    auto const people_list = QLM_TRY(account::call(engine, "people_list", json::Object {}));
    auto wraps = QLM_TRY(wraps_for(engine, people_list, accounts, key->second, {}));
    QLM_TRY(account::call(engine, "shared_add",
        json::Object {{"chat", chat.id}, {"wraps", std::move(wraps)}, {"history", history}}));
    live::bump_changes();
    return json::Object {{"ok", true}};
}

// Turns a local chat into a shared one, or adds people to the shared chat it is already linked to.
// The lock is held until return, network calls included, because the link is read at the start and
// written only at the end.
Result<json::Value> share_session(engine::Engine const& engine, std::string_view local_chat_id,
    std::vector<std::string> const& accounts, bool history)
{
    // Two shares of one local chat at once would make two shared chats.
    auto const lock = chat_lock(store::SHARED_OF_PREFIX + std::string(local_chat_id));
    std::lock_guard guard(*lock);
    auto const link
        = QLM_TRY(store::kv_get(engine.store, store::SHARED_OF_PREFIX + std::string(local_chat_id)));
    // A linked chat only gains people: its messages are not posted again, and the id returned is
    // the existing one. An empty link counts as no link.
    if (link && !link->empty()) {
        QLM_TRY(add_to_shared(engine, *link, accounts, history));
        return json::Object {{"ok", true}, {"id", *link}};
    }
    auto const session = QLM_TRY(store::get_session(engine.store, local_chat_id));
    if (!session)
        return fail("That chat was not found.");
    auto private_key = QLM_TRY(person_keys(engine));
    auto const own_public = public_key_text(private_key);
    sodium_memzero(private_key.data(), private_key.size());
    auto const people_list = QLM_TRY(account::call(engine, "people_list", json::Object {}));
    auto const listed = QLM_TRY(account::call(engine, "shared_list", json::Object {}));
    Key chat_key {};
    crypto::random_bytes(chat_key);
    // From here until wipe() runs, errors are handled by hand instead of with QLM_TRY, whose early
    // return would leave the chat key in memory. A new step placed in this stretch must do the
    // same.
    auto wipe = [&] { sodium_memzero(chat_key.data(), chat_key.size()); };
    auto own_wrap = wrap_chat_key(chat_key, own_public);
    if (!own_wrap) {
        wipe();
        return fail(own_wrap.error());
    }
    // The sharer's own wrap goes in first. Without it this account could not open the new chat
    // when it is listed back below.
    auto wraps = wraps_for(engine, people_list, accounts, chat_key,
        json::Array {json::Object {{"account", text_of(listed, "me")}, {"wrapped", *own_wrap}}});
    if (!wraps) {
        wipe();
        return fail(wraps.error());
    }
    auto messages = store::list_messages(engine.store, local_chat_id);
    if (!messages) {
        wipe();
        return fail(messages.error());
    }
    auto const kept = shareable_messages(std::move(*messages));
    auto const id = ids::new_uuid_v4();
    // With history shared this is 0. Without it, it is one past the messages about to be posted: 5
    // kept messages give 6, so counting from 1 the others start after the local past.
    std::int64_t const others_from_seq = history ? 0 : static_cast<std::int64_t>(kept.size()) + 1;
    auto created = account::call(engine, "shared_create",
        json::Object {{"id", id},
            {"title_sealed", seal_with_chat_key(chat_key, json::Object {{"title", session->title}})},
            {"wraps", std::move(*wraps)}, {"others_from_seq", others_from_seq}});
    // Runs before the result of the call is looked at, so success and failure both leave the key
    // wiped.
    wipe();
    QLM_TRY(std::move(created));
    // post_shared needs a SharedChat with opened keys and the current key_version, so the new chat
    // is read back from the service instead of being put together here.
    auto chats = QLM_TRY(shared_chats(engine));
    auto chat = find_shared_chat(std::move(chats.chats), id);
    if (!chat)
        return fail("The shared chat did not appear.");
    auto const agent = agents::load_spec(engine.paths, session->agent);
    // If the agent's spec cannot be loaded, the name is posted empty and the agent id still goes
    // along.
    auto const agent_name = agent ? agent->spec.name : std::string();
    // Posted one at a time in local order, stopping at the first failure.
    for (auto const& message : kept) {
        if (message.role == records::Role::assistant) {
            QLM_TRY(post_shared(engine, *chat,
                json::Object {{"text", message.content}, {"agent", session->agent},
                    {"agent_name", agent_name},
                    {"model", message.model ? json::Value(*message.model) : json::Value()}},
                "agent"));
        } else {
            QLM_TRY(post_shared(engine, *chat, json::Object {{"text", message.content}}, "human"));
        }
    }
    // Written only after each kept message was posted, so a link stored here does not point to a
    // half-filled chat.
    QLM_TRY(store::kv_set(engine.store, store::SHARED_OF_PREFIX + std::string(local_chat_id), id));
    live::bump_changes();
    return json::Object {{"ok", true}, {"id", id}};
}

// Removes a person by replacing the chat key: a fresh random key is wrapped for the remaining
// members and sent with the removal, so the removed account gets no wrap of it. Members without a
// public key are passed over as well. The key is not kept here; this device gets it back through
// its own wrap in a later listing.
Result<json::Value> remove_from_shared(
    engine::Engine const& engine, std::string_view chat_id, std::string_view account)
{
    auto const chat = QLM_TRY(chat_named(engine, chat_id, nullptr));
    Key chat_key {};
    crypto::random_bytes(chat_key);
    json::Array wraps;
    for (auto const& member : chat.members) {
        auto const public_text = text_of(member, "public");
        if (text_of(member, "account") == account || public_text.empty())
            continue;
        auto wrapped = wrap_chat_key(chat_key, public_text);
        if (!wrapped) {
            sodium_memzero(chat_key.data(), chat_key.size());
            return fail(wrapped.error());
        }
        wraps.push_back(json::Object {{"account", text_of(member, "account")}, {"wrapped", *wrapped}});
    }
    sodium_memzero(chat_key.data(), chat_key.size());
    QLM_TRY(account::call(engine, "shared_remove",
        json::Object {{"chat", chat.id}, {"account", account}, {"wraps", std::move(wraps)}}));
    live::bump_changes();
    return json::Object {{"ok", true}};
}

// Reduces a member to what is shown, with "me" true only when the account is a string equal to the
// caller's own id.
json::Value member_entry(json::Value const& member, std::string_view me)
{
    auto const* account = member.find("account");
    bool const mine = account && account->is_string() && account->string() == me;
    return json::Object {{"account", member_or_null(member, "account")},
        {"handle", member_or_null(member, "handle")}, {"me", mine}, {"name", member_or_null(member, "name")}};
}

// The view of a chat that can be handed out: it leaves out the keys and the former members. "mine"
// tells whether the caller owns the chat, not whether they belong to it.
json::Value shared_chat_entry(SharedChat const& chat, std::string_view me)
{
    json::Array members;
    for (auto const& member : chat.members)
        members.push_back(member_entry(member, me));
    return json::Object {{"id", chat.id}, {"last_seq", chat.last_seq}, {"members", std::move(members)},
        {"mine", chat.owner == me}, {"owner", chat.owner},
        {"owner_name", person_name(chat.members, chat.owner)}, {"title", chat.title}};
}

} // namespace qlm::people
