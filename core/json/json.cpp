#include "core/json/json.hpp"

namespace qlm::json {

ErrorKind error_kind(ErrorCategory category)
{
    return category == ErrorCategory::Data ? ErrorKind::InvalidInput : ErrorKind::Parse;
}

Error to_error(ReadError const& error, bool with_path)
{
    return Error(with_path ? error.detail() : error.text(), error_kind(error.category));
}

static Result<Value> parse_with(std::string_view input, Utf8 utf8)
{
    Value value;
    ReadError error;
    if (!parse_document(input, utf8, value, error))
        return fail(to_error(error));
    return value;
}

Result<Value> parse(std::string_view text)
{
    return parse_with(text, Utf8::Trust);
}

Result<Value> parse_bytes(std::string_view bytes)
{
    return parse_with(bytes, Utf8::Check);
}

std::string to_string(Value const& value)
{
    std::string out;
    write_compact(out, value);
    return out;
}

std::string to_pretty_string(Value const& value)
{
    std::string out;
    write_pretty(out, value);
    return out;
}

} // namespace qlm::json
