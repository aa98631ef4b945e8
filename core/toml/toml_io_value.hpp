#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A TOML document as the settings code sees it: our own tree, built by the parse adapter from what
// toml++ read, and built by the record writers before the layout writer turns it into text. Tables
// keep their entries in file order (or, when built, in the order they were added), and every value
// read from a file carries where it stands in it.
namespace qlm::toml {

// Lines and columns count from 1; columns count characters. Line 0 means no position.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;

    friend bool operator==(Position const&, Position const&) = default;
};

// From the first character of a value up to the character after it.
struct Span {
    Position begin;
    Position end;

    bool known() const { return begin.line != 0; }
    friend bool operator==(Span const&, Span const&) = default;
};

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Entry;

class Value {
public:
    Value();
    static Value string(std::string text);
    static Value integer(std::int64_t number);
    static Value floating(double number);
    static Value boolean(bool flag);
    // A date, a time or a date and time, kept as the text it was written as.
    static Value date_time(std::string text);
    static Value array();
    static Value table();

    Kind kind() const { return m_kind; }
    bool is_string() const { return m_kind == Kind::String; }
    bool is_integer() const { return m_kind == Kind::Integer; }
    bool is_float() const { return m_kind == Kind::Float; }
    bool is_boolean() const { return m_kind == Kind::Boolean; }
    bool is_date_time() const { return m_kind == Kind::DateTime; }
    bool is_array() const { return m_kind == Kind::Array; }
    bool is_table() const { return m_kind == Kind::Table; }

    // The text of a string or of a date-time.
    std::string const& text() const { return m_text; }
    std::int64_t integer_value() const { return m_integer; }
    double float_value() const { return m_float; }
    bool boolean_value() const { return m_integer != 0; }

    std::vector<Value> const& elements() const { return m_elements; }
    std::vector<Value>& elements() { return m_elements; }
    void push(Value element);

    std::vector<Entry> const& entries() const { return m_entries; }
    // The entry's value, or nullptr.
    Value const* find(std::string_view key) const;
    // Adds an entry at the end; a key already there has its value replaced where it stands.
    void insert(std::string key, Value value, Span key_span = {});

    Span span() const { return m_span; }
    void set_span(Span span) { m_span = span; }

    // Equal kinds and contents; positions do not count.
    friend bool operator==(Value const& a, Value const& b);

private:
    Kind m_kind;
    std::int64_t m_integer = 0;
    double m_float = 0;
    std::string m_text;
    std::vector<Value> m_elements;
    std::vector<Entry> m_entries;
    Span m_span;
};

struct Entry {
    std::string key;
    Value value;
    // Where the key stands; unknown for a built table.
    Span key_span;
};

// "string", "integer", "float", "boolean", "datetime", "array" or "table".
std::string_view kind_name(Kind kind);

} // namespace qlm::toml
