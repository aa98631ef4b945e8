#include "core/json/json_error.hpp"

#include "core/json/json_number.hpp"
#include "core/json/json_value.hpp"

#include <unicode/uchar.h>

#include <charconv>

namespace qlm::json {

std::string_view syntax_text(Syntax code)
{
    switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "expected value";
}

ErrorCategory category_of(Syntax code)
{
    switch (code) {
    case Syntax::EofWhileParsingList:
    case Syntax::EofWhileParsingObject:
    case Syntax::EofWhileParsingString:
    case Syntax::EofWhileParsingValue: return ErrorCategory::Eof;
    default: return ErrorCategory::Syntax;
    }
}

Unexpected Unexpected::of_bool(bool value)
{
    Unexpected found;
    found.kind = Kind::Bool;
    found.boolean = value;
    return found;
}

Unexpected Unexpected::of_unsigned(std::uint64_t value)
{
    Unexpected found;
    found.kind = Kind::Unsigned;
    found.unsigned_value = value;
    return found;
}

Unexpected Unexpected::of_signed(std::int64_t value)
{
    Unexpected found;
    found.kind = Kind::Signed;
    found.signed_value = value;
    return found;
}

Unexpected Unexpected::of_float(double value)
{
    Unexpected found;
    found.kind = Kind::Float;
    found.float_value = value;
    return found;
}

Unexpected Unexpected::of_string(std::string_view text)
{
    Unexpected found;
    found.kind = Kind::String;
    found.text = text;
    return found;
}

Unexpected Unexpected::sequence()
{
    Unexpected found;
    found.kind = Kind::Sequence;
    return found;
}

Unexpected Unexpected::map()
{
    Unexpected found;
    found.kind = Kind::Map;
    return found;
}

Unexpected Unexpected::of(Value const& value)
{
    switch (value.kind()) {
    case json::Kind::Null: return null();
    case json::Kind::Bool: return of_bool(value.bool_value());
    case json::Kind::U64: return of_unsigned(value.u64());
    case json::Kind::I64: return of_signed(value.i64());
    case json::Kind::F64: return of_float(value.f64());
    case json::Kind::String: return of_string(value.string());
    case json::Kind::Array: return sequence();
    case json::Kind::Object: return map();
    }
    return null();
}

// Decodes one UTF-8 character at `at`; a byte that starts no valid sequence is taken alone.
static char32_t next_char(std::string_view text, std::size_t& at)
{
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (at + length > text.size())
        length = 1;
    char32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return code;
}

// Whether a character is shown as an escape in a quoted text: controls, format characters,
// separators other than the space, unassigned and private characters, and combining marks.
static bool shown_escaped(char32_t code)
{
    auto c = static_cast<UChar32>(code);
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

static void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        std::size_t start = at;
        char32_t code = next_char(text, at);
        switch (code) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (shown_escaped(code)) {
                char hex[8];
                auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(code), 16).ptr;
                out += "\\u{";
                out.append(hex, end);
                out += '}';
            } else {
                out.append(text.substr(start, at - start));
            }
        }
    }
    out += '"';
}

std::string unexpected_text(Unexpected const& found)
{
    std::string text;
    char digits[FLOAT_TEXT_CAPACITY];
    switch (found.kind) {
    case Unexpected::Kind::Null: return "null";
    case Unexpected::Kind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Unexpected::Kind::Unsigned:
        text = "integer `";
        text.append(digits, std::to_chars(digits, digits + sizeof digits, found.unsigned_value).ptr);
        text += '`';
        return text;
    case Unexpected::Kind::Signed:
        text = "integer `";
        text.append(digits, std::to_chars(digits, digits + sizeof digits, found.signed_value).ptr);
        text += '`';
        return text;
    case Unexpected::Kind::Float:
        text = "floating point `";
        text.append(digits, write_f64(digits, found.float_value));
        text += '`';
        return text;
    case Unexpected::Kind::String:
        text = "string ";
        append_quoted(text, found.text);
        return text;
    case Unexpected::Kind::Sequence: return "sequence";
    case Unexpected::Kind::Map: return "map";
    }
    return "null";
}

std::string invalid_type_message(Unexpected const& found, std::string_view expected)
{
    std::string text = "invalid type: ";
    text += unexpected_text(found);
    text += ", expected ";
    text += expected;
    return text;
}

std::string invalid_value_message(Unexpected const& found, std::string_view expected)
{
    std::string text = "invalid value: ";
    text += unexpected_text(found);
    text += ", expected ";
    text += expected;
    return text;
}

std::string invalid_length_message(std::size_t length, std::string_view expected)
{
    std::string text = "invalid length ";
    text += std::to_string(length);
    text += ", expected ";
    text += expected;
    return text;
}

std::string missing_field_message(std::string_view key)
{
    std::string text = "missing field `";
    text += key;
    text += '`';
    return text;
}

std::string duplicate_field_message(std::string_view key)
{
    std::string text = "duplicate field `";
    text += key;
    text += '`';
    return text;
}

std::string unknown_variant_message(std::string_view found, std::span<std::string_view const> names)
{
    std::string text = "unknown variant `";
    text += found;
    text += "`, ";
    if (names.empty()) {
        text += "there are no variants";
        return text;
    }
    text += "expected ";
    if (names.size() == 1) {
        text += '`';
        text += names[0];
        text += '`';
    } else if (names.size() == 2) {
        text += '`';
        text += names[0];
        text += "` or `";
        text += names[1];
        text += '`';
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                text += ", ";
            text += '`';
            text += names[i];
            text += '`';
        }
    }
    return text;
}

std::string record_length_text(std::string_view record_name, std::size_t field_count)
{
    std::string text = "struct ";
    text += record_name;
    text += " with ";
    text += std::to_string(field_count);
    text += field_count == 1 ? " element" : " elements";
    return text;
}

std::string ReadError::text() const
{
    if (line == 0)
        return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool ReadError::has_path() const
{
    for (auto const& segment : path)
        if (segment.kind != PathSegment::Kind::Unknown)
            return true;
    return false;
}

std::string ReadError::path_text() const
{
    std::string text;
    bool first = true;
    for (auto const& segment : path) {
        if (segment.kind == PathSegment::Kind::Index) {
            text += '[';
            text += std::to_string(segment.index);
            text += ']';
        } else {
            if (!first)
                text += '.';
            text += segment.kind == PathSegment::Kind::Unknown ? std::string_view("?") : segment.text;
        }
        first = false;
    }
    return text;
}

std::string ReadError::detail() const
{
    if (!has_path())
        return text();
    return path_text() + ": " + text();
}

} // namespace qlm::json
