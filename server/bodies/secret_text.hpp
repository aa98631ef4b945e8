#pragma once

#include "core/codec/record_codec.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_value.hpp"

#include <optional>
#include <string>
#include <string_view>

// A key or password as a request body carries it. It reads like any JSON string, but it is never
// repeated: a value of the wrong type is refused without its digits ("invalid type: integer,
// expected a string"), and there is no JSON writer for it, so a record holding one cannot end up
// in a log line or an answer by accident.
namespace qlm::bodies {

struct SecretText {
    std::string value;

    friend bool operator==(SecretText const&, SecretText const&) = default;
};

// What a route stores among the secrets: the text trimmed of white space when more than white
// space is left, else none (the stored key stays as it is).
std::optional<std::string> key_to_store(SecretText const& key);
std::optional<std::string> key_to_store(std::optional<SecretText> const& key);

// "integer", "floating point", ... : what was found, without the value itself.
std::string_view kind_without_value(json::Unexpected::Kind kind);

} // namespace qlm::bodies

namespace qlm::codec {

template <>
struct Codec<bodies::SecretText> {
    static constexpr bool may_fail = false;
    static bool read(json::Reader& reader, bodies::SecretText& out);
    static bool read_value(ValueReader& reader, json::Value const& value, bodies::SecretText& out);
};

} // namespace qlm::codec
