#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qlm::people {

namespace {

using namespace std::string_view_literals;

bool has_account(std::vector<json::Value> const& members, std::string_view account)
{
    return std::ranges::any_of(members, [&](json::Value const& member) {
        auto const* id = member.find("account");
        return id && id->is_string() && id->string() == account;
    });
}

// A value as compact text, scalars without a writer of their own.
void put_value(std::string& out, json::Value const& value)
{
    switch (value.kind()) {
    case json::Kind::Null: out.append("null", 4); break;
    case json::Kind::Bool: value.bool_value() ? out.append("true", 4) : out.append("false", 5); break;
    case json::Kind::U64: json::append_u64(out, value.u64()); break;
    case json::Kind::I64: json::append_i64(out, value.i64()); break;
    case json::Kind::F64: json::append_f64(out, value.f64()); break;
    case json::Kind::String: json::append_string(out, value.string()); break;
    default: json::write_compact(out, value); break;
    }
}

// A member's value as read: a text kept in a buffer used again for the next one, anything else
// as a value.
struct MemberRead {
    std::string text;
    bool is_text = false;
    json::Value other;

    void clear()
    {
        text.clear();
        is_text = false;
        other = json::Value();
    }

    // False when the JSON is broken.
    bool read(json::Reader& reader)
    {
        if (reader.peek_ws() != '"') {
            is_text = false;
            return reader.parse_value(other);
        }
        reader.bump();
        std::string_view view;
        if (!reader.parse_str(view))
            return false;
        text.assign(view);
        is_text = true;
        return true;
    }

    // The text, or the empty text for any other value.
    std::string_view text_or_empty() const { return is_text ? std::string_view(text) : std::string_view(); }

    void write(std::string& out) const
    {
        if (is_text)
            json::append_string(out, text);
        else
            put_value(out, other);
    }
};

// The members of an opened message body that a poll answers with, null where it lacks them.
struct Opened {
    MemberRead agent;
    MemberRead agent_name;
    MemberRead model;
    MemberRead text;
};

// Reads the body's JSON as a tree would (the last of several members of one name counts; any
// other value than an object has none of them). False when it is not one whole JSON value.
bool read_opened(std::string_view plain, Opened& out, json::Value& skipped)
{
    for (auto* member : {&out.agent, &out.agent_name, &out.model, &out.text})
        member->clear();
    json::Reader reader(plain);
    if (reader.peek_ws() != '{')
        return reader.parse_value(skipped) && reader.end_document();
    auto const read = json::read_members(reader, [&](std::string_view key) {
        MemberRead* member = key == "text" ? &out.text
            : key == "agent"           ? &out.agent
            : key == "agent_name"      ? &out.agent_name
            : key == "model"           ? &out.model
                                       : nullptr;
        return member ? member->read(reader) : reader.parse_value(skipped);
    });
    return read && reader.end_document();
}

// One envelope's members as read, null where it lacks them; of several members of one name the
// last counts, as in a tree of the answer.
struct Envelope {
    json::Value seq;
    json::Value kind;
    json::Value key_version;
    json::Value created;
    MemberRead body;
    MemberRead sender;

    void clear()
    {
        seq = json::Value();
        kind = json::Value();
        key_version = json::Value();
        created = json::Value();
        body.clear();
        sender.clear();
    }
};

// The answer to a poll, written as the service's "shared_since" answer is read: neither that
// answer nor the messages become a tree first, as a poll reads and writes hundreds of them.
class PollWriter {
public:
    PollWriter(SharedChat const& chat, std::string_view me, std::vector<std::int64_t> const& hidden)
        : m_chat(chat)
        , m_me(me)
        , m_hidden(hidden)
    {
    }

    // The whole answer. Text that is not a JSON object, like one without those members, gives
    // no messages and only this device's hidden numbers.
    std::string answer(std::string_view since)
    {
        // The messages take about as much room as their envelopes.
        m_messages.reserve(since.size());
        if (!read_answer(since)) {
            m_messages.clear();
            m_deleted.clear();
        }
        std::string text;
        text.reserve(32 + m_messages.size());
        json::CompactWriter writer(text);
        writer.begin_object();
        writer.key("deleted");
        writer.begin_array();
        for (auto number : util::json_i64_list(m_deleted)) {
            writer.element();
            writer.i64(number);
        }
        for (auto number : m_hidden) {
            writer.element();
            writer.i64(number);
        }
        writer.end_array();
        writer.key("messages");
        text += '[';
        text += m_messages;
        text += ']';
        writer.end_object();
        return text;
    }

private:
    bool read_answer(std::string_view since)
    {
        json::Reader reader(since);
        if (reader.peek_ws() != '{')
            return false;
        auto const read = json::read_members(reader, [&](std::string_view key) {
            if (key == "messages")
                return read_messages(reader);
            if (key == "deleted")
                return read_deleted(reader);
            return reader.parse_value(m_skipped);
        });
        return read && reader.end_document();
    }

    // A later list of the same name replaces an earlier one.
    bool read_deleted(json::Reader& reader)
    {
        m_deleted.clear();
        json::Value list;
        if (!reader.parse_value(list))
            return false;
        if (list.is_array())
            m_deleted.assign(list.array().begin(), list.array().end());
        return true;
    }

    bool read_messages(json::Reader& reader)
    {
        m_messages.clear();
        m_written = 0;
        if (reader.peek_ws() != '[')
            return reader.parse_value(m_skipped);
        return json::read_elements(reader, [&] {
            // What is not an object has no body to open.
            if (reader.peek_ws() != '{')
                return reader.parse_value(m_skipped);
            if (!read_envelope(reader))
                return false;
            write_message();
            return true;
        });
    }

    bool read_envelope(json::Reader& reader)
    {
        auto& envelope = m_envelope;
        envelope.clear();
        return json::read_members(reader, [&](std::string_view key) {
            if (key == "seq")
                return reader.parse_value(envelope.seq);
            if (key == "kind")
                return reader.parse_value(envelope.kind);
            if (key == "key_version")
                return reader.parse_value(envelope.key_version);
            if (key == "created")
                return reader.parse_value(envelope.created);
            if (key == "body")
                return envelope.body.read(reader);
            if (key == "sender")
                return envelope.sender.read(reader);
            return reader.parse_value(m_skipped);
        });
    }

    // The envelope as a message of the answer, unless it is deleted, hidden here, sealed with a
    // key this device lacks or does not open.
    void write_message()
    {
        auto const& envelope = m_envelope;
        if (envelope.kind.is_string() && envelope.kind.string() == "deleted")
            return;
        auto const seq = envelope.seq.as_i64().value_or(0);
        if (std::ranges::find(m_hidden, seq) != m_hidden.end())
            return;
        auto const key = m_chat.keys.find(envelope.key_version.as_i64().value_or(1));
        if (key == m_chat.keys.end() || !envelope.body.is_text)
            return;
        auto const plain = open_chat_bytes(key->second, envelope.body.text);
        if (!plain
            || !read_opened(
                std::string_view(reinterpret_cast<char const*>(plain->data()), plain->size()), m_opened, m_skipped))
            return;
        auto const& body = m_opened;
        auto const sender = envelope.sender.text_or_empty();
        auto& out = m_messages;
        out += m_written++ ? R"(,{"agent":)"sv : R"({"agent":)"sv;
        body.agent.write(out);
        out += R"(,"agent_name":)"sv;
        body.agent_name.write(out);
        out += R"(,"at":)"sv;
        put_value(out, envelope.created);
        out += R"(,"kind":)"sv;
        put_value(out, envelope.kind);
        out += sender == m_me ? R"(,"mine":true,"model":)"sv : R"(,"mine":false,"model":)"sv;
        body.model.write(out);
        out += R"(,"sender":)"sv;
        json::append_string(out, sender);
        out += R"(,"sender_name":)"sv;
        json::append_string(out, name_of(sender));
        out += R"(,"seq":)"sv;
        put_value(out, envelope.seq);
        out += R"(,"text":)"sv;
        body.text.write(out);
        out += '}';
    }

    // Each sender's name looked up once: a chat has a few senders and hundreds of messages.
    std::string const& name_of(std::string_view sender)
    {
        auto named = std::ranges::find(m_names, sender, &std::pair<std::string, std::string>::first);
        if (named != m_names.end())
            return named->second;
        auto const& named_in = has_account(m_chat.members, sender) ? m_chat.members : m_chat.former;
        m_names.emplace_back(std::string(sender), person_name(named_in, sender));
        return m_names.back().second;
    }

    SharedChat const& m_chat;
    std::string_view m_me;
    std::vector<std::int64_t> const& m_hidden;
    std::vector<std::pair<std::string, std::string>> m_names;
    Envelope m_envelope;
    Opened m_opened;
    json::Value m_skipped;
    std::vector<json::Value> m_deleted;
    std::string m_messages;
    std::size_t m_written = 0;
};

} // namespace

Result<std::string> shared_messages_text(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    std::string me;
    auto const chat = QLM_TRY(chat_named(engine, chat_id, &me));
    auto const since = QLM_TRY(
        account::call_text(engine, "shared_since", json::Object {{"chat", chat.id}, {"after", after}}));
    auto const hidden = hidden_messages(engine, chat_id);
    return PollWriter(chat, me, hidden).answer(since);
}

Result<json::Value> shared_messages(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after)
{
    auto const text = QLM_TRY(shared_messages_text(engine, chat_id, after));
    return json::parse(text);
}

} // namespace qlm::people
