/*
 * Writes records as compact text, as JSON values and as indented text, and checks the text that
 * results. The compact and indented forms follow the order of the table, while a JSON value sorts
 * its keys. A record that holds a path can fail to write, so its result is unwrapped before the
 * text is compared. The last test drives the indented writer field by field, between begin_object
 * and end_object, without a record.
 */
#include "core/codec/codec.hpp"
#include "core/codec/record_pretty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::codec {
namespace {

enum class Locality { local, cloud };
QLM_ENUM(Locality, {Locality::local, "local"}, {Locality::cloud, "cloud"});

struct Sample {
    std::string text;
    std::vector<std::string> list;
    std::optional<std::string> label;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    Locality locality = Locality::local;
    float ratio = 0;
    double weight = 0;
    std::map<std::string, std::uint32_t> counts;
    std::optional<json::Value> data;
};
// Three members have skip rules: note is left out when null, tags when empty and weight when zero.
// The others are written in every case, so an empty label or data shows as null.
QLM_RECORD(Sample, field(&Self::text, "text", required), field(&Self::list, "list", defaulted),
    field(&Self::label, "label", defaulted), field(&Self::note, "note", defaulted, skip_none),
    field(&Self::tags, "tags", defaulted, skip_empty), field(&Self::locality, "locality", defaulted),
    field(&Self::ratio, "ratio", defaulted),
    field(&Self::weight, "weight", defaulted, skip_if([](double w) { return w == 0; })),
    field(&Self::counts, "counts", defaulted), field(&Self::data, "data", defaulted));

struct Pair {
    std::string a;
    std::vector<std::string> b;
};
QLM_RECORD(Pair, field(&Self::a, "a", required), field(&Self::b, "b", defaulted));

struct Stamped {
    std::chrono::sys_time<std::chrono::milliseconds> at;
};
QLM_RECORD(Stamped, field(&Self::at, "at", required));

struct Located {
    std::filesystem::path path;
};
QLM_RECORD(Located, field(&Self::path, "path", required));

TEST(RecordWrite, CompactInDeclarationOrder)
{
    Sample sample;
    sample.text = "t\x01/\xc3\xa9";
    sample.list = {"b", "a"};
    // std::map sorts its keys, so a comes out before z, while list keeps b before a.
    sample.counts = {{"z", 1}, {"a", 2}};
    sample.ratio = 0.7f;
    EXPECT_EQ(to_json(sample),
        "{\"text\":\"t\\u0001/\xc3\xa9\",\"list\":[\"b\",\"a\"],\"label\":null,"
        "\"locality\":\"local\",\"ratio\":0.7,\"counts\":{\"a\":2,\"z\":1},\"data\":null}");

    sample.note = "n";
    sample.tags = {"x"};
    sample.weight = 1e16;
    sample.locality = Locality::cloud;
    sample.data = json::Value(json::Object {{"k", json::Value(1)}});
    EXPECT_EQ(to_json(sample),
        "{\"text\":\"t\\u0001/\xc3\xa9\",\"list\":[\"b\",\"a\"],\"label\":null,\"note\":\"n\","
        "\"tags\":[\"x\"],\"locality\":\"cloud\",\"ratio\":0.7,\"weight\":1e+16,"
        "\"counts\":{\"a\":2,\"z\":1},\"data\":{\"k\":1}}");

    // NaN == 0 is false, so the skip rule keeps the member; JSON has no NaN, so null stands in for
    // it.
    sample.weight = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(to_json(sample).find("\"weight\":null"), std::string::npos);
}

TEST(RecordWrite, ValueInKeyOrder)
{
    Sample sample;
    sample.text = "t";
    // The compact writer prints this float in its own precision as 0.7. In the JSON value it is
    // widened to a double, 0.699999988079071; narrowing on reading gives the same float back, so
    // the round trip holds.
    sample.ratio = 0.7f;
    auto value = to_value(sample);
    EXPECT_EQ(json::to_string(value),
        R"({"counts":{},"data":null,"label":null,"list":[],"locality":"local",)"
        R"("ratio":0.699999988079071,"text":"t"})");
    // Read back from the value, the record is the same.
    auto back = from_value<Sample>(value);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(to_json(*back), to_json(sample));
}

TEST(RecordWrite, Pretty)
{
    // An empty list stays on its member's line as []; otherwise each element gets a line of its
    // own, two spaces deeper.
    EXPECT_EQ(to_pretty_json(Pair {"x", {}}), "{\n  \"a\": \"x\",\n  \"b\": []\n}");
    EXPECT_EQ(to_pretty_json(Pair {"x", {"1", "2"}}),
        "{\n  \"a\": \"x\",\n  \"b\": [\n    \"1\",\n    \"2\"\n  ]\n}");
    EXPECT_EQ(
        to_pretty_json(std::vector<Pair> {{"x", {}}}), "[\n  {\n    \"a\": \"x\",\n    \"b\": []\n  }\n]");
    EXPECT_EQ(to_pretty_json(std::vector<Pair> {}), "[]");
}

TEST(RecordWrite, DateTimesAndPaths)
{
    using namespace std::chrono;
    // sys_time counts in UTC, hence the Z; the 250 milliseconds appear as three digits.
    Stamped stamped {sys_days(year(2024) / 1 / 2) + hours(3) + milliseconds(250)};
    EXPECT_EQ(to_json(stamped), R"({"at":"2024-01-02T03:00:00.250Z"})");
    EXPECT_EQ(json::to_string(to_value(stamped)), R"({"at":"2024-01-02T03:00:00.250Z"})");

    auto good = to_json(Located {"/tmp/\xc3\xa9"});
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "{\"path\":\"/tmp/\xc3\xa9\"}");
    // The byte 0xff occurs nowhere in UTF-8, so both writers return an error rather than a changed
    // path.
    auto bad = to_json(Located {"/tmp/\xff"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(to_value(Located {"/tmp/\xff"}));
    EXPECT_EQ(from_json<Located>(R"({"path":"/a/b"})")->path, "/a/b");
}

// The field writers of the pretty record files.
TEST(RecordWrite, PrettyFieldFamily)
{
    std::string out;
    out.reserve(128);
    json::PrettyWriter writer(out);
    writer.begin_object();
    pretty_field_str(writer, "name", "job \"one\"\t\n\x02");
    pretty_field_opt_str(writer, "finished", std::nullopt);
    pretty_field_str_list(writer, "all", {});
    // Given b first, the writer still puts a first.
    pretty_field_map(writer, "devices", {{"b", {"m1"}}, {"a", {}}});
    pretty_field_bool(writer, "removed", false);
    // The largest 32-bit unsigned value; passing through a signed 32-bit type would turn it into
    // -1.
    pretty_field_u32(writer, "generation", 4294967295u);
    pretty_field_i64(writer, "changed", -42);
    pretty_field_opt_u32(writer, "ctx", 8192u);
    // Infinity has no JSON form and becomes null, the same text as the absent string above.
    pretty_field_opt_f64(writer, "pct", std::numeric_limits<double>::infinity());
    // A whole number keeps its .0, which lets a reader still tell it from an integer.
    pretty_field_opt_f64(writer, "lr", 3.0);
    // Written in float precision; widened to double first, it would show as 0.8999999761581421.
    pretty_field_opt_f32(writer, "top_p", 0.9f);
    pretty_field_opt_value(
        writer, "result", json::Value(json::Object {{"z", json::Value(1)}, {"a", json::Value()}}));
    pretty_field(writer, "locality", Locality::cloud);
    writer.end_object();
    EXPECT_EQ(out,
        "{\n"
        "  \"name\": \"job \\\"one\\\"\\t\\n\\u0002\",\n"
        "  \"finished\": null,\n"
        "  \"all\": [],\n"
        "  \"devices\": {\n"
        "    \"a\": [],\n"
        "    \"b\": [\n"
        "      \"m1\"\n"
        "    ]\n"
        "  },\n"
        "  \"removed\": false,\n"
        "  \"generation\": 4294967295,\n"
        "  \"changed\": -42,\n"
        "  \"ctx\": 8192,\n"
        "  \"pct\": null,\n"
        "  \"lr\": 3.0,\n"
        "  \"top_p\": 0.9,\n"
        "  \"result\": {\n"
        "    \"a\": null,\n"
        "    \"z\": 1\n"
        "  },\n"
        "  \"locality\": \"cloud\"\n"
        "}");

    // The Defaults file: an empty list and an empty map, four lines.
    std::string defaults;
    json::PrettyWriter defaults_writer(defaults);
    defaults_writer.begin_object();
    pretty_field_str_list(defaults_writer, "all", {});
    pretty_field_map(defaults_writer, "devices", {});
    defaults_writer.end_object();
    EXPECT_EQ(defaults, "{\n  \"all\": [],\n  \"devices\": {}\n}");
}

} // namespace
} // namespace qlm::codec
