/*
 * Appends typed key and value pairs to the pretty writer. Strings, booleans and plain integers
 * call the writer directly, while optionals, lists and the map go through the pretty_field
 * template, where the codec of the exact type writes the value. On both paths the key is written
 * before its value.
 */
#include "core/codec/record_pretty.hpp"

namespace qlm::codec {

void pretty_field_str(json::PrettyWriter& writer, std::string_view key, std::string_view value)
{
    writer.key(key);
    writer.string(value);
}

void pretty_field_opt_str(
    json::PrettyWriter& writer, std::string_view key, std::optional<std::string> const& value)
{
    pretty_field(writer, key, value);
}

void pretty_field_str_list(
    json::PrettyWriter& writer, std::string_view key, std::vector<std::string> const& value)
{
    pretty_field(writer, key, value);
}

void pretty_field_bool(json::PrettyWriter& writer, std::string_view key, bool value)
{
    writer.key(key);
    writer.boolean(value);
}

// Widening to 64 bits loses nothing: 4294967295 is written as 4294967295.
void pretty_field_u32(json::PrettyWriter& writer, std::string_view key, std::uint32_t value)
{
    writer.key(key);
    writer.u64(value);
}

// Takes the signed call, so a negative value keeps its sign.
void pretty_field_i64(json::PrettyWriter& writer, std::string_view key, std::int64_t value)
{
    writer.key(key);
    writer.i64(value);
}

void pretty_field_opt_u32(
    json::PrettyWriter& writer, std::string_view key, std::optional<std::uint32_t> value)
{
    pretty_field(writer, key, value);
}

void pretty_field_opt_f64(json::PrettyWriter& writer, std::string_view key, std::optional<double> value)
{
    pretty_field(writer, key, value);
}

// The codec chosen is that of std::optional<float>; the value is not widened to double here.
void pretty_field_opt_f32(json::PrettyWriter& writer, std::string_view key, std::optional<float> value)
{
    pretty_field(writer, key, value);
}

void pretty_field_opt_value(
    json::PrettyWriter& writer, std::string_view key, std::optional<json::Value> const& value)
{
    pretty_field(writer, key, value);
}

void pretty_field_map(json::PrettyWriter& writer, std::string_view key,
    std::map<std::string, std::vector<std::string>> const& value)
{
    pretty_field(writer, key, value);
}

} // namespace qlm::codec
