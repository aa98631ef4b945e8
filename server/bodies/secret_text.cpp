/*
 * Reads secrets out of request bodies and prepares them for storing. JSON text comes in through
 * read and an already parsed value through read_value; both accept a string and refuse a number
 * with a message that names its kind but not its digits. The key_to_store overloads then turn a
 * blank secret into none.
 */
#include "server/bodies/secret_text.hpp"

#include "core/base/text.hpp"

namespace qlm::bodies {

std::optional<std::string> key_to_store(SecretText const& key)
{
    auto trimmed = text::trim(key.value);
    // Blank input counts as no new key: "  abc " gives "abc", while "   " gives none.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> key_to_store(std::optional<SecretText> const& key)
{
    // A key left out of the body ends like a blank one, as none.
    if (!key)
        return std::nullopt;
    return key_to_store(*key);
}

std::string_view kind_without_value(json::Unexpected::Kind kind)
{
    switch (kind) {
    case json::Unexpected::Kind::Null: return "null";
    case json::Unexpected::Kind::Bool: return "boolean";
    case json::Unexpected::Kind::Unsigned:
    case json::Unexpected::Kind::Signed: return "integer";
    case json::Unexpected::Kind::Float: return "floating point";
    case json::Unexpected::Kind::String: return "string";
    case json::Unexpected::Kind::Sequence: return "sequence";
    case json::Unexpected::Kind::Map: return "map";
    }
    // Reached only by a kind that no case names.
    return "null";
}

namespace {

constexpr std::string_view EXPECTED = "a string";

std::string redacted_invalid_type(json::Unexpected::Kind kind)
{
    std::string message = "invalid type: ";
    message += kind_without_value(kind);
    message += ", expected ";
    message += EXPECTED;
    return message;
}

} // namespace

} // namespace qlm::bodies

namespace qlm::codec {

// A number is the one wrong value that can be a key typed without quotes: it is refused without
// its digits. Every other value is described as everywhere else.
bool Codec<bodies::SecretText>::read(json::Reader& reader, bodies::SecretText& out)
{
    // The first character decides: a minus sign or a digit starts a JSON number, and all else goes
    // to read_string.
    int c = reader.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9'))
        return reader.read_string(out.value, bodies::EXPECTED);
    json::Number found;
    // When the number cannot be read, the error from read_number stands.
    if (!reader.read_number(found, bodies::EXPECTED))
        return false;
    // A negative integer is passed as Unsigned too, since both integer kinds give the same word:
    // -5 yields "invalid type: integer, expected a string".
    reader.fail_data(bodies::redacted_invalid_type(found.kind == json::Number::Kind::F64
            ? json::Unexpected::Kind::Float
            : json::Unexpected::Kind::Unsigned));
    reader.fix_position();
    return false;
}

bool Codec<bodies::SecretText>::read_value(
    ValueReader& reader, json::Value const& value, bodies::SecretText& out)
{
    if (value.is_string()) {
        out.value.assign(value.string());
        return true;
    }
    if (!value.is_number())
        return reader.fail_invalid_type(value, bodies::EXPECTED);
    return reader.fail(bodies::redacted_invalid_type(json::Unexpected::of(value).kind));
}

} // namespace qlm::codec
