#include "core/people/people.hpp"

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/people/opened_bodies.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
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

// A member's value as read: a text or a number kept in buffers used again for the next one,
// anything else as a value; missing until read.
class MemberRead {
public:
    void clear() { m_form = Form::Missing; }

    // False when the JSON is broken.
    bool read(json::Reader& reader)
    {
        auto const next = reader.peek_ws();
        if (next == '"') {
            reader.bump();
            std::string_view view;
            if (!reader.parse_str(view))
                return false;
            m_text.assign(view);
            m_form = Form::Text;
            return true;
        }
        if (next == '-' || (next >= '0' && next <= '9')) {
            m_form = Form::Number;
            return reader.read_number(m_number, "a number");
        }
        m_form = Form::Other;
        return reader.parse_value(m_other);
    }

    bool is_text() const { return m_form == Form::Text; }
    // The text, or the empty text for any other value.
    std::string_view text_or_empty() const { return is_text() ? std::string_view(m_text) : std::string_view(); }
    std::string const& text() const { return m_text; }

    // As json::Value::as_i64 reads the value.
    std::optional<std::int64_t> as_i64() const
    {
        if (m_form != Form::Number)
            return m_form == Form::Other ? m_other.as_i64() : std::nullopt;
        if (m_number.kind == json::Number::Kind::I64)
            return m_number.i;
        if (m_number.kind == json::Number::Kind::U64 && m_number.u <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(m_number.u);
        return std::nullopt;
    }

    // As compact JSON, null when missing.
    void write(std::string& out) const
    {
        switch (m_form) {
        case Form::Missing: out.append("null", 4); break;
        case Form::Text: json::append_string(out, m_text); break;
        case Form::Number:
            if (m_number.kind == json::Number::Kind::U64)
                json::append_u64(out, m_number.u);
            else if (m_number.kind == json::Number::Kind::I64)
                json::append_i64(out, m_number.i);
            else
                json::append_f64(out, m_number.f);
            break;
        case Form::Other: put_value(out, m_other); break;
        }
    }

private:
    enum class Form : std::uint8_t { Missing, Text, Number, Other };
    Form m_form = Form::Missing;
    std::string m_text;
    json::Number m_number;
    json::Value m_other;
};

// The members of an opened message body that a poll answers with, null where it lacks them.
struct Opened {
    MemberRead agent;
    MemberRead agent_name;
    MemberRead model;
    MemberRead text;

    // The member of that key, none for one a poll does not answer with; keys by length first.
    MemberRead* member(std::string_view key)
    {
        switch (key.size()) {
        case 4: return key == "text" ? &text : nullptr;
        case 5: return key == "agent" ? &agent : key == "model" ? &model : nullptr;
        case 10: return key == "agent_name" ? &agent_name : nullptr;
        default: return nullptr;
        }
    }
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
        auto* member = out.member(key);
        return member ? member->read(reader) : reader.parse_value(skipped);
    });
    return read && reader.end_document();
}

// One envelope's members as read, null where it lacks them; of several members of one name the
// last counts, as in a tree of the answer.
struct Envelope {
    MemberRead seq;
    MemberRead kind;
    MemberRead key_version;
    MemberRead created;
    MemberRead body;
    MemberRead sender;

    void clear()
    {
        for (auto* member : {&seq, &kind, &key_version, &created, &body, &sender})
            member->clear();
    }

    // The member of that key, none for one a message does not show; keys by length first.
    MemberRead* member(std::string_view key)
    {
        switch (key.size()) {
        case 3: return key == "seq" ? &seq : nullptr;
        case 4: return key == "kind" ? &kind : key == "body" ? &body : nullptr;
        case 6: return key == "sender" ? &sender : nullptr;
        case 7: return key == "created" ? &created : nullptr;
        case 11: return key == "key_version" ? &key_version : nullptr;
        default: return nullptr;
        }
    }
};

// What a message shows of its sender, written once for each sender: a chat has a few senders
// and hundreds of messages.
struct SenderText {
    std::string account;
    // `,"mine":…,"model":` and `,"sender":…,"sender_name":…,"seq":`, around the model.
    std::string before_model;
    std::string after_model;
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
        // The messages take about as much room as their envelopes; the head goes in front of
        // them at the end, in the same buffer.
        m_messages.reserve(since.size() + 64);
        if (!read_answer(since)) {
            m_messages.clear();
            m_deleted.clear();
        }
        std::string head;
        json::CompactWriter writer(head);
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
        head += '[';
        m_messages.insert(0, head);
        m_messages.append("]}", 2);
        return std::move(m_messages);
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
            auto* member = envelope.member(key);
            return member ? member->read(reader) : reader.parse_value(m_skipped);
        });
    }

    // The envelope as a message of the answer, unless it is deleted, hidden here, sealed with a
    // key this device lacks or does not open.
    void write_message()
    {
        auto const& envelope = m_envelope;
        if (envelope.kind.is_text() && envelope.kind.text() == "deleted")
            return;
        auto const seq = envelope.seq.as_i64().value_or(0);
        if (std::ranges::find(m_hidden, seq) != m_hidden.end())
            return;
        auto const key = m_chat.keys.find(envelope.key_version.as_i64().value_or(1));
        if (key == m_chat.keys.end() || !envelope.body.is_text())
            return;
        if (!open_body(key->second, envelope.body.text()))
            return;
        auto const& body = *m_body;
        auto const& sender = sender_text(envelope.sender.text_or_empty());
        auto& out = m_messages;
        out += m_written++ ? R"(,{"agent":)"sv : R"({"agent":)"sv;
        out += body.agent();
        out += R"(,"agent_name":)"sv;
        out += body.agent_name();
        out += R"(,"at":)"sv;
        envelope.created.write(out);
        out += R"(,"kind":)"sv;
        envelope.kind.write(out);
        out += sender.before_model;
        out += body.model();
        out += sender.after_model;
        envelope.seq.write(out);
        out += R"(,"text":)"sv;
        out += body.text();
        out += '}';
    }

    // The body in `m_body`, as opened before under this key or opened now; false when it does
    // not open. A poll answers mostly with bodies an earlier poll opened.
    bool open_body(Key const& key, std::string_view sealed)
    {
        auto& kept = opened_bodies();
        opened_body_name(m_body_name, key, sealed);
        if ((m_body = kept.find(m_body_name)))
            return m_body->opened;
        OpenedBody body;
        auto const plain = open_chat_bytes(key, sealed);
        body.opened = plain
            && read_opened(std::string_view(reinterpret_cast<char const*>(plain->data()), plain->size()),
                m_opened, m_skipped);
        if (body.opened) {
            m_opened.agent.write(body.written);
            body.ends[0] = body.written.size();
            m_opened.agent_name.write(body.written);
            body.ends[1] = body.written.size();
            m_opened.model.write(body.written);
            body.ends[2] = body.written.size();
            m_opened.text.write(body.written);
        }
        m_body = kept.keep(m_body_name, std::move(body));
        return m_body->opened;
    }

    SenderText const& sender_text(std::string_view sender)
    {
        auto known = std::ranges::find(m_senders, sender, &SenderText::account);
        if (known != m_senders.end())
            return *known;
        auto const& named_in = has_account(m_chat.members, sender) ? m_chat.members : m_chat.former;
        SenderText text {.account = std::string(sender),
            .before_model = sender == m_me ? R"(,"mine":true,"model":)" : R"(,"mine":false,"model":)",
            .after_model = R"(,"sender":)"};
        json::append_string(text.after_model, sender);
        text.after_model += R"(,"sender_name":)";
        json::append_string(text.after_model, person_name(named_in, sender));
        text.after_model += R"(,"seq":)";
        m_senders.push_back(std::move(text));
        return m_senders.back();
    }

    SharedChat const& m_chat;
    std::string_view m_me;
    std::vector<std::int64_t> const& m_hidden;
    std::vector<SenderText> m_senders;
    Envelope m_envelope;
    Opened m_opened;
    std::string m_body_name;
    std::shared_ptr<OpenedBody const> m_body;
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
