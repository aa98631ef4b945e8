#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>
#include <array>

namespace qlm::people {

namespace {

bool has_account(std::vector<json::Value> const& members, std::string_view account)
{
    return std::ranges::any_of(members, [&](json::Value const& member) {
        auto const* id = member.find("account");
        return id && id->is_string() && id->string() == account;
    });
}

} // namespace

Result<json::Value> shared_messages(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    std::string me;
    auto const chat = QLM_TRY(chat_named(engine, chat_id, &me));
    auto const answer
        = QLM_TRY(account::call(engine, "shared_since", json::Object {{"chat", chat.id}, {"after", after}}));
    auto const hidden = hidden_messages(engine, chat_id);
    json::Array messages;
    auto const entries = items_of(answer, "messages");
    messages.reserve(entries.size());
    for (auto const& entry : entries) {
        auto const* kind = entry.find("kind");
        if (kind && kind->is_string() && kind->string() == "deleted")
            continue;
        auto const seq = util::json_as_i64(entry.find("seq")).value_or(0);
        if (std::ranges::find(hidden, seq) != hidden.end())
            continue;
        auto const key = chat.keys.find(util::json_as_i64(entry.find("key_version")).value_or(1));
        if (key == chat.keys.end())
            continue;
        auto body = open_with_chat_key(key->second, text_of(entry, "body"));
        if (!body)
            continue;
        auto const sender = text_of(entry, "sender");
        auto const& named_in = has_account(chat.members, sender) ? chat.members : chat.former;
        // In key order and moved in once: a poll builds hundreds of these.
        std::array<json::Member, 10> members {{{"agent", member_or_null(*body, "agent")},
            {"agent_name", member_or_null(*body, "agent_name")}, {"created", member_or_null(entry, "created")},
            {"kind", member_or_null(entry, "kind")}, {"mine", sender == me},
            {"model", member_or_null(*body, "model")}, {"sender", sender},
            {"sender_name", person_name(named_in, sender)}, {"seq", member_or_null(entry, "seq")},
            {"text", member_or_null(*body, "text")}}};
        messages.push_back(json::Object::adopt(members.data(), members.data() + members.size()));
    }
    json::Array deleted;
    for (auto number : util::json_i64_list(items_of(answer, "deleted")))
        deleted.push_back(number);
    for (auto number : hidden)
        deleted.push_back(number);
    return json::Object {{"messages", std::move(messages)}, {"deleted", std::move(deleted)}};
}

} // namespace qlm::people
