// The JSON forms of the media section, its cloud services and added models, and the workflows.

#include "core/config/media_settings.hpp"

#include "core/json/json.hpp"
#include "core/toml/toml.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qlm::config {
namespace {

// What the value writer gives for a record with nothing set. The keys are in alphabetical order,
// not in the order the record declares them. Absent texts are written as null, so they stay
// distinct from an empty text, and two defaults are not zero or false: timeout_secs is 1200 and
// share is true.
constexpr char DEFAULT_VALUE[]
    = R"({"cloud":{},"comfy_url":null,"custom":[],"defaults_fixed":false,"hearing_model":null,"image_checkpoint":null,"image_model":null,"images_model":null,"images_secret":null,"images_url":null,"music_model":null,"on":{},"share":true,"speaking_voice":null,"timeout_secs":1200,"video_model":null})";

// Each case goes through a JSON reader and, if that succeeds, through the matching value writer,
// so one expected text covers both directions. A mistake in either one shows up as a difference in
// that text.
TEST(MediaJson, ReadsAndWritesEveryForm)
{
    // The media record takes sixteen array elements in declared order, and missing ones keep their
    // defaults, which is why both {} and [] give DEFAULT_VALUE. A seventeenth element is refused
    // at its own column, 90. Key names are case-sensitive: "Share": 5 is skipped as unknown, while
    // "share": false is read.
    auto const media = test::reads(media_config_from_json, media_config_to_value);
    // Only service is required here. As it is the first element, ["compatible"] is enough, but []
    // is refused for its length and {} for the missing field. Left-out texts become empty rather
    // than null, and an explicit null for url is an error. An unknown key is skipped together with
    // whatever is nested in its value.
    auto const cloud = test::reads(cloud_media_from_json, cloud_media_to_value);
    // The first three elements, repo, kind and label, are required, so an array of two is refused
    // and one of three is filled up with defaults. Sizes are held as 32-bit floats and written as
    // doubles: 6.9 comes out as 6.900000095367432, and the integer 2 as 2.0.
    auto const custom = test::reads(custom_media_from_json, custom_media_to_value);
    // The columns count from 1 and are part of the contract. A refused number or text is reported
    // at its last character: in {"timeout_secs": -1} the value fills columns 18 and 19, hence 19.
    // A repeated key is reported at the end of its second appearance, even if the first value was
    // null. A missing field is reported at the closing brace of the object that lacks it, which
    // may be a nested one.
    test::ReadCase const cases[] = {
        {"media: empty object", media, "{}", DEFAULT_VALUE},
        {"media: empty array", media, "[]", DEFAULT_VALUE},
        {"media: comfy_url null", media, R"({"comfy_url": null})", DEFAULT_VALUE},
        {"media: comfy_url empty", media, R"({"comfy_url": ""})",
            R"({"cloud":{},"comfy_url":"","custom":[],"defaults_fixed":false,"hearing_model":null,"image_checkpoint":null,"image_model":null,"images_model":null,"images_secret":null,"images_url":null,"music_model":null,"on":{},"share":true,"speaking_voice":null,"timeout_secs":1200,"video_model":null})"},
        {"media: one text in an array", media, R"(["http://127.0.0.1:8188"])",
            R"({"cloud":{},"comfy_url":"http://127.0.0.1:8188","custom":[],"defaults_fixed":false,"hearing_model":null,"image_checkpoint":null,"image_model":null,"images_model":null,"images_secret":null,"images_url":null,"music_model":null,"on":{},"share":true,"speaking_voice":null,"timeout_secs":1200,"video_model":null})"},
        {"media: every map and list", media,
            R"({"Share": 5, "cloud": {"image": {"service": "fal"}}, "on": {"video": "n2"}, "custom": [["a/b", "image", "B"]], "timeout_secs": 9223372036854775807, "image_model": "cloud", "share": false, "defaults_fixed": true})",
            R"({"cloud":{"image":{"model":"","secret":"","service":"fal","url":""}},"comfy_url":null,"custom":[{"gated":false,"kind":"image","label":"B","license":"","part_gb":0.0,"repo":"a/b","size_gb":0.0}],"defaults_fixed":true,"hearing_model":null,"image_checkpoint":null,"image_model":"cloud","images_model":null,"images_secret":null,"images_url":null,"music_model":null,"on":{"video":"n2"},"share":false,"speaking_voice":null,"timeout_secs":9223372036854775807,"video_model":null})"},
        {"media: timeout beyond config.toml", media, R"({"timeout_secs": 9223372036854775808})",
            "error: invalid value: integer `9223372036854775808`, expected a number of seconds up to "
            "9223372036854775807 at line 1 column 36"},
        {"media: timeout -1", media, R"({"timeout_secs": -1})",
            "error: invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {"media: timeout 12.5", media, R"({"timeout_secs": 12.5})",
            "error: invalid type: floating point `12.5`, expected u64 at line 1 column 21"},
        {"media: timeout as text", media, R"({"timeout_secs": "60"})",
            R"(error: invalid type: string "60", expected u64 at line 1 column 21)"},
        {"media: share null", media, R"({"share": null})",
            "error: invalid type: null, expected a boolean at line 1 column 14"},
        {"media: on twice", media, R"({"on": {}, "on": {}})",
            "error: duplicate field `on` at line 1 column 15"},
        {"media: null then text", media, R"({"comfy_url": null, "comfy_url": "u"})",
            "error: duplicate field `comfy_url` at line 1 column 31"},
        {"media: seventeen elements", media,
            R"([null, null, null, null, null, 1, null, null, null, null, null, [], {}, true, false, {}, 1])",
            "error: trailing characters at line 1 column 90"},
        {"media: a bad cloud entry", media, R"({"cloud": {"image": {}}})",
            "error: missing field `service` at line 1 column 22"},
        {"cloud: service alone", cloud, R"({"service": "fal"})",
            R"({"model":"","secret":"","service":"fal","url":""})"},
        {"cloud: unknown key holding an array", cloud,
            R"({"service": "openai", "extra": [1, [2]], "secret": "secret:media_cloud_image_key"})",
            R"({"model":"","secret":"secret:media_cloud_image_key","service":"openai","url":""})"},
        {"cloud: one-element array", cloud, R"(["compatible"])",
            R"({"model":"","secret":"","service":"compatible","url":""})"},
        {"cloud: empty object", cloud, "{}", "error: missing field `service` at line 1 column 2"},
        {"cloud: empty array", cloud, "[]",
            "error: invalid length 0, expected struct CloudMedia with 4 elements at line 1 column 2"},
        {"cloud: five texts", cloud, R"(["a", "b", "c", "d", "e"])",
            "error: trailing characters at line 1 column 22"},
        {"cloud: service twice", cloud, R"({"service": "fal", "service": "fal"})",
            "error: duplicate field `service` at line 1 column 28"},
        {"cloud: url null", cloud, R"({"service": "fal", "url": null})",
            "error: invalid type: null, expected a string at line 1 column 30"},
        {"custom: three required", custom, R"({"repo": "a/b", "kind": "video", "label": "B"})",
            R"({"gated":false,"kind":"video","label":"B","license":"","part_gb":0.0,"repo":"a/b","size_gb":0.0})"},
        {"custom: sizes widened", custom,
            R"({"repo": "a/b", "kind": "image", "label": "B", "size_gb": 6.9, "part_gb": 2})",
            R"({"gated":false,"kind":"image","label":"B","license":"","part_gb":2.0,"repo":"a/b","size_gb":6.900000095367432})"},
        {"custom: three-element array", custom, R"(["a/b", "image", "B"])",
            R"({"gated":false,"kind":"image","label":"B","license":"","part_gb":0.0,"repo":"a/b","size_gb":0.0})"},
        {"custom: no label", custom, R"({"repo": "a/b", "kind": "image"})",
            "error: missing field `label` at line 1 column 32"},
        {"custom: two-element array", custom, R"(["a/b", "image"])",
            "error: invalid length 2, expected struct CustomMedia with 7 elements at line 1 column 16"},
        {"custom: size as text", custom, R"({"repo": "a/b", "kind": "image", "label": "B", "size_gb": "2"})",
            R"(error: invalid type: string "2", expected f32 at line 1 column 61)"},
        {"custom: gated as number", custom, R"({"repo": "a/b", "kind": "image", "label": "B", "gated": 1})",
            "error: invalid type: integer `1`, expected a boolean at line 1 column 57"},
    };
    test::run_read_cases(cases);
}

TEST(MediaJson, DefaultRecordAndValueReader)
{
    auto defaults = media::default_media_config();
    EXPECT_EQ(defaults, MediaConfig {});
    EXPECT_EQ(json::to_string(media_config_to_value(defaults)), DEFAULT_VALUE);
    // The number is the field's place in declared order, counted from 0. It matches the array
    // form, where the timeout is the sixth element. An unknown name, or one in another letter
    // case, gives -1.
    EXPECT_EQ(media_config_field("timeout_secs"), 5);
    EXPECT_EQ(media_config_field("Timeout_secs"), -1);

    // The number fits an unsigned 64-bit integer, so parsing succeeds and the refusal comes from
    // the record reader. The largest timeout allowed is 9223372036854775807, the top of the signed
    // range that a TOML integer is expected to hold.
    auto big = json::parse(R"({"timeout_secs": 18446744073709551615})");
    ASSERT_TRUE(big);
    // A parsed value no longer knows its place in the text, so this message carries no line and
    // column.
    EXPECT_EQ(media_config_from_value(*big).error().message(),
        "invalid value: integer `18446744073709551615`, expected a number of seconds up to "
        "9223372036854775807");
    auto text = media_config_from_value(json::Value("x"));
    EXPECT_EQ(text.error().message(), R"(invalid type: string "x", expected struct MediaConfig)");
}

TEST(MediaJson, TomlTableKeepsDeclaredOrderAndLeavesOutAbsentTexts)
{
    // TOML has no null, so the absent texts are left out altogether. The plain keys come before
    // [on] and [cloud], although on is declared ahead of share: a key written below a table header
    // would belong to that table.
    EXPECT_EQ(toml::encode_document(MediaConfig {}),
        "timeout_secs = 1200\ncustom = []\nshare = true\ndefaults_fixed = false\n\n[on]\n\n[cloud]\n");

    MediaConfig media;
    // The fields are given by position, so this breaks or changes meaning if CustomMedia is
    // reordered. Here size_gb is 6.9f, part_gb is 0 and gated is true.
    media.custom.push_back({"a/b", "image", "B", "", 6.9f, 0.0f, true});
    auto table = media_config_to_toml(media);
    ASSERT_TRUE(table) << table.error().full_text();
    auto text = toml::encode_document(media);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(text->find("comfy_url"), std::string::npos) << *text;
    // The float is widened to a double before writing, so the TOML text shows the same digits as
    // the JSON one.
    EXPECT_NE(text->find("size_gb = 6.900000095367432"), std::string::npos) << *text;
    EXPECT_LT(text->find("timeout_secs"), text->find("share")) << *text;

    // A record built in code can hold a timeout that the JSON reader would have refused. The TOML
    // writer has to fail on it as well, since the value has no signed 64-bit form.
    media.timeout_secs = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(media_config_to_toml(media));

    // JSON has no way to write a NaN, so size_gb becomes null while the ordinary 1.5 beside it is
    // kept.
    CustomMedia odd {"a/b", "image", "B", "", std::nanf(""), 1.5f, false};
    EXPECT_EQ(json::to_string(custom_media_to_value(odd)),
        R"({"gated":false,"kind":"image","label":"B","license":"","part_gb":1.5,"repo":"a/b","size_gb":null})");
}

TEST(MediaJson, WorkflowValueInKeyOrder)
{
    // The record is filled as name, placeholders, description, but the value is written with its
    // keys sorted. The placeholders themselves keep the order of the list.
    media::MediaWorkflow flow {"image", {"prompt", "seed"}, ""};
    EXPECT_EQ(json::to_string(media::workflow_to_value(flow)),
        R"({"description":"","name":"image","placeholders":["prompt","seed"]})");
}

} // namespace
} // namespace qlm::config
