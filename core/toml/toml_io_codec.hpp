#pragma once

#include "core/codec/record_codec.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_error.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Reading records from TOML and turning them into TOML, driven by the same record tables as JSON:
// the same keys in the same order, the same required keys and defaults, the same enumeration
// names and the same error texts. What differs is TOML's own: no null (an optional value is none
// when its key is missing, and none is written by leaving the key out), enumerations also in the
// one-entry table form, a record's array form whose missing elements take every default (also of
// an optional member) and whose extra elements are ignored, and errors that carry the key path and
// the position in the file.
namespace qlm::toml {

// An enumeration refuses a value that is neither a string nor a table with "wanted string or
// table", unless it names an expectation here; then it is refused as a value of the wrong type
// expecting that text ("enum TriggerKind").
template <typename E>
inline constexpr std::string_view enum_type_expectation {};

// Reading: the failure, its place and the keys it lies under.
class Reader {
public:
    bool fail(std::string message, Span span)
    {
        m_message = std::move(message);
        m_span = span;
        return false;
    }
    bool fail_invalid_type(Value const& found, std::string_view expected);
    bool fail_invalid_value(json::Unexpected const& found, std::string_view expected, Span span);
    // Called as the failure passes each key on its way out, innermost first.
    void path_key(std::string_view key) { m_keys.emplace_back(key); }

    DecodeError take_error();

private:
    std::string m_message;
    Span m_span;
    std::vector<std::string> m_keys; // innermost first
};

// What the readers name as found: a string with its text, an integer, a float or a boolean with
// its value, "sequence" for an array, "map" for a table or a date-time.
json::Unexpected unexpected_of(Value const& value);

// Turning into TOML: the first value that TOML cannot hold.
class Builder {
public:
    void fail(std::string message)
    {
        if (m_failure.empty())
            m_failure = std::move(message);
    }
    std::string const& failure() const { return m_failure; }

private:
    std::string m_failure;
};

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
    static bool read(Reader& reader, Value const& value, std::string& out)
    {
        if (!value.is_string())
            return reader.fail_invalid_type(value, "a string");
        out = value.text();
        return true;
    }
    static Value to_value(Builder&, std::string const& value) { return Value::string(value); }
};

template <>
struct Codec<bool> {
    static bool read(Reader& reader, Value const& value, bool& out)
    {
        if (!value.is_boolean())
            return reader.fail_invalid_type(value, "a boolean");
        out = value.boolean_value();
        return true;
    }
    static Value to_value(Builder&, bool value) { return Value::boolean(value); }
};

// Integers: a float is refused by type, an integer outside the width by value. TOML integers are
// signed 64-bit, so an unsigned 64-bit value above that cannot be written.
template <typename Int, bool Usize = false>
struct IntegerCodec {
    using Limits = std::numeric_limits<Int>;
    static constexpr std::string_view expected
        = Usize ? std::string_view("usize") : codec::integer_name<Int>();

    static bool read(Reader& reader, Value const& value, Int& out)
    {
        if (!value.is_integer())
            return reader.fail_invalid_type(value, expected);
        std::int64_t number = value.integer_value();
        if (number < 0) {
            if constexpr (Limits::is_signed) {
                if (number >= static_cast<std::int64_t>(Limits::min())) {
                    out = static_cast<Int>(number);
                    return true;
                }
            }
            return reader.fail_invalid_value(json::Unexpected::of_signed(number), expected, value.span());
        }
        if (static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max()))
            return reader.fail_invalid_value(
                json::Unexpected::of_unsigned(static_cast<std::uint64_t>(number)), expected, value.span());
        out = static_cast<Int>(number);
        return true;
    }
    static Value to_value(Builder& builder, Int value)
    {
        if constexpr (!Limits::is_signed && sizeof(Int) == 8) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                builder.fail(out_of_range_message(expected));
                return Value::integer(0);
            }
        }
        return Value::integer(static_cast<std::int64_t>(value));
    }
};

// The fixed-width integers, each read and written by IntegerCodec.
template <typename Int>
requires(std::
             is_same_v<Int,
                 std::uint8_t> || std::is_same_v<Int, std::uint16_t> || std::is_same_v<Int, std::uint32_t> || std::is_same_v<Int, std::uint64_t> || std::is_same_v<Int, std::int8_t> || std::is_same_v<Int, std::int16_t> || std::is_same_v<Int, std::int32_t> || std::is_same_v<Int, std::int64_t>) struct
    Codec<Int> : IntegerCodec<Int> {
};

// Floats take an integer or a float; a 32-bit float is written as the 64-bit float of its value.
template <typename Float>
struct FloatCodec {
    static constexpr std::string_view expected = sizeof(Float) == 4 ? "f32" : "f64";

    static bool read(Reader& reader, Value const& value, Float& out)
    {
        if (value.is_integer()) {
            out = static_cast<Float>(value.integer_value());
            return true;
        }
        if (!value.is_float())
            return reader.fail_invalid_type(value, expected);
        out = static_cast<Float>(value.float_value());
        return true;
    }
    static Value to_value(Builder&, Float value) { return Value::floating(static_cast<double>(value)); }
};

template <>
struct Codec<float> : FloatCodec<float> {
};
template <>
struct Codec<double> : FloatCodec<double> {
};

// Optional values: present means the value; none is only ever a missing key.
template <typename Inner>
struct OptionalCodec {
    template <typename T>
    static bool read(Reader& reader, Value const& value, std::optional<T>& out)
    {
        return Inner::read(reader, value, out.emplace());
    }
    template <typename T>
    static Value to_value(Builder& builder, std::optional<T> const& value)
    {
        return value ? Inner::to_value(builder, *value) : Value::table();
    }
};

template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {
};

template <typename Element, typename Inner>
struct VectorCodec {
    static bool read(Reader& reader, Value const& value, std::vector<Element>& out)
    {
        if (!value.is_array())
            return reader.fail_invalid_type(value, "a sequence");
        std::vector<Element> elements;
        elements.reserve(value.elements().size());
        for (auto const& element : value.elements()) {
            if (!Inner::read(reader, element, elements.emplace_back()))
                return false;
        }
        out = std::move(elements);
        return true;
    }
    static Value to_value(Builder& builder, std::vector<Element> const& value)
    {
        Value array = Value::array();
        for (auto const& element : value)
            array.push(Inner::to_value(builder, element));
        return array;
    }
};

template <typename T, typename Allocator>
struct Codec<std::vector<T, Allocator>> : VectorCodec<T, Codec<T>> {
};

// Tables keyed by text: read entry by entry in file order, held and written in byte order.
template <typename Element, typename Compare, typename Allocator>
struct Codec<std::map<std::string, Element, Compare, Allocator>> {
    using Map = std::map<std::string, Element, Compare, Allocator>;

    static bool read(Reader& reader, Value const& value, Map& out)
    {
        if (!value.is_table())
            return reader.fail_invalid_type(value, "a map");
        Map entries;
        for (auto const& entry : value.entries()) {
            Element element {};
            if (!Codec<Element>::read(reader, entry.value, element)) {
                reader.path_key(entry.key);
                return false;
            }
            entries.insert_or_assign(entry.key, std::move(element));
        }
        out = std::move(entries);
        return true;
    }
    static Value to_value(Builder& builder, Map const& value)
    {
        Value table = Value::table();
        for (auto const& [key, element] : value)
            table.insert(key, Codec<Element>::to_value(builder, element));
        return table;
    }
};

// Enumerations: the name as a string, or a table with the name as its one key over an empty
// table or an empty array.
bool read_enum(Reader& reader, Value const& value, std::span<std::string_view const> names,
    std::string_view type_expectation, std::size_t& index);

template <codec::Enumeration E>
struct Codec<E> {
    static constexpr auto const& table = codec::enum_table_of<E>;

    static bool read(Reader& reader, Value const& value, E& out)
    {
        std::size_t index = 0;
        if (!read_enum(reader, value, table.names, enum_type_expectation<E>, index))
            return false;
        out = table.values[index];
        return true;
    }
    static Value to_value(Builder&, E value) { return Value::string(std::string(table.name_of(value))); }
};

// The codec of a field: its member type's, or the size codec of an `as_usize` field.
template <typename Member, bool Usize>
struct FieldCodec {
    using type = Codec<Member>;
};
template <>
struct FieldCodec<std::uint64_t, true> {
    using type = IntegerCodec<std::uint64_t, true>;
};
template <typename T>
struct FieldCodec<std::optional<T>, true> {
    using type = OptionalCodec<typename FieldCodec<T, true>::type>;
};
template <typename T>
struct FieldCodec<std::vector<T>, true> {
    using type = VectorCodec<T, typename FieldCodec<T, true>::type>;
};

template <typename F>
using field_codec_t = typename FieldCodec<typename F::member_type, F::usize>::type;

namespace detail {

template <codec::Record T>
std::string const& record_expected()
{
    static std::string const text = "struct " + std::string(codec::table_of<T>.name);
    return text;
}

template <codec::Record T, std::size_t I>
constexpr auto const& field_at()
{
    return std::get<I>(codec::table_of<T>.fields);
}

template <codec::Record T, std::size_t I>
bool read_field(Reader& reader, Value const& value, T& out)
{
    constexpr auto const& field = field_at<T, I>();
    using F = std::remove_cvref_t<decltype(field)>;
    return field_codec_t<F>::read(reader, value, field.of(out));
}

template <codec::Record T>
inline constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<bool (*)(Reader&, Value const&, T&), sizeof...(I)> {&read_field<T, I>...};
}
(std::make_index_sequence<codec::field_count<T>> {});

// A field that is not given: required fails, everything else takes its default (an optional
// member without one is none). A missing element of the array form is an invalid length.
template <codec::Record T, std::size_t N>
bool settle_field(Reader& reader, T& out, bool array_form, Span span)
{
    constexpr auto const& field = field_at<T, N>();
    if constexpr (field.presence == codec::Presence::Required) {
        if (array_form)
            return reader.fail(json::invalid_length_message(N,
                                   json::record_length_text(codec::table_of<T>.name, codec::field_count<T>)),
                span);
        return reader.fail(json::missing_field_message(field.name), span);
    } else {
        field.settle(out);
        return true;
    }
}

// The object form; a date-time counts as a table of one key that no record knows.
template <codec::Record T>
bool read_table_form(Reader& reader, Value const& value, T& out)
{
    std::bitset<codec::field_count<T>> seen;
    if (value.is_table()) {
        for (auto const& entry : value.entries()) {
            int index = codec::field_index<T>(entry.key);
            if (index < 0)
                continue;
            seen[static_cast<std::size_t>(index)] = true;
            if (!field_readers<T>[static_cast<std::size_t>(index)](reader, entry.value, out)) {
                reader.path_key(codec::field_names<T>[static_cast<std::size_t>(index)]);
                return false;
            }
        }
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return ((seen[I] || settle_field<T, I>(reader, out, false, value.span())) && ...);
    }
    (std::make_index_sequence<codec::field_count<T>> {});
}

template <codec::Record T>
bool read_array_form(Reader& reader, Value const& value, T& out)
{
    auto const& elements = value.elements();
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        auto element = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            if (N < elements.size())
                return read_field<T, N>(reader, elements[N], out);
            return settle_field<T, N>(reader, out, true, value.span());
        };
        return (element(std::integral_constant<std::size_t, I> {}) && ...);
    }
    (std::make_index_sequence<codec::field_count<T>> {});
}

} // namespace detail

template <codec::Record T>
struct Codec<T> {
    static bool read(Reader& reader, Value const& value, T& out)
    {
        if (value.is_table() || value.is_date_time())
            return detail::read_table_form(reader, value, out);
        if (value.is_array())
            return detail::read_array_form(reader, value, out);
        return reader.fail_invalid_type(value, detail::record_expected<T>());
    }

    // A table of the fields in declared order; a member that holds none is left out.
    static Value to_value(Builder& builder, T const& value)
    {
        Value table = Value::table();
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            auto member = [&](auto const& field) {
                using F = std::remove_cvref_t<decltype(field)>;
                auto const& held = field.of(value);
                if constexpr (codec::is_std_optional_v<typename F::member_type>) {
                    if (!held.has_value())
                        return;
                }
                table.insert(std::string(field.name), field_codec_t<F>::to_value(builder, held));
            };
            (member(detail::field_at<T, I>()), ...);
        }
        (std::make_index_sequence<codec::field_count<T>> {});
        return table;
    }
};

} // namespace qlm::toml
