// The people and shared-chat ops of the fake account service, for several accounts at once: the
// person keys, the contacts, and the shared chats with their members, key versions, wraps and
// numbered messages. The service sees only public keys, wraps and sealed texts.
#include "tests/fakes/fake_account_service.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <algorithm>
#include <ctime>

namespace qlm::fakes {

namespace {

using account_replies::json_reply;
using account_replies::text_of;

// Builds the refusals of this file, whatever the reason: besides the 403 for chats the caller is
// not in, it carries the 400 of a bad invitation and the 404 of a missing message.
FakeReply not_member(int status, std::string_view text)
{
    return json_reply(status, json::Object {{"error", text}});
}

// Falls back both when the key is missing and when its value does not read as a whole number, so a
// malformed field acts like one left out.
std::int64_t whole_of(json::Value const& object, std::string_view key, std::int64_t fallback)
{
    auto const* value = object.find(key);
    auto number = value ? value->as_i64() : std::nullopt;
    return number ? *number : fallback;
}

using Members = std::vector<std::pair<std::string, std::int64_t>>;

// Compares just the account half of each pair. The other half is the first message number that
// member may read.
bool has_member(Members const& members, std::string const& account)
{
    return std::ranges::find(members, account, &Members::value_type::first) != members.end();
}

} // namespace

// Takes no lock itself: handle_people_op calls it with m_mutex already held, and locking that
// mutex again here would hang. An empty result means the op is not one of these three, and the
// caller goes on looking.
std::optional<FakeReply> FakeAccountService::handle_invite_op(
    std::string const& op, std::string const& me, json::Value const& body)
{
    auto const ok = [] { return json_reply(200, json::Object {{"ok", true}}); };
    // The main account may have no name of its own among the persons, so an empty one falls back
    // to the name given to set_account. An id that nobody has yields an empty name.
    auto const name_of = [&](std::string const& id) {
        auto const found = m_persons.find(id);
        auto name = found == m_persons.end() ? std::string() : found->second.name;
        return id == m_account_id && name.empty() ? m_account_name : name;
    };
    if (op == "people_invite") {
        auto to = text_of(body, "to");
        if (to.starts_with('@'))
            to.erase(0, 1);
        auto const email = text_of(body, "email");
        bool const by_email = to.find('@') != std::string::npos;
        // The checks for empty text keep an empty "to" from matching the first person who has no
        // handle set.
        auto const target = std::ranges::find_if(m_persons, [&](auto const& entry) {
            auto const& person = entry.second;
            return by_email ? !person.email.empty() && person.email == to
                            : !person.handle.empty() && person.handle == to;
        });
        // An unknown email and the caller's own are treated alike: the address is noted as emailed
        // and the reply does not tell that nobody was found. An unknown username, or the caller's
        // own, is refused instead.
        if (target == m_persons.end() || target->first == me) {
            if (!by_email)
                return not_member(400, "No one has that username.");
            auto& mine = m_persons[me].emailed;
            // Asking the same address again leaves one entry, so people_of lists it once.
            if (std::ranges::find(mine, to) == mine.end())
                mine.push_back(to);
            return json_reply(200, json::Object {{"name", nullptr}, {"state", "emailed"}});
        }
        // A username alone is not enough: the request must also carry the exact email stored for
        // that person. An invitation by email skips this, since the email was what found them.
        if (!by_email && target->second.email != email)
            return not_member(400, "That email is not the one of that username.");
        auto const other = target->first;
        auto& mine = m_persons[me].contacts;
        auto& theirs = m_persons[other].contacts;
        // Someone who already asked is accepted by being asked back.
        bool const both = mine.contains(other) && mine[other] != "outgoing";
        // Both sides are written together so they stay mirrored. When A asks B, A holds "outgoing"
        // and B "incoming"; if B then asks A, B finds "incoming" and both become "accepted". A
        // second request by A before that finds "outgoing" and changes nothing, and asking an
        // accepted contact keeps it accepted.
        mine[other] = both ? "accepted" : "outgoing";
        theirs[me] = both ? "accepted" : "incoming";
        return json_reply(200, json::Object {{"name", name_of(other)}, {"state", mine[other]}});
    }
    if (op == "people_answer") {
        auto const other = text_of(body, "account");
        auto& mine = m_persons[me].contacts;
        // Only the side that was asked can answer. The asker holds "outgoing", so it cannot accept
        // its own invitation, and an accepted contact cannot be answered again.
        if (!mine.contains(other) || mine[other] != "incoming")
            return not_member(400, "There is no invitation from that person.");
        auto const* accept = body.find("accept");
        // Anything but a plain true counts as a refusal, a missing "accept" included. Refusing
        // erases both entries, after which either side may invite anew.
        if (accept && accept->as_bool() == true) {
            mine[other] = "accepted";
            m_persons[other].contacts[me] = "accepted";
        } else {
            mine.erase(other);
            m_persons[other].contacts.erase(me);
        }
        return ok();
    }
    if (op == "people_remove") {
        auto const other = text_of(body, "account");
        auto const email = text_of(body, "email");
        auto& person = m_persons[me];
        // The two fields are independent: "account" ends a contact or invitation on both sides,
        // "email" takes back an invitation to an address. A request may carry both, and the reply
        // is ok even when nothing matched.
        if (!other.empty()) {
            person.contacts.erase(other);
            m_persons[other].contacts.erase(me);
        }
        if (!email.empty())
            std::erase(person.emailed, email);
        return ok();
    }
    return std::nullopt;
}

void FakeAccountService::add_account(std::string const& token, std::string id, std::string name)
{
    std::lock_guard lock(m_mutex);
    m_valid_tokens[token] = true;
    m_token_account[token] = id;
    // Asked before m_persons[id] below creates the entry; the other way round the id would never
    // be added to the order. Adding a known id again just gives it another token and a new name.
    if (!m_persons.contains(id))
        m_person_order.push_back(id);
    m_persons[id].name = std::move(name);
}

void FakeAccountService::set_people(std::string const& account, json::Value people)
{
    std::lock_guard lock(m_mutex);
    // This value is what people_list then answers for the account, ahead of both the contact lists
    // and the list of everyone. It leaves m_person_order alone, so it does not make the account
    // show up for others.
    m_persons[account].people = std::move(people);
}

void FakeAccountService::set_person(
    std::string const& token, std::string const& id, std::string name, std::string handle, std::string email)
{
    std::lock_guard lock(m_mutex);
    // With an empty token the person exists for others to find and invite, but gets no sign-in
    // from this call.
    if (!token.empty()) {
        m_valid_tokens[token] = true;
        m_token_account[token] = id;
    }
    if (!m_persons.contains(id))
        m_person_order.push_back(id);
    auto& person = m_persons[id];
    // An empty name keeps the one already stored, whereas the handle and email below are
    // overwritten even with empty text, which makes the person impossible to find by them.
    if (!name.empty())
        person.name = std::move(name);
    person.handle = std::move(handle);
    person.email = std::move(email);
}

void FakeAccountService::set_invites(bool on)
{
    std::lock_guard lock(m_mutex);
    // Switches what people_list shows, not which ops work: invitations are handled and stored
    // either way, but the list reflects them only while this is on.
    m_contact_lists = on;
}

void FakeAccountService::hold_key_puts(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    // Makes the next people_keys_put requests wait for each other until this many have arrived, so
    // that a test can have several devices publish a key at the same moment. Both counters restart
    // with it, because each request's place is counted from zero. A count of 0 turns the holding
    // off.
    m_hold_puts = count;
    m_puts_arrived = 0;
    m_puts_done = 0;
}

json::Value FakeAccountService::person_key(std::string const& account) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_persons.find(account);
    // An unknown account gives an empty object, while a known one that has not stored a key gives
    // both fields with empty text.
    if (found == m_persons.end())
        return json::Object {};
    return json::Object {
        {"public", found->second.public_key}, {"sealed_private", found->second.sealed_private}};
}

void FakeAccountService::delete_shared_message(std::string const& chat, std::int64_t seq)
{
    std::lock_guard lock(m_mutex);
    for (auto& message : m_shared[chat].messages) {
        if (message.seq == seq) {
            // The entry stays in the list with its number. Numbers are made from the last entry,
            // so erasing message 3 of 3 would give number 3 to the next one posted.
            message.kind = "deleted";
            message.body.clear();
        }
    }
}

json::Value FakeAccountService::shared_chat(std::string const& chat) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_shared.find(chat);
    // Null tells an unknown chat from one that exists but is empty. Unlike the shared_list op,
    // this view is not bound to a member and holds the wraps of all accounts.
    if (found == m_shared.end())
        return nullptr;
    auto const& shared = found->second;
    json::Array members, former, wraps, messages;
    for (auto const& [account, from] : shared.members)
        members.push_back(json::Object {{"account", account}, {"from_seq", from}});
    for (auto const& account : shared.former)
        former.push_back(account);
    for (auto const& wrap : shared.wraps) {
        wraps.push_back(json::Object {
            {"account", wrap.account}, {"key_version", wrap.key_version}, {"wrapped", wrap.wrapped}});
    }
    for (auto const& message : shared.messages) {
        messages.push_back(json::Object {{"body", message.body}, {"key_version", message.key_version},
            {"kind", message.kind}, {"sender", message.sender}, {"seq", message.seq}});
    }
    return json::Object {{"former", std::move(former)}, {"key_version", shared.key_version},
        {"members", std::move(members)}, {"messages", std::move(messages)}, {"owner", shared.owner},
        {"title_sealed", shared.title_sealed}, {"wraps", std::move(wraps)}};
}

// The caller must hold m_mutex. A token without an account of its own, such as one let in by
// accept_token, stands for the main account.
std::string FakeAccountService::account_of(std::string const& token) const
{
    auto found = m_token_account.find(token);
    return found == m_token_account.end() ? m_account_id : found->second;
}

// The caller must hold m_mutex. The main account's name comes from set_account even if a person of
// that id has another; the public key is empty until one has been put.
json::Value FakeAccountService::member_entry(std::string const& account) const
{
    auto found = m_persons.find(account);
    std::string name = account == m_account_id ? m_account_name : std::string();
    std::string public_key;
    if (found != m_persons.end()) {
        if (account != m_account_id)
            name = found->second.name;
        public_key = found->second.public_key;
    }
    return json::Object {{"account", account}, {"name", name}, {"public", public_key}};
}

// Picks one of three lists, in this order: the value from set_people as it stands, the contacts
// and emailed invitations when set_invites is on, or else everyone the service knows as an
// accepted contact. The caller must hold m_mutex.
json::Value FakeAccountService::people_of(std::string const& account) const
{
    if (auto found = m_persons.find(account); found != m_persons.end() && found->second.people)
        return *found->second.people;
    if (m_contact_lists) {
        auto const found = m_persons.find(account);
        json::Array people;
        std::string handle;
        if (found != m_persons.end()) {
            handle = found->second.handle;
            for (auto const& [other, state] : found->second.contacts) {
                auto entry = member_entry(other);
                auto const person = m_persons.find(other);
                entry.object().insert_or_assign("handle", person == m_persons.end() ? "" : person->second.handle);
                // The email of a contact is held back as null. An emailed invitation below shows
                // its address, which the account typed itself.
                entry.object().insert_or_assign("email", nullptr);
                entry.object().insert_or_assign("state", state);
                people.push_back(std::move(entry));
            }
            for (auto const& email : found->second.emailed)
                people.push_back(json::Object {{"email", email}, {"state", "emailed"}});
        }
        return json::Object {{"handle", handle}, {"people", std::move(people)}};
    }
    // The main account comes first and is skipped in the loop, since it may also have been added
    // as a person. With main account a and order b, a, c, the list is a, b, c, and b is shown a
    // and c.
    std::vector<std::string> everyone {m_account_id};
    for (auto const& id : m_person_order) {
        if (id != m_account_id)
            everyone.push_back(id);
    }
    json::Array people;
    for (auto const& id : everyone) {
        if (id == account)
            continue;
        auto entry = member_entry(id);
        entry.object().insert_or_assign("state", "accepted");
        people.push_back(std::move(entry));
    }
    return json::Object {{"people", std::move(people)}};
}

// Expects the lock held and gives it back held; it is passed in because people_keys_put waits on
// it. An empty result sends handle_op on to its remaining ops.
std::optional<FakeReply> FakeAccountService::handle_people_op(std::string const& op, std::string const& token,
    json::Value const& body, std::unique_lock<std::mutex>& lock)
{
    auto const me = account_of(token);
    auto const ok = [] { return json_reply(200, json::Object {{"ok", true}}); };
    if (op == "people_keys_get") {
        auto const& person = m_persons[me];
        if (person.public_key.empty())
            return json_reply(200, json::Object {});
        return json_reply(
            200, json::Object {{"public", person.public_key}, {"sealed_private", person.sealed_private}});
    }
    if (op == "people_keys_put") {
        // With a count of 2, the first request takes place 1 and waits, and the second takes place
        // 2 and wakes it. Then place 1 passes at once (0 + 1 >= 1), while place 2 needs one
        // finished put (1 + 1 >= 2). So the first stores its key and the second learns that one
        // exists.
        if (m_hold_puts > 0) {
            auto const place = ++m_puts_arrived;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_stopping || m_puts_arrived >= m_hold_puts; });
            // Those held run in the order they came.
            m_changed.wait(lock, [&] { return m_stopping || m_puts_done + 1 >= place; });
        }
        // Looked up after the waits, which let go of the mutex: a put that ran meanwhile must be
        // seen here. The first key stored wins, and later ones are dropped with "exists" in the
        // reply.
        auto& person = m_persons[me];
        bool const exists = !person.public_key.empty();
        if (!exists) {
            person.public_key = text_of(body, "public");
            person.sealed_private = text_of(body, "sealed_private");
        }
        // Counted for a dropped key too, or the request next in line would stay waiting.
        ++m_puts_done;
        m_changed.notify_all();
        if (exists)
            return json_reply(200, json::Object {{"exists", true}});
        return ok();
    }
    if (op == "people_list")
        return json_reply(200, people_of(me));
    if (auto reply = handle_invite_op(op, me, body))
        return *reply;
    if (op == "shared_list") {
        json::Array chats;
        for (auto const& id : m_shared_order) {
            auto const& shared = m_shared.at(id);
            if (!has_member(shared.members, me))
                continue;
            json::Array members, former, wraps;
            for (auto const& [account, from] : shared.members)
                members.push_back(member_entry(account));
            for (auto const& account : shared.former)
                former.push_back(member_entry(account));
            for (auto const& wrap : shared.wraps) {
                // The caller gets its own wraps, of every key version stored for it, and not those
                // of other members.
                if (wrap.account == me)
                    wraps.push_back(
                        json::Object {{"key_version", wrap.key_version}, {"wrapped", wrap.wrapped}});
            }
            // 0 stands for a chat without messages, since the first message is numbered 1.
            auto const last = shared.messages.empty() ? 0 : shared.messages.back().seq;
            chats.push_back(json::Object {{"former", std::move(former)}, {"id", id},
                {"key_version", shared.key_version}, {"last_seq", last}, {"members", std::move(members)},
                {"owner", shared.owner}, {"title_sealed", shared.title_sealed}, {"wraps", std::move(wraps)}});
        }
        return json_reply(200, json::Object {{"chats", std::move(chats)}, {"me", me}});
    }
    // A wrap is what makes an account a member: whoever gets one and is not in the chat joins it,
    // readable from from_seq on, and leaves the former list. The owner joins from 0 whatever
    // from_seq says, and an existing member keeps its start. Each wrap is stamped with the chat's
    // present key version, so a caller that changes the key must raise the version first.
    auto const add_wraps = [&](Shared& shared, json::Value const& wraps, std::int64_t from_seq) {
        if (auto const* list = wraps.as_array()) {
            for (auto const& wrap : *list) {
                auto const account = text_of(wrap, "account");
                shared.wraps.push_back({account, shared.key_version, text_of(wrap, "wrapped")});
                if (!has_member(shared.members, account)) {
                    shared.members.emplace_back(account, account == shared.owner ? 0 : from_seq);
                    std::erase(shared.former, account);
                }
            }
        }
    };
    if (op == "shared_create") {
        auto const id = text_of(body, "id");
        if (id.empty() || m_shared.contains(id))
            return not_member(400, "bad chat id");
        auto& shared = m_shared[id];
        m_shared_order.push_back(id);
        // Set before add_wraps, which compares against it to give the owner the whole chat. The
        // creator too becomes a member through a wrap, not by creating the chat.
        shared.owner = me;
        shared.title_sealed = text_of(body, "title_sealed");
        add_wraps(shared, body["wraps"], whole_of(body, "others_from_seq", 0));
        return ok();
    }
    // Unknown chats and chats the caller is not in both give null, so the ops below answer the
    // same 403 and do not reveal which ids exist.
    auto const chat_of = [&]() -> Shared* {
        auto found = m_shared.find(text_of(body, "chat"));
        if (found == m_shared.end())
            return nullptr;
        auto& members = found->second.members;
        return has_member(members, me) ? &found->second : nullptr;
    };
    if (op == "shared_add") {
        auto* shared = chat_of();
        if (!shared)
            return not_member(403, "not a member of that chat");
        auto const last = shared->messages.empty() ? 0 : shared->messages.back().seq;
        auto const* history = body.find("history");
        bool const all = history && history->as_bool() == true;
        // After message 5, a newcomer without history starts at 6 and shared_since hides 1 to 5
        // from them; with history they start at 0 and see all.
        add_wraps(*shared, body["wraps"], all ? 0 : last + 1);
        return ok();
    }
    if (op == "shared_post") {
        auto* shared = chat_of();
        if (!shared)
            return not_member(403, "not a member of that chat");
        // A text sealed with another key version is not stored. The sender gets a 200 with "rekey"
        // rather than an error, as happens when a removal raised the version in between.
        if (whole_of(body, "key_version", 0) != shared->key_version)
            return json_reply(200, json::Object {{"rekey", true}});
        auto const seq = (shared->messages.empty() ? 0 : shared->messages.back().seq) + 1;
        shared->messages.push_back({seq, text_of(body, "kind"), shared->key_version, text_of(body, "body"),
            me, static_cast<std::int64_t>(std::time(nullptr))});
        return json_reply(200, json::Object {{"ok", true}, {"seq", seq}});
    }
    if (op == "shared_remove") {
        auto* shared = chat_of();
        if (!shared)
            return not_member(403, "not a member of that chat");
        auto const gone = text_of(body, "account");
        // Someone who was not a member is not listed as former, though the key version still goes
        // up.
        if (std::erase_if(shared->members, [&](auto const& member) { return member.first == gone; }) > 0)
            shared->former.push_back(gone);
        // Raised before the wraps are added, so that they belong to the new key. The start of 0
        // passed below matters just for accounts the wraps bring in, since remaining members keep
        // theirs.
        ++shared->key_version;
        add_wraps(*shared, body["wraps"], 0);
        return ok();
    }
    if (op == "shared_delete") {
        auto* shared = chat_of();
        if (!shared)
            return not_member(403, "not a member of that chat");
        // A missing number becomes 0, which no posted message has, and so ends in the 404.
        auto const seq = whole_of(body, "seq", 0);
        auto message = std::ranges::find(shared->messages, seq, &decltype(shared->messages)::value_type::seq);
        if (message == shared->messages.end())
            return not_member(404, "no such message");
        // Only the poster and the chat's owner may take a message back from everyone.
        if (message->sender != me && shared->owner != me)
            return not_member(403, "only the sender or the owner may delete that");
        message->kind = "deleted";
        message->body.clear();
        return ok();
    }
    if (op == "shared_since") {
        auto* shared = chat_of();
        if (!shared)
            return not_member(403, "not a member of that chat");
        auto const after = whole_of(body, "after", 0);
        // The lookup cannot fail, because chat_of has already found the caller among the members.
        auto const from = std::ranges::find(shared->members, me, &Members::value_type::first)->second;
        // A deleted message newer than "after" goes into both lists, the second time with an empty
        // body. For a member from 4 asking after 6, with messages 1 to 8 and 2 and 5 deleted, the
        // reply has deleted 5 and messages 7 and 8; number 2 lies before their start and is left
        // out.
        json::Array messages, deleted;
        for (auto const& message : shared->messages) {
            if (message.seq < from)
                continue;
            // A message taken back is named whenever it was posted: a reader may already show it.
            if (message.kind == "deleted")
                deleted.push_back(message.seq);
            if (message.seq <= after)
                continue;
            messages.push_back(json::Object {{"body", message.body}, {"created", message.created},
                {"key_version", message.key_version}, {"kind", message.kind}, {"sender", message.sender},
                {"seq", message.seq}});
        }
        return json_reply(
            200, json::Object {{"deleted", std::move(deleted)}, {"messages", std::move(messages)}});
    }
    return std::nullopt;
}

} // namespace qlm::fakes
