#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>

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
    for (auto const& entry : items_of(answer, "messages")) {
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
        messages.push_back(json::Object {{"seq", member_or_null(entry, "seq")}, {"sender", sender},
            {"sender_name", person_name(named_in, sender)}, {"mine", sender == me},
            {"kind", member_or_null(entry, "kind")}, {"text", member_or_null(*body, "text")},
            {"agent", member_or_null(*body, "agent")}, {"agent_name", member_or_null(*body, "agent_name")},
            {"model", member_or_null(*body, "model")}, {"created", member_or_null(entry, "created")}});
    }
    json::Array deleted;
    for (auto number : util::json_i64_list(items_of(answer, "deleted")))
        deleted.push_back(number);
    for (auto number : hidden)
        deleted.push_back(number);
    return json::Object {{"messages", std::move(messages)}, {"deleted", std::move(deleted)}};
}

} // namespace qlm::people
