/*
 * Checks how attachment records are written to JSON and read back. There are two ways to write:
 * directly as text, with members in the record's own order, and through a json::Value, where they
 * come out sorted by key. Reading accepts an object or an array of positional values and reports
 * the first thing that does not fit with an exact message. Lists follow the same rules for each
 * element.
 */
#include "core/records/attachment.hpp"

#include "core/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qlm::records {
namespace {

using ::testing::HasSubstr;

TEST(AttachmentInfoTest, WritesCompactTextAndValue)
{
    // The size is above 4294967295, so it would be damaged if any step kept it in 32 bits.
    AttachmentInfo big {"film.mp4", 5'000'000'000u, "video/mp4"};
    std::string out;
    attachment_info_to_json(out, big);
    EXPECT_EQ(out, R"({"name":"film.mp4","size":5000000000,"mime":"video/mp4"})");
    EXPECT_EQ(json::to_string(attachment_info_to_value(big)),
        R"({"mime":"video/mp4","name":"film.mp4","size":5000000000})");

    std::vector<AttachmentInfo> list {{"empty", 0, "application/octet-stream"}, big};
    out.clear();
    attachment_infos_to_json(out, list);
    EXPECT_EQ(out,
        R"([{"name":"empty","size":0,"mime":"application/octet-stream"},)"
        R"({"name":"film.mp4","size":5000000000,"mime":"video/mp4"}])");
    // The round trip goes through the value form, whose key order differs from the record's;
    // equality shows that members are matched by name.
    auto back = attachment_infos_from_value(attachment_infos_to_value(list));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, list);
}

TEST(AttachmentInfoTest, ReadsFromValue)
{
    struct Case {
        char const* name;
        char const* input;
        char const* error; // none when the read succeeds with a.png, 3, image/png
    };
    // Order and unknown members do not matter in an object, but an array must hold exactly three
    // values. When several members are missing, the first in record order is named: without name
    // and size the message speaks of name.
    Case const cases[] = {
        {"object in another order", R"({"size":3,"mime":"image/png","name":"a.png"})", nullptr},
        {"extra member", R"({"name":"a.png","size":3,"mime":"image/png","path":"/x"})", nullptr},
        {"array of three", R"(["a.png",3,"image/png"])", nullptr},
        {"no mime", R"({"name":"a.png","size":3})", "missing field `mime`"},
        {"neither name nor size", R"({"mime":"image/png"})", "missing field `name`"},
        {"negative size", R"({"name":"a.png","size":-1,"mime":"image/png"})",
            "invalid value: integer `-1`, expected u64"},
        {"fraction size", R"({"name":"a.png","size":10.5,"mime":"image/png"})",
            "invalid type: floating point `10.5`, expected u64"},
        {"size as text", R"({"name":"a.png","size":"3","mime":"image/png"})",
            "invalid type: string \"3\", expected u64"},
        {"array of two", R"(["a.png",3])",
            "invalid length 2, expected struct AttachmentInfo with 3 elements"},
        {"array of four", R"(["a.png",3,"image/png",1])",
            "invalid length 4, expected fewer elements in array"},
        {"a number", "7", "invalid type: integer `7`, expected struct AttachmentInfo"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are all valid JSON, so value() succeeds and only the shape is tested.
        auto info = attachment_info_from_value(json::parse(c.input).value());
        if (!c.error) {
            ASSERT_TRUE(info) << info.error().full_text();
            EXPECT_EQ(*info, (AttachmentInfo {"a.png", 3, "image/png"}));
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().message(), c.error);
        }
    }
}

TEST(AttachmentInfoTest, ListStopsAtFirstBadElementAndNeedsAnArray)
{
    // The first element is a valid positional record, yet the whole list is refused because of the
    // second. That one lacks size and mime, and size is reported since it comes first.
    auto bad = attachment_infos_from_value(json::parse(R"([["a",1,"x"],{"name":"b"}])").value());
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), HasSubstr("missing field `size`"));
    // A lone object is not taken as a list of one.
    auto object = attachment_infos_from_value(json::parse(R"({"name":"a"})").value());
    ASSERT_FALSE(object);
    EXPECT_THAT(object.error().message(), HasSubstr("expected a sequence"));
}

} // namespace
} // namespace qlm::records
