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

// The member moved out, or null: the answer and each opened body are read once, so their texts
// are handed on rather than copied.
json::Value taken_member(json::Value& object, std::string_view key)
{
    if (!object.is_object())
        return {};
    auto* value = object.object().find(key);
    return value ? std::move(*value) : json::Value();
}

} // namespace

Result<json::Value> shared_messages(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    std::string me;
    auto const chat = QLM_TRY(chat_named(engine, chat_id, &me));
    auto answer
        = QLM_TRY(account::call(engine, "shared_since", json::Object {{"chat", chat.id}, {"after", after}}));
    auto const hidden = hidden_messages(engine, chat_id);
    json::Array messages;
    auto* entries = answer.is_object() ? answer.object().find("messages") : nullptr;
    if (entries && entries->is_array()) {
        messages.reserve(entries->array().size());
        for (auto& entry : entries->array()) {
            auto const* kind = entry.find("kind");
            if (kind && kind->is_string() && kind->string() == "deleted")
                continue;
            auto const seq = util::json_as_i64(entry.find("seq")).value_or(0);
            if (std::ranges::find(hidden, seq) != hidden.end())
                continue;
            auto const key = chat.keys.find(util::json_as_i64(entry.find("key_version")).value_or(1));
            if (key == chat.keys.end())
                continue;
            auto const* sealed = entry.find("body");
            if (!sealed || !sealed->is_string())
                continue;
            auto body = open_with_chat_key(key->second, sealed->string());
            if (!body)
                continue;
            auto const* sender_value = entry.find("sender");
            auto const sender = sender_value && sender_value->is_string() ? sender_value->string() : std::string_view();
            bool const mine = sender == me;
            auto const& named_in = has_account(chat.members, sender) ? chat.members : chat.former;
            auto sender_name = person_name(named_in, sender);
            // In key order and moved in once: a poll builds hundreds of these.
            std::array<json::Member, 10> members {{{"agent", taken_member(*body, "agent")},
                {"agent_name", taken_member(*body, "agent_name")}, {"created", taken_member(entry, "created")},
                {"kind", taken_member(entry, "kind")}, {"mine", mine}, {"model", taken_member(*body, "model")},
                {"sender", json::Value(sender)}, {"sender_name", std::move(sender_name)},
                {"seq", taken_member(entry, "seq")}, {"text", taken_member(*body, "text")}}};
            messages.push_back(json::Object::adopt(members.data(), members.data() + members.size()));
        }
    }
    json::Array deleted;
    for (auto number : util::json_i64_list(items_of(answer, "deleted")))
        deleted.push_back(number);
    for (auto number : hidden)
        deleted.push_back(number);
    // Adopted, not listed: a list's members are copied, and the messages are most of the answer.
    std::array<json::Member, 2> members {{{"deleted", std::move(deleted)}, {"messages", std::move(messages)}}};
    return json::Object::adopt(members.data(), members.data() + members.size());
}

} // namespace qlm::people
