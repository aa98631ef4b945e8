#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

// The JSON reader: one pass over a buffer held by the caller, with the reader's exact error texts
// and positions. The record codecs drive it token by token; parse_value() reads a whole JSON
// value. Every operation returns false on failure and leaves the error in the reader, to be
// taken with take_error(). A reader is used for one read and holds no state between reads.
namespace qlm::json {

// Whether strings are checked to be valid UTF-8 (a body or file read as bytes) or trusted (text).
enum class Utf8 : std::uint8_t { Trust, Check };

// A number as read: unsigned when written without fraction, exponent or minus sign, signed when
// such a number is negative, else a float.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    Unexpected unexpected() const;
};

class Reader {
public:
    // Levels of arrays and objects a read may open: 127 read, the 128th refused.
    static constexpr int DEPTH_ALLOWANCE = 128;

    explicit Reader(std::string_view input, Utf8 utf8 = Utf8::Trust) noexcept
        : m_begin(input.data())
        , m_pos(input.data())
        , m_end(input.data() + input.size())
        // Valid text, the common case, is told at once by the whole-document check; the check as
        // the reader goes runs only to find where invalid text is.
        , m_check_utf8(utf8 == Utf8::Check && !text::is_valid_utf8(input))
    {
        take_stacks();
    }
    ~Reader() { return_stacks(); }
    Reader(Reader const&) = delete;
    Reader& operator=(Reader const&) = delete;

    // Whole values.
    bool parse_value(Value& out);
    // Reads over one value, checking only that it is well-formed; nesting is not limited.
    bool skip_value();
    // After a whole document: only whitespace may follow.
    bool end_document();

    // The next byte after whitespace, which is skipped; -1 at the end of the input.
    int peek_ws() noexcept
    {
        while (m_pos < m_end) {
            auto c = static_cast<unsigned char>(*m_pos);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r'))
                return c;
            ++m_pos;
        }
        return -1;
    }
    void bump() noexcept { ++m_pos; }

    // Scalars, each refusing a value of another kind with the invalid-type error naming `expected`.
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    bool read_number(Number& out, std::string_view expected);
    bool read_unit(std::string_view expected = "unit");
    // After an opening quote: the text up to the closing quote, escapes decoded. The view stays
    // valid until the next read.
    bool parse_str(std::string_view& out);

    // An enumeration of names: its text, or an object whose one member has the name as key and
    // null as value.
    bool read_enum(std::span<std::string_view const> names, std::size_t& index);

    // Arrays: begin_seq() checks for "[" (or refuses the value with `expected`) and takes one
    // level; next_element() gives 1 while an element follows, 0 at the end, -1 on error;
    // end_seq(ok) gives the level back and reads the closing bracket.
    bool begin_seq(std::string_view expected);
    int next_element(bool& first);
    bool end_seq(bool ok);

    // Objects, likewise; next_key() reads the key of the next member, parse_colon() the colon.
    bool begin_map(std::string_view expected);
    int next_key(bool& first, std::string_view& key);
    bool parse_colon();
    bool end_map(bool ok);

    // A record: gives '{' or '[' for the form found, or 0 after refusing the value.
    int begin_struct(std::string_view expected);

    // Errors. A data error made here has no position yet; fix_position() puts it at the current
    // place, as the reader does for every value it has taken in.
    bool fail_data(std::string message);
    bool fail_invalid_type(Unexpected const& found, std::string_view expected);
    void fix_position() noexcept;

    // The failure path, built from the failing value outwards as the failure passes each level.
    void path_index(std::size_t index);
    void path_key(std::string_view key);
    void path_variant(std::string_view name);
    // A member whose key could not be read.
    void path_unknown();

    ReadError take_error();

private:
    bool parse_any(Value& out);
    bool parse_array(Value& out);
    bool parse_object(Value& out);
    bool parse_ident(char const* rest);
    bool parse_any_number(bool positive, Number& out);
    bool parse_long_str(std::string_view& out);
    bool parse_escape();
    bool parse_unicode_escape();
    bool decode_hex_escape(std::uint32_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();
    bool peek_invalid_type(std::string_view expected);
    bool read_variant_name(std::span<std::string_view const> names, std::size_t& index);
    bool float_from_token(char const* start, bool positive, Number& out);

    // A syntax error at the byte just taken (error) or at the byte looked at (peek_error).
    bool error(Syntax code) noexcept;
    bool peek_error(Syntax code) noexcept;
    bool set_syntax(Syntax code, std::size_t index) noexcept;
    // The stacks below come from the thread's last reader, so a stream of small documents
    // allocates them once.
    void take_stacks() noexcept;
    void return_stacks() noexcept;

    char const* m_begin;
    char const* m_pos;
    char const* m_end;
    bool m_check_utf8;
    int m_depth_left = DEPTH_ALLOWANCE;
    std::string m_scratch;

    // Values of arrays and members of objects being read, moved into their container at its end.
    std::vector<Value> m_values;
    std::vector<Member> m_members;

    bool m_failed = false;
    bool m_positioned = false;
    ErrorCategory m_category = ErrorCategory::Syntax;
    std::size_t m_error_index = 0;
    std::string m_message;
    std::vector<PathSegment> m_path; // innermost first
};

// Reading a whole document into a value: only whitespace may follow it.
bool parse_document(std::string_view input, Utf8 utf8, Value& out, ReadError& error);

// Reads an object member by member, each value by `member(key)`, which reads it; false at the
// first member it refuses or when the JSON is broken. Keys and depth as a tree's reading takes
// them.
template <typename OnMember>
bool read_members(Reader& reader, OnMember&& member)
{
    if (!reader.begin_map("an object"))
        return false;
    bool first = true;
    bool ok = true;
    for (;;) {
        std::string_view key;
        int const next = reader.next_key(first, key);
        if (next == 0)
            break;
        ok = next > 0 && reader.parse_colon() && member(key);
        if (!ok)
            break;
    }
    return reader.end_map(ok);
}

// The same for an array's elements, each read by `element()`.
template <typename Element>
bool read_elements(Reader& reader, Element&& element)
{
    if (!reader.begin_seq("an array"))
        return false;
    bool first = true;
    bool ok = true;
    for (;;) {
        int const next = reader.next_element(first);
        if (next == 0)
            break;
        ok = next > 0 && element();
        if (!ok)
            break;
    }
    return reader.end_seq(ok);
}

} // namespace qlm::json
