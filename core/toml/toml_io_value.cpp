/*
 * Builds, searches and compares the nodes of the tree. Each factory starts from the default value,
 * an empty table, and sets the kind plus at most one payload field, so the fields of other kinds
 * keep their defaults. Arrays and tables own their children by value in vectors that push and
 * insert fill, and comparison recurses through them.
 */
#include "core/toml/toml_io_value.hpp"

#include <utility>

namespace qlm::toml {

Value::Value()
    : m_kind(Kind::Table)
{
}

Value Value::string(std::string text)
{
    Value value;
    value.m_kind = Kind::String;
    value.m_text = std::move(text);
    return value;
}

Value Value::integer(std::int64_t number)
{
    Value value;
    value.m_kind = Kind::Integer;
    value.m_integer = number;
    return value;
}

Value Value::floating(double number)
{
    Value value;
    value.m_kind = Kind::Float;
    value.m_float = number;
    return value;
}

Value Value::boolean(bool flag)
{
    Value value;
    value.m_kind = Kind::Boolean;
    // Booleans share the integer field; boolean_value() reads it back as nonzero, and only the
    // kind tells true from the integer 1.
    value.m_integer = flag ? 1 : 0;
    return value;
}

Value Value::date_time(std::string text)
{
    Value value;
    value.m_kind = Kind::DateTime;
    value.m_text = std::move(text);
    return value;
}

Value Value::array()
{
    Value value;
    value.m_kind = Kind::Array;
    return value;
}

Value Value::table()
{
    return Value();
}

void Value::push(Value element)
{
    // The kind is neither checked nor changed, so the value should already be an array.
    m_elements.push_back(std::move(element));
}

// The pointer leads into the entry list, so a later insert that adds a key may leave it dangling.
Value const* Value::find(std::string_view key) const
{
    for (auto const& entry : m_entries) {
        if (entry.key == key)
            return &entry.value;
    }
    return nullptr;
}

// Inserting a, b and then a again leaves the order a, b, with the new value and key span on a.
void Value::insert(std::string key, Value value, Span key_span)
{
    for (auto& entry : m_entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            entry.key_span = key_span;
            return;
        }
    }
    m_entries.push_back(Entry {std::move(key), std::move(value), key_span});
}

bool operator==(Value const& a, Value const& b)
{
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
    case Kind::String:
    case Kind::DateTime: return a.m_text == b.m_text;
    case Kind::Integer:
    case Kind::Boolean: return a.m_integer == b.m_integer;
    // NaN is the one number unequal to itself, so the second test makes two NaNs equal and a tree
    // holding one equal to its copy.
    case Kind::Float: return a.m_float == b.m_float || (a.m_float != a.m_float && b.m_float != b.m_float);
    case Kind::Array: return a.m_elements == b.m_elements;
    case Kind::Table: break;
    }
    if (a.m_entries.size() != b.m_entries.size())
        return false;
    // Order counts: the same keys and values in another order compare as different.
    for (std::size_t i = 0; i < a.m_entries.size(); ++i) {
        if (a.m_entries[i].key != b.m_entries[i].key || !(a.m_entries[i].value == b.m_entries[i].value))
            return false;
    }
    return true;
}

std::string_view kind_name(Kind kind)
{
    switch (kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::DateTime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
    }
    // Reached only by a number outside the enumeration.
    return "table";
}

} // namespace qlm::toml
