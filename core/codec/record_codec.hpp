/*
 * Converts C++ values to and from JSON through codecs chosen by type at compile time. read_json
 * and read_json_value enter the codec of the outermost type, which calls the codecs of its parts,
 * down to text, numbers and names. A false return ends a read at once, and the lists, maps, pairs
 * and records it passes on the way out add their path segments to the reader, which then yields
 * the error. Writing returns nothing: a failure is noted in the writer or the ValueBuilder and the
 * output goes on. Records take names, order, defaults and skipping from their field tables.
 */
#pragma once

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_time.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"

// How each kind of member is read and written: one codec per C++ type, composed for optional
// values, lists, maps, pairs, records and enumerations. A codec reads from the JSON reader (text
// and bytes) or from a JSON value, writes through either writer, and turns into a JSON value.
namespace qlm::codec {

// Reading from a JSON value: the failure and its path, as the text reader keeps them.
class ValueReader {
public:
    // Returns false so that a codec can note the message and leave in one statement. A second call
    // would replace the message, so a codec has to return straight after failing.
    bool fail(std::string message)
    {
        m_message = std::move(message);
        return false;
    }
    bool fail_invalid_type(json::Value const& found, std::string_view expected)
    {
        return fail(json::invalid_type_message(json::Unexpected::of(found), expected));
    }
    // The containers call the path functions after an inner read has failed, so a successful read
    // does no path work. For a bad third element under the key "a", index 2 is pushed first and
    // the key second.
    void path_index(std::size_t index) { m_path.push_back({json::PathSegment::Kind::Index, index, {}}); }
    void path_key(std::string_view key)
    {
        m_path.push_back({json::PathSegment::Kind::Key, 0, std::string(key)});
    }
    void path_variant(std::string_view name)
    {
        m_path.push_back({json::PathSegment::Kind::Variant, 0, std::string(name)});
    }

    json::ReadError take_error();

private:
    std::string m_message;
    std::vector<json::PathSegment> m_path; // innermost first
};

// Turning into a JSON value: the first member that could not be turned.
class ValueBuilder {
public:
    void fail(std::string message)
    {
        // The first message stays, because the remaining parts are still turned after a failure.
        // An empty message would count as no failure, both here and for a caller that tests
        // failure().
        if (m_failure.empty())
            m_failure = std::move(message);
    }
    std::string const& failure() const noexcept { return m_failure; }

private:
    std::string m_failure;
};

// Declared without a definition, so a type that has no specialization is refused at compile time.
// The specializations below share may_fail, write and to_value; the two reading functions are
// absent where a type is only written.
template <typename T>
struct Codec;

// Text

template <>
struct Codec<std::string> {
    // Concerns writing and to_value alone. Reading can still fail, for instance on a number where
    // text is expected.
    static constexpr bool may_fail = false;
    static bool read(json::Reader& reader, std::string& out) { return reader.read_string(out); }
    static bool read_value(ValueReader& reader, json::Value const& value, std::string& out)
    {
        if (!value.is_string())
            return reader.fail_invalid_type(value, "a string");
        out.assign(value.string());
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, std::string const& value)
    {
        writer.string(value);
    }
    static json::Value to_value(ValueBuilder&, std::string const& value) { return json::Value(value); }
};

template <>
struct Codec<bool> {
    static constexpr bool may_fail = false;
    static bool read(json::Reader& reader, bool& out) { return reader.read_bool(out); }
    static bool read_value(ValueReader& reader, json::Value const& value, bool& out)
    {
        if (!value.is_bool())
            return reader.fail_invalid_type(value, "a boolean");
        out = value.bool_value();
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, bool value)
    {
        writer.boolean(value);
    }
    static json::Value to_value(ValueBuilder&, bool value) { return json::Value(value); }
};

// Integers: a float is refused by type, an integer outside the width by value.

template <typename Int>
constexpr std::string_view integer_name()
{
    constexpr bool is_signed = std::numeric_limits<Int>::is_signed;
    // Width and sign pick the name used in messages: std::int16_t gives "i16" and std::uint8_t
    // gives "u8". Eight-byte types take the default branch.
    switch (sizeof(Int)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
    }
}

// Shared base of the integer codecs. Usize changes just the type name in messages, "usize" in
// place of "u64"; the accepted range is still that of Int.
template <typename Int, bool Usize = false>
struct IntegerCodec {
    static constexpr bool may_fail = false;
    static constexpr std::string_view expected = Usize ? std::string_view("usize") : integer_name<Int>();

    // The number's value when it fits, else the reason in `message`.
    static bool fit(json::Number const& number, Int& out, std::string& message)
    {
        using Limits = std::numeric_limits<Int>;
        // The kind of the number decides before its value does: one held as F64 ends at the type
        // error below even when it is whole, such as 3.0. `out` is written on success only, so a
        // refused number leaves it unchanged.
        switch (number.kind) {
        case json::Number::Kind::U64:
            // Both sides are compared as 64-bit unsigned numbers before anything is narrowed. For
            // std::uint8_t, 255 passes and 300 fails; a cast ahead of the test would have turned
            // 300 into 44.
            if (number.u <= static_cast<std::uint64_t>(Limits::max())) {
                out = static_cast<Int>(number.u);
                return true;
            }
            message = json::invalid_value_message(json::Unexpected::of_unsigned(number.u), expected);
            return false;
        case json::Number::Kind::I64:
            // The lower bound alone is compared, so this branch relies on I64 numbers being
            // negative, with the others arriving as U64. For std::int8_t, -128 passes and -129
            // fails. An unsigned Int drops the test at compile time and refuses the number
            // outright.
            if constexpr (Limits::is_signed) {
                if (number.i >= static_cast<std::int64_t>(Limits::min())) {
                    out = static_cast<Int>(number.i);
                    return true;
                }
            }
            message = json::invalid_value_message(json::Unexpected::of_signed(number.i), expected);
            return false;
        case json::Number::Kind::F64: break;
        }
        message = json::invalid_type_message(json::Unexpected::of_float(number.f), expected);
        return false;
    }

    static bool read(json::Reader& reader, Int& out)
    {
        json::Number number;
        if (!reader.read_number(number, expected))
            return false;
        std::string message;
        if (fit(number, out, message))
            return true;
        reader.fail_data(std::move(message));
        reader.fix_position();
        return false;
    }
    static bool read_value(ValueReader& reader, json::Value const& value, Int& out)
    {
        json::Number number;
        // The value's number is put into the form fit() takes, so text and JSON values share one
        // set of range rules and messages. A string such as "5" is not converted: it gets the type
        // error of the default case.
        switch (value.kind()) {
        case json::Kind::U64:
            number.kind = json::Number::Kind::U64;
            number.u = value.u64();
            break;
        case json::Kind::I64:
            number.kind = json::Number::Kind::I64;
            number.i = value.i64();
            break;
        case json::Kind::F64:
            number.kind = json::Number::Kind::F64;
            number.f = value.f64();
            break;
        default: return reader.fail_invalid_type(value, expected);
        }
        std::string message;
        if (fit(number, out, message))
            return true;
        return reader.fail(std::move(message));
    }
    template <typename Writer>
    static void write(Writer& writer, Int value)
    {
        if constexpr (std::numeric_limits<Int>::is_signed)
            writer.i64(value);
        else
            writer.u64(value);
    }
    static json::Value to_value(ValueBuilder&, Int value) { return json::Value(value); }
};

// The fixed-width integers, each read and written by IntegerCodec.
template <typename Int>
requires(std::
             is_same_v<Int,
                 std::uint8_t> || std::is_same_v<Int, std::uint16_t> || std::is_same_v<Int, std::uint32_t> || std::is_same_v<Int, std::uint64_t> || std::is_same_v<Int, std::int8_t> || std::is_same_v<Int, std::int16_t> || std::is_same_v<Int, std::int32_t> || std::is_same_v<Int, std::int64_t>) struct
    Codec<Int> : IntegerCodec<Int> {
};

// Floats take any number.

template <typename Float>
struct FloatCodec {
    static constexpr bool may_fail = false;
    static constexpr std::string_view expected = sizeof(Float) == 4 ? "f32" : "f64";

    static Float from(json::Number const& number)
    {
        // Integers are cast as well, and a result that had to be rounded is no error: as a 32-bit
        // float, 16777217 becomes 16777216, and as a 64-bit one, 9007199254740993 becomes
        // 9007199254740992.
        switch (number.kind) {
        case json::Number::Kind::U64: return static_cast<Float>(number.u);
        case json::Number::Kind::I64: return static_cast<Float>(number.i);
        case json::Number::Kind::F64: break;
        }
        return static_cast<Float>(number.f);
    }
    static bool read(json::Reader& reader, Float& out)
    {
        json::Number number;
        if (!reader.read_number(number, expected))
            return false;
        out = from(number);
        return true;
    }
    static bool read_value(ValueReader& reader, json::Value const& value, Float& out)
    {
        // An empty result is reported as a type error. A 32-bit target is reached by way of a
        // double here, whereas from() casts an integer straight to Float.
        auto number = value.as_f64();
        if (!number)
            return reader.fail_invalid_type(value, expected);
        out = static_cast<Float>(*number);
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, Float value)
    {
        if constexpr (sizeof(Float) == 4)
            writer.f32(value);
        else
            writer.f64(value);
    }
    // A 32-bit float becomes the 64-bit float of exactly its value.
    static json::Value to_value(ValueBuilder&, Float value)
    {
        // 0.1f, for example, becomes 0.10000000149011612 and not 0.1, so the value can show more
        // digits than the text that f32 writing is asked for.
        return json::Value(static_cast<double>(value));
    }
};

template <>
struct Codec<double> : FloatCodec<double> {
};
template <>
struct Codec<float> : FloatCodec<float> {
};

// Optional values: null is none; the inside is read without a path segment of its own.

template <typename Inner>
struct OptionalCodec {
    static constexpr bool may_fail = Inner::may_fail;

    template <typename T>
    static bool read(json::Reader& reader, std::optional<T>& out)
    {
        // One character is enough to decide, since null is the only JSON value that starts with n.
        // The peek comes first because the Inner codec must still find its value unread.
        if (reader.peek_ws() == 'n') {
            out.reset();
            return reader.read_unit();
        }
        // emplace() builds a fresh inner value, so nothing of an earlier one mixes into the
        // result. After a failed read the optional stays engaged, holding whatever had been read
        // by then.
        return Inner::read(reader, out.emplace());
    }
    template <typename T>
    static bool read_value(ValueReader& reader, json::Value const& value, std::optional<T>& out)
    {
        if (value.is_null()) {
            out.reset();
            return true;
        }
        return Inner::read_value(reader, value, out.emplace());
    }
    template <typename Writer, typename T>
    static void write(Writer& writer, std::optional<T> const& value)
    {
        // For nested optional values, an engaged outer one with an empty inner one is written as
        // null too, and null reads back as an empty outer one. That difference does not survive a
        // round trip.
        if (value)
            Inner::write(writer, *value);
        else
            writer.null();
    }
    template <typename T>
    static json::Value to_value(ValueBuilder& builder, std::optional<T> const& value)
    {
        return value ? Inner::to_value(builder, *value) : json::Value();
    }
};

// Codec<T> is the usual inner codec. OptionalCodec and VectorCodec take it as a parameter so that
// FieldCodec can put a different one in its place.
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {
};

// Lists.

template <typename Element, typename Inner>
struct VectorCodec {
    static constexpr bool may_fail = Inner::may_fail;

    static bool read(json::Reader& reader, std::vector<Element>& out)
    {
        // A begin_seq that succeeds is matched by one end_seq, after a failure too, which is why
        // the loop below breaks instead of returning. If begin_seq itself fails, `out` has not
        // been touched.
        if (!reader.begin_seq("a sequence"))
            return false;
        out.clear();
        bool first = true;
        bool ok = true;
        for (std::size_t index = 0;; ++index) {
            // Zero is the end of the list, a negative result a failure, and otherwise an element
            // follows. `first` lives outside the loop because the reader has to know whether a
            // comma is due before the element.
            int next = reader.next_element(first);
            if (next == 0)
                break;
            if (next < 0) {
                ok = false;
                break;
            }
            // The element is read in place, so after a failure it stays in `out` behind the good
            // ones. Reading [1, 2, "x"] as integers adds index 2 to the path. A failure of
            // next_element above adds no index, as no element has been started.
            if (!Inner::read(reader, out.emplace_back())) {
                reader.path_index(index);
                ok = false;
                break;
            }
        }
        return reader.end_seq(ok);
    }
    static bool read_value(ValueReader& reader, json::Value const& value, std::vector<Element>& out)
    {
        if (!value.is_array())
            return reader.fail_invalid_type(value, "a sequence");
        auto const& array = value.array();
        out.clear();
        out.reserve(array.size());
        for (std::size_t index = 0; index < array.size(); ++index) {
            if (!Inner::read_value(reader, array[index], out.emplace_back())) {
                reader.path_index(index);
                return false;
            }
        }
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, std::vector<Element> const& value)
    {
        writer.begin_array();
        for (auto const& element : value) {
            // Announces the element before its codec writes anything, since the inner codec does
            // not know that it is inside an array.
            writer.element();
            Inner::write(writer, element);
        }
        writer.end_array();
    }
    static json::Value to_value(ValueBuilder& builder, std::vector<Element> const& value)
    {
        json::Array array;
        array.reserve(value.size());
        // A path that cannot be turned still takes its place as null, so the array keeps its
        // length and the later elements keep their positions.
        for (auto const& element : value)
            array.push_back(Inner::to_value(builder, element));
        return json::Value(std::move(array));
    }
};

template <typename T, typename Allocator>
struct Codec<std::vector<T, Allocator>> : VectorCodec<T, Codec<T>> {
};

// Maps of text: a key given twice keeps its last value; written in ascending key order.

template <typename Element, typename Compare, typename Allocator>
struct Codec<std::map<std::string, Element, Compare, Allocator>> {
    using Map = std::map<std::string, Element, Compare, Allocator>;
    using Inner = Codec<Element>;
    static constexpr bool may_fail = Inner::may_fail;

    static bool read(json::Reader& reader, Map& out)
    {
        if (!reader.begin_map("a map"))
            return false;
        out.clear();
        bool first = true;
        bool ok = true;
        for (;;) {
            std::string_view key_text;
            int next = reader.next_key(first, key_text);
            if (next == 0)
                break;
            if (next < 0) {
                // No usable key came back, so the path gets an unknown segment where the key would
                // have stood.
                reader.path_unknown();
                ok = false;
                break;
            }
            // Copied before anything more is read. The view belongs to the reader and need not
            // survive the decoding of the value, while the key is still needed for the path and
            // for the insertion.
            std::string key(key_text);
            if (!reader.parse_colon()) {
                ok = false;
                break;
            }
            // Read into a fresh element rather than into the map's own slot, so a repeated key
            // takes nothing over from its earlier value and a failed element never enters the map.
            // {"a": 1, "a": 2} ends with "a" as 2.
            Element element {};
            if (!Inner::read(reader, element)) {
                reader.path_key(key);
                ok = false;
                break;
            }
            out.insert_or_assign(std::move(key), std::move(element));
        }
        return reader.end_map(ok);
    }
    static bool read_value(ValueReader& reader, json::Value const& value, Map& out)
    {
        if (!value.is_object())
            return reader.fail_invalid_type(value, "a map");
        out.clear();
        for (auto const& member : value.object()) {
            Element element {};
            if (!Inner::read_value(reader, member.value, element)) {
                reader.path_key(member.key.view());
                return false;
            }
            out.insert_or_assign(member.key.str(), std::move(element));
        }
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, Map const& value)
    {
        writer.begin_object();
        // With either form of std::less the map already runs in the order wanted, so no sorting is
        // needed. Any other Compare may order the keys differently or treat them in its own way,
        // and takes the second branch.
        if constexpr (std::is_same_v<Compare,
                          std::less<std::string>> || std::is_same_v<Compare, std::less<>>) {
            for (auto const& [key, element] : value) {
                writer.key(key);
                Inner::write(writer, element);
            }
        } else {
            // Pointers are sorted instead of copies of the entries. They stay valid because the
            // map is const here and outlives the call.
            std::vector<typename Map::value_type const*> sorted;
            for (auto const& entry : value)
                sorted.push_back(&entry);
            // Compares keys byte by byte, not as numbers or by alphabet: "10" comes before "9",
            // and "B" before "a". A map ordered by std::greater that holds "b", "a" is therefore
            // written as "a", "b".
            std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (auto const* entry : sorted) {
                writer.key(entry->first);
                Inner::write(writer, entry->second);
            }
        }
        writer.end_object();
    }
    static json::Value to_value(ValueBuilder& builder, Map const& value)
    {
        std::vector<json::Member> members;
        members.reserve(value.size());
        // The members are handed on in the map's own order; the sorting done by write() is not
        // repeated here.
        for (auto const& [key, element] : value)
            members.push_back({json::Key(key), Inner::to_value(builder, element)});
        return json::Value(json::Object::adopt(members.data(), members.data() + members.size()));
    }
};

// A pair of values written as a two-element array.

template <typename First, typename Second>
struct Codec<std::pair<First, Second>> {
    static constexpr bool may_fail = Codec<First>::may_fail || Codec<Second>::may_fail;
    static constexpr std::string_view expected = "a tuple of size 2";

    template <typename T>
    static bool read_element(json::Reader& reader, bool& first, std::size_t index, T& out)
    {
        int next = reader.next_element(first);
        if (next < 0)
            return false;
        // `index` equals the number of elements already read, so it is also the length to report:
        // [7] ends when index 1 is asked for and gives length 1. A missing element adds no path
        // segment, unlike one that is there but cannot be read.
        if (next == 0)
            return reader.fail_data(json::invalid_length_message(index, expected));
        if (!Codec<T>::read(reader, out)) {
            reader.path_index(index);
            return false;
        }
        return true;
    }
    static bool read(json::Reader& reader, std::pair<First, Second>& out)
    {
        if (!reader.begin_seq(expected))
            return false;
        bool first = true;
        // The && reads the elements in order and leaves the second alone once the first has
        // failed. Nothing here looks for a third element; whatever follows the second is left to
        // end_seq.
        bool ok = read_element(reader, first, 0, out.first) && read_element(reader, first, 1, out.second);
        return reader.end_seq(ok);
    }
    static bool read_value(ValueReader& reader, json::Value const& value, std::pair<First, Second>& out)
    {
        if (!value.is_array())
            return reader.fail_invalid_type(value, expected);
        auto const& array = value.array();
        // Too few elements are refused before any is read, too many only after both were. Read as
        // two integers, ["x", 2, 3] is therefore reported at index 0 and not for its length.
        if (array.size() < 2)
            return reader.fail(json::invalid_length_message(array.size(), expected));
        if (!Codec<First>::read_value(reader, array[0], out.first)) {
            reader.path_index(0);
            return false;
        }
        if (!Codec<Second>::read_value(reader, array[1], out.second)) {
            reader.path_index(1);
            return false;
        }
        if (array.size() > 2)
            return reader.fail(json::invalid_length_message(array.size(), "fewer elements in array"));
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, std::pair<First, Second> const& value)
    {
        writer.begin_array();
        writer.element();
        Codec<First>::write(writer, value.first);
        writer.element();
        Codec<Second>::write(writer, value.second);
        writer.end_array();
    }
    static json::Value to_value(ValueBuilder& builder, std::pair<First, Second> const& value)
    {
        json::Array array;
        array.reserve(2);
        array.push_back(Codec<First>::to_value(builder, value.first));
        array.push_back(Codec<Second>::to_value(builder, value.second));
        return json::Value(std::move(array));
    }
};

// Any JSON value, and a free JSON object.

template <>
struct Codec<json::Value> {
    static constexpr bool may_fail = false;
    // Takes whatever the JSON parser accepts, with no type to check against, so the only failures
    // are those of the text itself.
    static bool read(json::Reader& reader, json::Value& out) { return reader.parse_value(out); }
    static bool read_value(ValueReader&, json::Value const& value, json::Value& out)
    {
        out = value;
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, json::Value const& value)
    {
        writer.value(value);
    }
    static json::Value to_value(ValueBuilder&, json::Value const& value) { return value; }
};

template <>
struct Codec<json::Object> {
    static constexpr bool may_fail = false;
    static bool read(json::Reader& reader, json::Object& out);
    static bool read_value(ValueReader& reader, json::Value const& value, json::Object& out)
    {
        if (!value.is_object())
            return reader.fail_invalid_type(value, "a map");
        out = value.object();
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, json::Object const& value)
    {
        // The writer is given a whole JSON value, so the object is wrapped in one first.
        writer.value(json::Value(value));
    }
    static json::Value to_value(ValueBuilder&, json::Object const& value) { return json::Value(value); }
};

// Enumerations of names.

bool read_enum_value(ValueReader& reader, json::Value const& value, std::span<std::string_view const> names,
    std::size_t& index);

template <Enumeration E>
struct Codec<E> {
    static constexpr bool may_fail = false;
    // `names` and `values` run in parallel: the position found among the names selects the value.
    // Both must list the enumerators in the same order, or names would quietly read as other
    // values.
    static constexpr auto const& table = enum_table_of<E>;

    static bool read(json::Reader& reader, E& out)
    {
        std::size_t index = 0;
        if (!reader.read_enum(table.names, index))
            return false;
        out = table.values[index];
        return true;
    }
    static bool read_value(ValueReader& reader, json::Value const& value, E& out)
    {
        std::size_t index = 0;
        if (!read_enum_value(reader, value, table.names, index))
            return false;
        out = table.values[index];
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, E value)
    {
        writer.string(table.name_of(value));
    }
    static json::Value to_value(ValueBuilder&, E value) { return json::Value(table.name_of(value)); }
};

// Date-times are only written.

template <typename Duration>
struct Codec<std::chrono::sys_time<Duration>> {
    // With no read or read_value here, reading a record that has such a member does not compile,
    // while writing it works. That holds because the arrays of field readers are templates,
    // instantiated only where a read asks for them.
    static constexpr bool may_fail = false;
    template <typename Writer>
    static void write(Writer& writer, std::chrono::sys_time<Duration> value)
    {
        std::string text;
        json::append_date_time(text, value);
        writer.string(text);
    }
    static json::Value to_value(ValueBuilder&, std::chrono::sys_time<Duration> value)
    {
        return json::Value(json::date_time_text(value));
    }
};

// File-system paths: written as their text, which must be valid UTF-8.

inline constexpr std::string_view PATH_NOT_UTF8 = "path contains invalid UTF-8 characters";

template <>
struct Codec<std::filesystem::path> {
    // The only codec that sets this to true by itself. Optional values, lists, maps, pairs and
    // records pass it up from their parts, and write_may_fail shows the result to callers.
    static constexpr bool may_fail = true;
    static bool read(json::Reader& reader, std::filesystem::path& out)
    {
        std::string text;
        if (!reader.read_string(text))
            return false;
        out = std::move(text);
        return true;
    }
    static bool read_value(ValueReader& reader, json::Value const& value, std::filesystem::path& out)
    {
        if (!value.is_string())
            return reader.fail_invalid_type(value, "a string");
        out = std::string(value.string());
        return true;
    }
    template <typename Writer>
    static void write(Writer& writer, std::filesystem::path const& value)
    {
        // native() is used as a string of bytes, as on POSIX systems, where a file name need not
        // be UTF-8 although JSON text has to be.
        if (!text::is_valid_utf8(value.native())) {
            writer.fail(std::string(PATH_NOT_UTF8));
            // Inside a record or list the key or element has already been announced, so null fills
            // the place and the output keeps its shape. The failure noted just before is the only
            // sign that the text does not hold the real path.
            writer.null();
            return;
        }
        writer.string(value.native());
    }
    static json::Value to_value(ValueBuilder& builder, std::filesystem::path const& value)
    {
        // Follows the rule of write(): the failure goes to the builder and null stands in for the
        // path. A caller has to look at failure() before using the finished value.
        if (!text::is_valid_utf8(value.native())) {
            builder.fail(std::string(PATH_NOT_UTF8));
            return json::Value();
        }
        return json::Value(value.native());
    }
};

// The codec a field uses: its member type's, or the size codec for an `as_usize` field.

template <typename Member, bool Usize>
struct FieldCodec {
    using type = Codec<Member>;
};
// std::uint64_t is the only plain type with a size codec. A member of another kind that is marked
// `as_usize`, such as a map, falls back to the ordinary codec of its type.
template <>
struct FieldCodec<std::uint64_t, true> {
    using type = IntegerCodec<std::uint64_t, true>;
};
// Optional values and lists are peeled off one layer at a time. An optional list of std::uint64_t
// becomes an OptionalCodec around a VectorCodec around the size codec, so a bad number deep inside
// still reports "usize".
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

// Records.

namespace detail {

// "struct Name", what a record's value is expected to be.
template <Record T>
std::string const& record_expected()
{
    // Built on first use, once for each record type, and kept until the program ends, so the
    // returned reference stays valid. A table named Point gives "struct Point".
    static std::string const text = "struct " + std::string(table_of<T>.name);
    return text;
}

template <Record T, std::size_t I>
constexpr auto const& field_at()
{
    return std::get<I>(table_of<T>.fields);
}

template <Record T, std::size_t I>
bool read_field(json::Reader& reader, T& out)
{
    // The field is a compile-time constant, so its codec and member are fixed for each I, while
    // the function's signature is the same for all fields of T. That is what lets field_readers
    // keep these functions in one array.
    constexpr auto const& field = field_at<T, I>();
    using F = std::remove_cvref_t<decltype(field)>;
    return field_codec_t<F>::read(reader, field.of(out));
}

template <Record T, std::size_t I>
bool read_field_value(ValueReader& reader, json::Value const& value, T& out)
{
    constexpr auto const& field = field_at<T, I>();
    using F = std::remove_cvref_t<decltype(field)>;
    return field_codec_t<F>::read_value(reader, value, field.of(out));
}

template <Record T>
inline constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<bool (*)(json::Reader&, T&), sizeof...(I)> {&read_field<T, I>...};
}
(std::make_index_sequence<field_count<T>> {});

// The same dispatch for JSON values, bound to the same order of fields.
template <Record T>
inline constexpr auto field_value_readers = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<bool (*)(ValueReader&, json::Value const&, T&), sizeof...(I)> {
        &read_field_value<T, I>...};
}
(std::make_index_sequence<field_count<T>> {});

// Settles the fields that were not given, in declaration order: the first required one fails.
template <Record T, typename Fail>
bool settle_unseen(T& out, std::bitset<field_count<T>> const& seen, Fail&& fail)
{
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        auto settle = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            // If a and c are required, b is not, and the input gives b alone, the fold stops at a
            // and c is never mentioned.
            if (seen[N])
                return true;
            constexpr auto const& field = field_at<T, N>();
            if constexpr (field.presence == Presence::Required) {
                // `fail` has to return exactly bool: the lambda's return type is deduced, and its
                // other returns are bool.
                return fail(json::missing_field_message(field.name));
            } else {
                // The field itself settles what absence means. Fields ahead of a failing one have
                // already been settled by then, so `out` can be partly filled when the result is
                // false.
                field.settle(out);
                return true;
            }
        };
        return (settle(std::integral_constant<std::size_t, I> {}) && ...);
    }
    (std::make_index_sequence<field_count<T>> {});
}

template <Record T>
bool read_object_form(json::Reader& reader, T& out)
{
    // One bit for each field, by table index. It serves twice: to refuse a repeated field in the
    // loop, and to find the absent ones afterwards.
    std::bitset<field_count<T>> seen;
    bool first = true;
    for (;;) {
        std::string_view key;
        int next = reader.next_key(first, key);
        if (next == 0)
            break;
        if (next < 0) {
            reader.path_unknown();
            return false;
        }
        // A key that the table does not know is no error. It is skipped together with its value
        // and leaves no mark in `seen`, so it may also occur more than once.
        int index = field_index<T>(key);
        if (index < 0) {
            // The key stays valid while its value is skipped: skipping decodes no text.
            if (!reader.parse_colon())
                return false;
            if (!reader.skip_value()) {
                reader.path_key(key);
                return false;
            }
            continue;
        }
        // From here on the table's own name replaces `key`, whose view need not survive the
        // reading of the value.
        auto const& name = field_names<T>[static_cast<std::size_t>(index)];
        // A repeated field fails even when both values are equal, unlike a repeated key in a map,
        // where the last value wins.
        if (seen[static_cast<std::size_t>(index)])
            return reader.fail_data(json::duplicate_field_message(name));
        seen[static_cast<std::size_t>(index)] = true;
        if (!reader.parse_colon())
            return false;
        if (!field_readers<T>[static_cast<std::size_t>(index)](reader, out)) {
            reader.path_key(name);
            return false;
        }
    }
    return settle_unseen(
        out, seen, [&](std::string message) { return reader.fail_data(std::move(message)); });
}

template <Record T>
bool read_array_form(json::Reader& reader, T& out)
{
    bool first = true;
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        auto element = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            constexpr auto const& field = field_at<T, N>();
            int next = reader.next_element(first);
            if (next < 0)
                return false;
            // A short array is accepted if the fields left over have defaults. With fields a, b, c
            // and defaults for b and c, [1] settles both, which needs next_element to answer 0
            // again at the end of the array. If only c lacks a default, [1, 2] fails with length
            // 2, the index of c.
            if (next == 0) {
                // Position goes by has_default, while the object form goes by presence, so the two
                // forms need not allow the same fields to be left out.
                if constexpr (std::remove_cvref_t<decltype(field)>::has_default) {
                    field.settle(out);
                    return true;
                } else {
                    return reader.fail_data(json::invalid_length_message(
                        N, json::record_length_text(table_of<T>.name, field_count<T>)));
                }
            }
            if (!read_field<T, N>(reader, out)) {
                reader.path_index(N);
                return false;
            }
            return true;
        };
        // Ends after the last field of the table. Anything still left in the array is met by
        // end_seq in the caller.
        return (element(std::integral_constant<std::size_t, I> {}) && ...);
    }
    (std::make_index_sequence<field_count<T>> {});
}

} // namespace detail

template <Record T>
struct Codec<T> {
    // One field whose codec may fail is enough. A record without fields gives false, the value of
    // an empty || fold.
    static constexpr bool may_fail = []<std::size_t... I>(std::index_sequence<I...>)
    {
        return (field_codec_t<std::remove_cvref_t<decltype(detail::field_at<T, I>())>>::may_fail || ...);
    }
    (std::make_index_sequence<field_count<T>> {});

    static bool read(json::Reader& reader, T& out)
    {
        // Zero is a failure, '{' an object, and any other answer an array. The fields are read
        // while the argument of end_map or end_seq is worked out, so the closing call comes after
        // them and also runs when they failed.
        int form = reader.begin_struct(detail::record_expected<T>());
        if (form == 0)
            return false;
        if (form == '{')
            return reader.end_map(detail::read_object_form(reader, out));
        return reader.end_seq(detail::read_array_form(reader, out));
    }

    static bool read_value(ValueReader& reader, json::Value const& value, T& out)
    {
        if (value.is_object()) {
            std::bitset<field_count<T>> seen;
            // Members are read in the object's order, whatever the order of the table. There is no
            // test for repeats as in the text form: a second member of the same name would be read
            // over the first.
            for (auto const& member : value.object()) {
                int index = field_index<T>(member.key.view());
                if (index < 0)
                    continue;
                seen[static_cast<std::size_t>(index)] = true;
                if (!detail::field_value_readers<T>[static_cast<std::size_t>(index)](
                        reader, member.value, out)) {
                    reader.path_key(member.key.view());
                    return false;
                }
            }
            return detail::settle_unseen(
                out, seen, [&](std::string message) { return reader.fail(std::move(message)); });
        }
        if (!value.is_array())
            return reader.fail_invalid_type(value, detail::record_expected<T>());
        auto const& array = value.array();
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            auto element = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
                constexpr auto const& field = detail::field_at<T, N>();
                // Field N takes element N, so running out at N means the array has exactly N
                // elements, and N is the length to report. Two elements for a record whose third
                // field has no default give length 2.
                if (N >= array.size()) {
                    if constexpr (std::remove_cvref_t<decltype(field)>::has_default) {
                        field.settle(out);
                        return true;
                    } else {
                        return reader.fail(json::invalid_length_message(
                            N, json::record_length_text(table_of<T>.name, field_count<T>)));
                    }
                }
                if (!detail::read_field_value<T, N>(reader, array[N], out)) {
                    reader.path_index(N);
                    return false;
                }
                return true;
            };
            return (element(std::integral_constant<std::size_t, I> {}) && ...);
        }
        (std::make_index_sequence<field_count<T>> {});
        // Surplus elements are counted last, so a bad element is reported ahead of them. A record
        // of two fields given three good elements fails here with length 3.
        if (ok && array.size() > field_count<T>)
            return reader.fail(json::invalid_length_message(array.size(), "fewer elements in array"));
        return ok;
    }

    template <typename Writer>
    static void write(Writer& writer, T const& value)
    {
        writer.begin_object();
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            auto member = [&](auto const& field) {
                // A skipped field leaves nothing behind, not even null, so the test has to come
                // before key(). The fold below visits the fields in declaration order, which fixes
                // their order in the output.
                if (field.skipped(value))
                    return;
                writer.key(field.name);
                field_codec_t<std::remove_cvref_t<decltype(field)>>::write(writer, field.of(value));
            };
            (member(detail::field_at<T, I>()), ...);
        }
        (std::make_index_sequence<field_count<T>> {});
        writer.end_object();
    }

    static json::Value to_value(ValueBuilder& builder, T const& value)
    {
        std::vector<json::Member> members;
        // An upper bound, as skipped fields add no member.
        members.reserve(field_count<T>);
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            auto member = [&](auto const& field) {
                if (field.skipped(value))
                    return;
                members.push_back({json::Key(field.name),
                    field_codec_t<std::remove_cvref_t<decltype(field)>>::to_value(builder, field.of(value))});
            };
            (member(detail::field_at<T, I>()), ...);
        }
        (std::make_index_sequence<field_count<T>> {});
        // When no member was added, both pointers are equal and the object is made from an empty
        // range.
        return json::Value(json::Object::adopt(members.data(), members.data() + members.size()));
    }
};

// Whether writing a value of this type can fail (it holds a path).
template <typename T>
inline constexpr bool write_may_fail = Codec<T>::may_fail;

} // namespace qlm::codec

// Reading and writing whole values without Result, for callers below the error layer.
namespace qlm::codec {

// Whole document: only whitespace may follow the value. Prefix: whatever follows is not looked at.
enum class Extent : std::uint8_t { Document, Prefix };

template <typename T>
bool read_json(std::string_view input, json::Utf8 utf8, Extent extent, T& out, json::ReadError& error)
{
    // The reader lives for this call only, so the error must be taken out of it before returning.
    // `error` is written on failure alone, and `out` may by then hold part of the value.
    json::Reader reader(input, utf8);
    // end_document runs only after a good read and only for Document. The text "[1] x" read as a
    // list of integers thus succeeds as Prefix and fails as Document.
    if (Codec<T>::read(reader, out) && (extent == Extent::Prefix || reader.end_document()))
        return true;
    error = reader.take_error();
    return false;
}

template <typename T>
bool read_json_value(json::Value const& value, T& out, json::ReadError& error)
{
    // A new reader for each call, so no message or path carries over from an earlier one. No
    // Extent is needed, because nothing can follow a value that is already parsed.
    ValueReader reader;
    if (Codec<T>::read_value(reader, value, out))
        return true;
    error = reader.take_error();
    return false;
}

} // namespace qlm::codec
