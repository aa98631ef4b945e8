#include "core/toml/toml_io_codec.hpp"

namespace qlm::toml {

bool Reader::fail_invalid_type(Value const& found, std::string_view expected)
{
    return fail(json::invalid_type_message(unexpected_of(found), expected), found.span());
}

bool Reader::fail_invalid_value(json::Unexpected const& found, std::string_view expected, Span span)
{
    return fail(json::invalid_value_message(found, expected), span);
}

DecodeError Reader::take_error()
{
    DecodeError error;
    error.message = std::move(m_message);
    error.span = m_span;
    error.keys.assign(m_keys.rbegin(), m_keys.rend());
    m_keys.clear();
    return error;
}

json::Unexpected unexpected_of(Value const& value)
{
    switch (value.kind()) {
    case Kind::String: return json::Unexpected::of_string(value.text());
    case Kind::Integer:
        if (value.integer_value() < 0)
            return json::Unexpected::of_signed(value.integer_value());
        return json::Unexpected::of_unsigned(static_cast<std::uint64_t>(value.integer_value()));
    case Kind::Float: return json::Unexpected::of_float(value.float_value());
    case Kind::Boolean: return json::Unexpected::of_bool(value.boolean_value());
    case Kind::Array: return json::Unexpected::sequence();
    case Kind::DateTime:
    case Kind::Table: break;
    }
    return json::Unexpected::map();
}

bool read_enum(Reader& reader, Value const& value, std::span<std::string_view const> names,
    std::string_view type_expectation, std::size_t& index)
{
    auto find = [&](std::string_view name, Span span) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return reader.fail(json::unknown_variant_message(name, names), span);
    };

    if (value.is_string())
        return find(value.text(), value.span());
    if (!value.is_table()) {
        if (!type_expectation.empty())
            return reader.fail_invalid_type(value, type_expectation);
        return reader.fail(std::string(ENUM_WANTED_STRING_OR_TABLE), value.span());
    }

    auto const& entries = value.entries();
    if (entries.empty())
        return reader.fail(std::string(ENUM_TABLE_EMPTY), value.span());
    if (entries.size() > 1)
        return reader.fail(std::string(ENUM_TABLE_CROWDED), value.span());
    auto const& entry = entries.front();
    if (!find(entry.key, entry.key_span.known() ? entry.key_span : value.span()))
        return false;
    auto const& inner = entry.value;
    switch (inner.kind()) {
    case Kind::Table:
        if (inner.entries().empty())
            return true;
        return reader.fail(std::string(ENUM_EXPECTED_EMPTY_TABLE), inner.span());
    case Kind::Array:
        if (inner.elements().empty())
            return true;
        return reader.fail(std::string(ENUM_EXPECTED_EMPTY_ARRAY), inner.span());
    default: return reader.fail(enum_expected_table_message(inner.kind()), inner.span());
    }
}

} // namespace qlm::toml
