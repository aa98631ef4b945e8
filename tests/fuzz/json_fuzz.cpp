// Feeds random bytes to the JSON engine: nothing may crash, leak or grow without bound, and a
// document that reads must read again, after being written, to the same value.
#include "core/codec/record_codec.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

enum class Kind { stdio, http };
QLM_ENUM(Kind, {Kind::stdio, "stdio"}, {Kind::http, "http"});

struct Inner {
    std::uint8_t small = 0;
    std::optional<double> ratio;
    std::vector<std::pair<std::string, std::string>> pairs;
};
QLM_RECORD(Inner, field(&Self::small, "small", defaulted), field(&Self::ratio, "ratio", optional),
    field(&Self::pairs, "pairs", defaulted));

struct Body {
    std::string text;
    std::optional<std::int64_t> count;
    Kind kind = Kind::stdio;
    std::map<std::string, bool> flags;
    std::vector<Inner> items;
    qlm::json::Value any;
};
QLM_RECORD(Body, field(&Self::text, "text", required), field(&Self::count, "count", defaulted),
    field(&Self::kind, "kind", defaulted), field(&Self::flags, "flags", defaulted),
    field(&Self::items, "items", defaulted), field(&Self::any, "any", defaulted));

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace qlm;
    std::string_view input(reinterpret_cast<char const*>(data), size);

    json::Value value;
    json::ReadError error;
    if (json::parse_document(input, json::Utf8::Check, value, error)) {
        for (int pretty = 0; pretty < 2; ++pretty) {
            std::string text;
            if (pretty)
                json::write_pretty(text, value);
            else
                json::write_compact(text, value);
            json::Value again;
            if (!json::parse_document(text, json::Utf8::Check, again, error) || !(again == value))
                std::abort();
        }
        fuzz::Body from_value;
        // Whether the record reads does not matter; reading must not crash.
        (void)codec::read_json_value(value, from_value, error);
    } else {
        // The detail of any failure must be computable.
        (void)error.detail();
    }

    fuzz::Body body;
    if (codec::read_json(input, json::Utf8::Check, codec::Extent::Prefix, body, error)) {
        std::string text;
        json::CompactWriter writer(text);
        codec::Codec<fuzz::Body>::write(writer, body);
        fuzz::Body again;
        if (!codec::read_json(text, json::Utf8::Check, codec::Extent::Document, again, error))
            std::abort();
    } else {
        // The detail of any failure must be computable.
        (void)error.detail();
    }

    json::Reader skipper(input, json::Utf8::Trust);
    if (skipper.skip_value())
        // Whether more follows does not matter; skipping must not crash.
        (void)skipper.end_document();
    return 0;
}
