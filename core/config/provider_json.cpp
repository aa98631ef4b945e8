/*
 * Turns provider entries and their two enumerations to and from JSON by handing them to the codec,
 * which follows the tables declared with the types. The unnamed namespace holds what both
 * enumerations share, and the functions of qlm::records at the end reach its member writer as
 * config::json_field_enum, which works only within this source file.
 */
#include "core/config/provider_settings.hpp"

#include "core/codec/codec.hpp"

namespace qlm::config {

namespace {

// A bare enumeration name read as the JSON reader reads a string, so the error texts are the same.
template <typename E>
Result<E> enum_from_str(std::string_view text)
{
    return codec::from_value<E>(json::Value(text));
}

// Adds to `out` and never clears it; the braces around the members are the caller's. With `first`
// false, key "kind" and the value ollama it appends ,"kind":"ollama".
template <typename E>
void json_field_enum(std::string& out, bool first, std::string_view key, E value)
{
    if (!first)
        out += ',';
    json::append_string(out, key);
    out += ':';
    json::append_string(out, codec::enum_table_of<E>.name_of(value));
}

} // namespace

Result<ProviderConfig> provider_config_from_json(std::string_view text)
{
    return codec::from_json<ProviderConfig>(text);
}

std::string provider_config_to_json(ProviderConfig const& provider)
{
    return codec::to_json(provider);
}

void provider_config_to_pretty_json(json::PrettyWriter& writer, ProviderConfig const& provider)
{
    codec::Codec<ProviderConfig>::write(writer, provider);
}

Result<ProviderKind> provider_kind_from_json(std::string_view text)
{
    return codec::from_json<ProviderKind>(text);
}

// Takes the name without quotes, as in ollama, where provider_kind_from_json parses its text as
// JSON first.
Result<ProviderKind> provider_kind_from_str(std::string_view text)
{
    return enum_from_str<ProviderKind>(text);
}

json::Value provider_kind_name(ProviderKind kind)
{
    return json::Value(codec::enum_table_of<ProviderKind>.name_of(kind));
}

Result<Locality> locality_from_str(std::string_view text)
{
    return enum_from_str<Locality>(text);
}

Result<Locality> locality_from_json(std::string_view text)
{
    return codec::from_json<Locality>(text);
}

std::string_view locality_name(Locality locality)
{
    return codec::enum_table_of<Locality>.name_of(locality);
}

} // namespace qlm::config

namespace qlm::records {

void json_field_provider_kind(std::string& out, bool first, std::string_view key, config::ProviderKind kind)
{
    config::json_field_enum(out, first, key, kind);
}

void json_field_locality(std::string& out, bool first, std::string_view key, config::Locality locality)
{
    config::json_field_enum(out, first, key, locality);
}

} // namespace qlm::records
