#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_writer.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qlm::people {

namespace {

bool has_account(std::vector<json::Value> const& members, std::string_view account)
{
    return std::ranges::any_of(members, [&](json::Value const& member) {
        auto const* id = member.find("account");
        return id && id->is_string() && id->string() == account;
    });
}

// The member, or null.
json::Value const& member_of(json::Value const& object, std::string_view key)
{
    static json::Value const none;
    auto const* value = object.find(key);
    return value ? *value : none;
}

} // namespace

Result<std::string> shared_messages_text(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    std::string me;
    auto const chat = QLM_TRY(chat_named(engine, chat_id, &me));
    auto answer
        = QLM_TRY(account::call(engine, "shared_since", json::Object {{"chat", chat.id}, {"after", after}}));
    auto const hidden = hidden_messages(engine, chat_id);
    auto* entries = answer.is_object() ? answer.object().find("messages") : nullptr;
    auto const entry_count = entries && entries->is_array() ? entries->array().size() : 0;
    // Written straight into the answer's text, keys in their order, without a tree of the
    // messages first: a poll writes hundreds of them.
    std::string text;
    text.reserve(256 + entry_count * 256);
    json::CompactWriter writer(text);
    writer.begin_object();
    writer.key("deleted");
    writer.begin_array();
    for (auto number : util::json_i64_list(items_of(answer, "deleted"))) {
        writer.element();
        writer.value(json::Value(number));
    }
    for (auto number : hidden) {
        writer.element();
        writer.value(json::Value(number));
    }
    writer.end_array();
    writer.key("messages");
    writer.begin_array();
    auto member = [&](std::string_view key, json::Value const& value) {
        writer.key(key);
        writer.value(value);
    };
    // Each sender's name looked up once: a chat has a few senders and hundreds of messages.
    std::vector<std::pair<std::string, json::Value>> names;
    for (std::size_t i = 0; i < entry_count; ++i) {
        auto& entry = entries->array()[i];
        auto const* kind = entry.find("kind");
        if (kind && kind->is_string() && kind->string() == "deleted")
            continue;
        auto const* seq_value = entry.find("seq");
        auto const seq = util::json_as_i64(seq_value).value_or(0);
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
        static json::Value const no_sender {std::string_view()};
        auto const& sender_text = sender_value && sender_value->is_string() ? *sender_value : no_sender;
        auto const sender = sender_text.string();
        auto named = std::ranges::find(names, sender, &std::pair<std::string, json::Value>::first);
        if (named == names.end()) {
            auto const& named_in = has_account(chat.members, sender) ? chat.members : chat.former;
            names.emplace_back(std::string(sender), json::Value(person_name(named_in, sender)));
            named = std::prev(names.end());
        }
        writer.element();
        writer.begin_object();
        member("agent", member_of(*body, "agent"));
        member("agent_name", member_of(*body, "agent_name"));
        member("created", member_of(entry, "created"));
        member("kind", kind ? *kind : json::Value());
        member("mine", json::Value(sender == me));
        member("model", member_of(*body, "model"));
        member("sender", sender_text);
        member("sender_name", named->second);
        member("seq", seq_value ? *seq_value : json::Value());
        member("text", member_of(*body, "text"));
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return text;
}

Result<json::Value> shared_messages(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    auto const text = QLM_TRY(shared_messages_text(engine, chat_id, after));
    return json::parse(text);
}

} // namespace qlm::people
