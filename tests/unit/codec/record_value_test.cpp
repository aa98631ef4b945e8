/*
 * Reads records from already parsed JSON values and checks either the record written back or the
 * error text. Input goes through json::parse, then from_value, then to_json, so one expected
 * string covers both the values read and the defaults filled in. Row gathers members with reading
 * rules of their own, and Media is a record in which every member may be missing.
 */
#include "core/codec/codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::codec::value_test {
namespace {

enum class McpKind { stdio, http };
QLM_ENUM(McpKind, {McpKind::stdio, "stdio"}, {McpKind::http, "http"});

struct Row {
    std::string id;
    std::optional<std::string> model;
    // The largest value is 65535, so 70000 has the right type but is an invalid value, while 1.0
    // is already the wrong type.
    std::uint16_t port = 0;
    McpKind kind = McpKind::stdio;
    // Each pair stands in JSON as an array of exactly two strings; one or three elements is an
    // error.
    std::vector<std::pair<std::string, std::string>> params;
};
// In the array form, defaulted members may be left off the end but the optional model may not:
// ["a",null,1] reads, ["a"] fails with invalid length 1.
QLM_RECORD(Row, field(&Self::id, "id", required), field(&Self::model, "model", optional),
    field(&Self::port, "port", defaulted), field(&Self::kind, "kind", defaulted),
    field(&Self::params, "params", defaulted));

struct Media {
    std::optional<std::string> comfy_url;
    std::uint64_t timeout_secs = 0;
    bool share = false;
    std::map<std::string, std::string> on;
};
// Reading takes 600 from the table for a missing timeout_secs, not the 0 of the member
// initializer.
QLM_RECORD(Media, field(&Self::comfy_url, "comfy_url", defaulted),
    field(&Self::timeout_secs, "timeout_secs", defaulted(600)), field(&Self::share, "share", defaulted),
    field(&Self::on, "on", defaulted));

// Folds the three possible endings into one string. The separate prefix for text that does not
// parse keeps a typing mistake in a case from passing as an error of the reader.
std::string outcome(std::string_view json_text)
{
    auto value = json::parse(json_text);
    if (!value)
        return "bad test input: " + value.error().message();
    auto row = from_value<Row>(*value);
    if (!row)
        return "error: " + row.error().message();
    return to_json(*row);
}

// From a JSON value the texts are those of reading text, without a position.
TEST(RecordValue, Cases)
{
    struct Case {
        char const* name;
        char const* input;
        char const* expected;
    } const cases[] = {
        {"object", R"({"id":"a","model":"m","port":80,"kind":"http"})",
            R"({"id":"a","model":"m","port":80,"kind":"http","params":[]})"},
        {"missing field", R"({"model":"m"})", "error: missing field `id`"},
        {"unknown member", R"({"id":"a","model":null,"x":[1]})",
            R"({"id":"a","model":null,"port":0,"kind":"stdio","params":[]})"},
        {"wrong type", R"({"id":5})", "error: invalid type: integer `5`, expected a string"},
        {"null for text", R"({"id":null})", "error: invalid type: null, expected a string"},
        {"out of range", R"({"id":"a","port":70000})", "error: invalid value: integer `70000`, expected u16"},
        {"float for an integer", R"({"id":"a","port":1.0})",
            "error: invalid type: floating point `1.0`, expected u16"},
        {"array form", R"(["a",null,1])", R"({"id":"a","model":null,"port":1,"kind":"stdio","params":[]})"},
        {"array form short", R"(["a"])", "error: invalid length 1, expected struct Row with 5 elements"},
        {"array form too long", R"(["a",null,1,"stdio",[],10])",
            "error: invalid length 6, expected fewer elements in array"},
        {"not a record", R"("a")", "error: invalid type: string \"a\", expected struct Row"},
        {"tagged kind", R"({"id":"a","model":null,"kind":{"http":null}})",
            R"({"id":"a","model":null,"port":0,"kind":"http","params":[]})"},
        {"unknown kind", R"({"id":"a","model":null,"kind":"ftp"})",
            "error: unknown variant `ftp`, expected `stdio` or `http`"},
        {"tagged kind with a value", R"({"id":"a","model":null,"kind":{"http":1}})",
            "error: invalid type: integer `1`, expected unit"},
        {"kind of another type", R"({"id":"a","model":null,"kind":5})", "error: expected value"},
        {"pair too long", R"({"id":"a","model":null,"params":[["a","b","c"]]})",
            "error: invalid length 3, expected fewer elements in array"},
        {"pair too short", R"({"id":"a","model":null,"params":[["a"]]})",
            "error: invalid length 1, expected a tuple of size 2"},
    };
    for (auto const& c : cases) {
        // All cases fail on the same line, so the trace names the one at fault.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.input), c.expected);
    }
}

TEST(RecordValue, PathIsKept)
{
    auto value = json::parse(R"({"id":"a","model":null,"params":[["a","b"],["c",7]]})");
    ASSERT_TRUE(value);
    json::ReadError error;
    Row row;
    ASSERT_FALSE(read_json_value(*value, row, error));
    EXPECT_EQ(error.detail(), "params[1][1]: invalid type: integer `7`, expected a string");
    EXPECT_EQ(error.line, 0u);
}

// A record whose every member has a default: reading an empty object gives the defaults.
TEST(RecordValue, DefaultsFromAnEmptyObject)
{
    auto media = from_value<Media>(json::Value(json::Object()));
    ASSERT_TRUE(media);
    EXPECT_EQ(to_json(*media), R"({"comfy_url":null,"timeout_secs":600,"share":false,"on":{}})");
    // The empty array is accepted because every member is defaulted.
    EXPECT_EQ(to_json(*from_json<Media>("[]")), to_json(*media));
    EXPECT_EQ(to_json(*from_json<Media>("{}")), to_json(*media));
}

} // namespace
} // namespace qlm::codec::value_test
