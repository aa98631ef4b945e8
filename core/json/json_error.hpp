#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The reader's errors: the syntax texts, the data texts built from what was found and what was
// expected, and the error value with its position and its path inside the document.
namespace qlm::json {

class Value;

enum class Syntax : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

std::string_view syntax_text(Syntax code);

// Malformed JSON (Syntax), JSON cut short (Eof), or well-formed JSON that does not fit (Data).
enum class ErrorCategory : std::uint8_t { Syntax, Eof, Data };

ErrorCategory category_of(Syntax code);

// What a reader found where it expected something else, as the data texts name it.
struct Unexpected {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string_view text;

    static Unexpected null() { return {}; }
    static Unexpected of_bool(bool value);
    static Unexpected of_unsigned(std::uint64_t value);
    static Unexpected of_signed(std::int64_t value);
    static Unexpected of_float(double value);
    static Unexpected of_string(std::string_view text);
    static Unexpected sequence();
    static Unexpected map();
    static Unexpected of(Value const& value);
};

// "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string unexpected_text(Unexpected const& found);

std::string invalid_type_message(Unexpected const& found, std::string_view expected);
std::string invalid_value_message(Unexpected const& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_variant_message(std::string_view found, std::span<std::string_view const> names);

// The expectation of a record's array form: "struct Name with N elements" ("with 1 element").
std::string record_length_text(std::string_view record_name, std::size_t field_count);

// One step of the way from the document's root to a failing value.
struct PathSegment {
    enum class Kind : std::uint8_t { Index, Key, Variant, Unknown };
    Kind kind = Kind::Unknown;
    std::size_t index = 0;
    std::string text;
};

// An error of the reader. Line 0 means the error has no position (a read from a JSON value).
struct ReadError {
    std::string message;
    ErrorCategory category = ErrorCategory::Syntax;
    std::size_t line = 0;
    std::size_t column = 0;
    std::vector<PathSegment> path; // root first

    // The message, followed by " at line L column C" when there is a position.
    std::string text() const;
    // Whether the path has a segment that is not unknown.
    bool has_path() const;
    // "config.rules[0].days[3]"; the empty text without a path.
    std::string path_text() const;
    // The path, ": " and text() when there is a path; text() alone otherwise.
    std::string detail() const;
};

} // namespace qlm::json
