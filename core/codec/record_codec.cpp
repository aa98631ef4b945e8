/*
 * Holds the codec parts that need no template: handing over a value reader's error, reading a free
 * JSON object from text and matching an enumeration name in a JSON value. A failed step returns
 * false and leaves its message and path in the reader. The caller fetches both once the whole read
 * has ended.
 */
#include "core/codec/record_codec.hpp"

namespace qlm::codec {

json::ReadError ValueReader::take_error()
{
    json::ReadError error;
    error.message = std::move(m_message);
    error.category = json::ErrorCategory::Data;
    // Segments were pushed while the failure passed outwards, so index 2 and then key "a" turns
    // into "a", 2.
    error.path.assign(m_path.rbegin(), m_path.rend());
    m_path.clear();
    return error;
}

bool Codec<json::Object>::read(json::Reader& reader, json::Object& out)
{
    if (!reader.begin_map("a map"))
        return false;
    std::vector<json::Member> members;
    bool first = true;
    bool ok = true;
    for (;;) {
        std::string_view key;
        int next = reader.next_key(first, key);
        if (next == 0)
            break;
        if (next < 0) {
            reader.path_unknown();
            ok = false;
            break;
        }
        json::Member member {json::Key(key), json::Value()};
        if (!reader.parse_colon()) {
            ok = false;
            break;
        }
        if (!reader.parse_value(member.value)) {
            reader.path_key(member.key.view());
            ok = false;
            break;
        }
        members.push_back(std::move(member));
    }
    // A failure in the loop leaves `out` as it was; end_map still runs, because begin_map
    // succeeded.
    if (ok)
        out = json::Object::adopt(members.data(), members.data() + members.size());
    return reader.end_map(ok);
}

// An enumeration from a JSON value: its name as a string, or an object whose one member has the
// name as key and null as value.
bool read_enum_value(ValueReader& reader, json::Value const& value, std::span<std::string_view const> names,
    std::size_t& index)
{
    auto find = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return reader.fail(json::unknown_variant_message(name, names));
    };
    if (value.is_string())
        return find(value.string());
    json::Member const* first = value.is_object() ? value.object().begin() : nullptr;
    if (!first)
        return reader.fail(std::string(json::syntax_text(json::Syntax::ExpectedSomeValue)));
    auto const& member = *first;
    // The name is looked up before its value, so an unknown name is what gets reported when both
    // are wrong.
    if (!find(member.key.view()))
        return false;
    if (!member.value.is_null()) {
        reader.fail_invalid_type(member.value, "unit");
        reader.path_variant(names[index]);
        return false;
    }
    // With "a" a known name, {"a": null, "b": null} gets this far and fails here.
    if (value.object().size() > 1)
        return reader.fail(std::string(json::syntax_text(json::Syntax::ExpectedSomeValue)));
    return true;
}

} // namespace qlm::codec
