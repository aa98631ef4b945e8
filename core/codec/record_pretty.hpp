#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_codec.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"

// The field writers of the pretty record files (job.json, model metadata, variants, defaults.json,
// services.json, accounts/index.json, trash items and tombstones): each appends one member, key and
// value, to the object open in a pretty writer. Every one writes its key, an absent value as null;
// leaving a key out is the record writer's decision. None of them can fail.
namespace qlm::codec {

void pretty_field_str(json::PrettyWriter& writer, std::string_view key, std::string_view value);
void pretty_field_opt_str(
    json::PrettyWriter& writer, std::string_view key, std::optional<std::string> const& value);
void pretty_field_str_list(
    json::PrettyWriter& writer, std::string_view key, std::vector<std::string> const& value);
void pretty_field_bool(json::PrettyWriter& writer, std::string_view key, bool value);
void pretty_field_u32(json::PrettyWriter& writer, std::string_view key, std::uint32_t value);
void pretty_field_i64(json::PrettyWriter& writer, std::string_view key, std::int64_t value);
void pretty_field_opt_u32(
    json::PrettyWriter& writer, std::string_view key, std::optional<std::uint32_t> value);
void pretty_field_opt_f64(json::PrettyWriter& writer, std::string_view key, std::optional<double> value);
void pretty_field_opt_f32(json::PrettyWriter& writer, std::string_view key, std::optional<float> value);
void pretty_field_opt_value(
    json::PrettyWriter& writer, std::string_view key, std::optional<json::Value> const& value);
void pretty_field_map(json::PrettyWriter& writer, std::string_view key,
    std::map<std::string, std::vector<std::string>> const& value);

// Any other kind of value that has a codec: records, enumerations, maps of records.
template <typename T>
void pretty_field(json::PrettyWriter& writer, std::string_view key, T const& value)
{
    writer.key(key);
    Codec<T>::write(writer, value);
}

} // namespace qlm::codec
