/*
 * Runs is_json_media_type over a table of Content-Type values: application/json and application
 * subtypes ending in +json count as JSON in any letter case, and a malformed value does not.
 */
#include "server/api/media_type.hpp"

#include <gtest/gtest.h>

namespace qlm::api {
namespace {

TEST(MediaType, WhichContentTypesAreJson)
{
    struct Case {
        char const* value;
        bool json;
    };
    // Parameters are checked for form, not meaning: charset=latin1 passes, while a missing name, a
    // missing value or an unclosed quote refuses the whole type. A blank may follow the first
    // semicolon but not precede it, and a bare semicolon at the end is accepted. The suffix must
    // come last, so a+b+json passes and json+xml does not.
    Case const cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=latin1", true},
        {"APPLICATION/JSON; CHARSET=UTF-8", true},
        {"Application/Json", true},
        {"application/vnd.api+json", true},
        {"application/ld+JSON", true},
        {"application/a+b+json", true},
        {"application/json; charset=\"utf-8\"", true},
        {"application/json; charset=\"utf-8\" ; q=1", true},
        {"application/json;", true},
        {"application/json; a=1;b=2", true},
        {"text/json", false},
        {"text/plain", false},
        {"application/jsonx", false},
        {"application/json-seq", false},
        {"application/json+xml", false},
        {"*/*", false},
        {"json", false},
        {"application/", false},
        {"/json", false},
        {"", false},
        {"application /json", false},
        {"application/ json", false},
        {"application/json ; charset=utf-8", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; =utf-8", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json\t", false},
        {"application/json; charset=utf-8\x7f", false},
        {"application/json; charset=\xC3\xA9", false},
        {"application/json\r\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_json_media_type(c.value), c.json);
    }
}

} // namespace
} // namespace qlm::api
