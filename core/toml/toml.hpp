#pragma once

#include "core/base/result.hpp"
#include "core/toml/toml_io_codec.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_nesting.hpp"
#include "core/toml/toml_io_value.hpp"
#include "core/toml/toml_io_writer.hpp"

#include <string>
#include <string_view>

// TOML as the settings files use it: parsing a document into our own tree (toml++ does the parsing
// behind this header), reading records from the tree by their record tables, and writing records
// as documents with the house layout. Errors of a whole document are rendered with the offending
// line; their kind is Parse for TOML that does not parse and InvalidInput for TOML that does not
// fit the record.
namespace qlm::toml {

// A whole document. Invalid UTF-8, a key given twice, nesting beyond MAX_NESTING and every other
// syntax error fail here.
Result<Value> parse(std::string_view text);

// As parse, but an error says where and why on one line ("TOML parse error at line 1, column 5:
// expected value, saw ..."), without the offending line: for a file whose values must not be shown.
Result<Value> parse_without_lines(std::string_view text);

// Reads a value as T: a record from a table, an array (its array form) or a date-time; a list
// from an array; a table keyed by text from a table; an enumeration from its name.
template <typename T>
Decoded<T> decode(Value const& value)
{
    T out {};
    Reader reader;
    if (Codec<T>::read(reader, value, out))
        return out;
    return std::unexpected(reader.take_error());
}

// Parses the text and reads its root table as T; a failure is rendered against the text.
template <typename T>
Result<T> decode_document(std::string_view text)
{
    auto root = QLM_TRY(parse(text));
    auto decoded = decode<T>(root);
    if (!decoded)
        return fail(decoded.error().to_error(text));
    return std::move(decoded).value();
}

// The value as TOML. Fails only for what TOML cannot hold: an unsigned integer above the largest
// TOML integer.
template <typename T>
Result<Value> encode(T const& value)
{
    Builder builder;
    Value out = Codec<T>::to_value(builder, value);
    if (!builder.failure().empty())
        return fail(builder.failure(), ErrorKind::InvalidInput);
    return out;
}

// A record as a whole document.
template <codec::Record T>
Result<std::string> encode_document(T const& value)
{
    auto root = QLM_TRY(encode(value));
    return write_document(root);
}

} // namespace qlm::toml
