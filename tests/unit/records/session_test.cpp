/*
 * Pins the JSON forms of stored session rows, session digests and typed store sessions. Rows and
 * digests are read from literal text and written back, with refusals matched by message. The store
 * session is only written, once as compact text in record order and once as a value sorted by key,
 * with times built from chrono arithmetic so that the expected text can be worked out by hand.
 */
#include "core/records/session.hpp"

#include "core/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qlm::records {
namespace {

using ::testing::HasSubstr;

// The eight required members without braces and without project, so a case can put further members
// before or after them and close the object itself.
constexpr std::string_view EIGHT = R"("id":"s1","agent":"a","title":"T","provider":"p","model":"m",)"
                                   R"("created_at":"c","updated_at":"u","origin_node":"n")";

// Project is the one member that may be absent, and absent reads the same as null. Keys the row
// does not know, such as home with its nested object, are skipped. In the array form project is
// third and must be present, if only as null.
TEST(SessionRowTest, ReadsObjectAndArrayForms)
{
    struct Case {
        char const* name;
        std::string input;
        std::optional<std::string> project;
    };
    Case const cases[] = {
        {"no project", "{" + std::string(EIGHT) + "}", std::nullopt},
        {"project null", "{" + std::string(EIGHT) + R"(,"project":null})", std::nullopt},
        {"project given", R"({"project":"web",)" + std::string(EIGHT) + "}", "web"},
        {"members of the API skipped", "{" + std::string(EIGHT) + R"(,"home":{"x":[1]},"shared":true})",
            std::nullopt},
        {"array with null project", R"(["s1","a",null,"T","p","m","c","u","n"])", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both entry points run over the same inputs and must give equal rows.
        for (bool bytes : {false, true}) {
            auto row = bytes ? session_row_from_json_bytes(c.input) : session_row_from_json(c.input);
            ASSERT_TRUE(row) << row.error().full_text();
            // The extra parentheses are needed: the preprocessor does not treat braces as
            // grouping, so the commas of the initialiser would otherwise split into further macro
            // arguments.
            EXPECT_EQ(*row, (SessionRow {"s1", "a", c.project, "T", "p", "m", "c", "u", "n"}));
        }
    }
}

// A duplicate is reported when the second key is met, which is why two ids win over the many
// absent members. Repeating a key is refused even with an equal value, as with title. Of two
// absent members the earlier in record order is named, so title and not model.
TEST(SessionRowTest, RefusesWhatDoesNotFit)
{
    struct Case {
        char const* name;
        std::string input;
        std::string error;
    };
    Case const cases[] = {
        {"no origin_node",
            R"({"id":"s1","agent":"a","title":"T","provider":"p","model":"m","created_at":"c","updated_at":"u"})",
            "missing field `origin_node`"},
        {"neither title nor model",
            R"({"id":"s1","agent":"a","provider":"p","created_at":"c","updated_at":"u","origin_node":"n"})",
            "missing field `title`"},
        {"created_at a number",
            R"({"id":"s1","agent":"a","title":"T","provider":"p","model":"m","created_at":1,)"
            R"("updated_at":"u","origin_node":"n"})",
            "invalid type: integer `1`, expected a string"},
        {"two ids", R"({"id":"s1","id":"s2"})", "duplicate field `id`"},
        {"title twice", "{" + std::string(EIGHT) + R"(,"title":"T"})", "duplicate field `title`"},
        {"eight values", R"(["s1","a",null,"T","p","m","c","u"])",
            "invalid length 8, expected struct SessionRow with 9 elements"},
        {"ten values", R"(["s1","a",null,"T","p","m","c","u","n","x"])", "trailing characters"},
        {"a boolean", "true", "invalid type: boolean `true`, expected struct SessionRow"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = session_row_from_json(c.input);
        ASSERT_FALSE(row);
        EXPECT_THAT(row.error().message(), HasSubstr(c.error));
    }
}

// An empty project is written as null and not left out, so a written row keeps nine members. A
// given project must survive writing and reading.
TEST(SessionRowTest, WritesProjectAsNull)
{
    std::string out;
    session_row_to_json(out, {"s1", "a", std::nullopt, "T", "p", "m", "c", "u", "n"});
    EXPECT_EQ(out,
        R"({"id":"s1","agent":"a","project":null,"title":"T","provider":"p","model":"m",)"
        R"("created_at":"c","updated_at":"u","origin_node":"n"})");
    out.clear();
    session_row_to_json(out, {"s1", "a", "web", "T", "p", "m", "c", "u", "n"});
    EXPECT_EQ(*session_row_from_json(out), (SessionRow {"s1", "a", "web", "T", "p", "m", "c", "u", "n"}));
}

// The count is a signed 64-bit number and is not limited to zero and above: -1 is read as it
// stands. The array case uses 9223372036854775807, the largest such number, which would lose
// digits if it passed through a double.
TEST(SessionDigestTest, ReadsAndWrites)
{
    struct Case {
        char const* name;
        char const* input;
        std::int64_t count;
    };
    Case const cases[] = {
        {"no messages", R"({"id":"s1","updated_at":"u","msg_count":0,"last_msg":""})", 0},
        {"negative count", R"({"id":"s1","updated_at":"u","msg_count":-1,"last_msg":""})", -1},
        {"array form", R"(["s1","u",9223372036854775807,""])", 9223372036854775807},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = session_digest_from_json_bytes(c.input);
        ASSERT_TRUE(digest) << digest.error().full_text();
        EXPECT_EQ(digest->msg_count, c.count);
        // The text written from the digest goes through the text reader, while the input came
        // through the byte reader, so the round trip covers both.
        std::string out;
        session_digest_to_json(out, *digest);
        EXPECT_EQ(*session_digest_from_json(out), *digest);
    }
    std::string out;
    session_digest_to_json(out, {"s1", "u", -3, "t"});
    EXPECT_EQ(out, R"({"id":"s1","updated_at":"u","msg_count":-3,"last_msg":"t"})");
}

// A fraction and an overflow fail in different ways: 2.5 is an invalid type, while
// 9223372036854775808, one above the largest signed 64-bit number, is an invalid value of the
// right type.
TEST(SessionDigestTest, RefusesWhatDoesNotFit)
{
    struct Case {
        char const* name;
        char const* input;
        char const* error;
    };
    Case const cases[] = {
        {"no last_msg", R"({"id":"s1","updated_at":"u","msg_count":0})", "missing field `last_msg`"},
        {"fraction", R"({"id":"s1","updated_at":"u","msg_count":2.5,"last_msg":""})",
            "invalid type: floating point `2.5`, expected i64"},
        {"too large", R"({"id":"s1","updated_at":"u","msg_count":9223372036854775808,"last_msg":""})",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {"short array", R"(["s1","u",0])", "invalid length 3, expected struct SessionDigest with 4 elements"},
        {"a text", R"("s1")", "invalid type: string \"s1\", expected struct SessionDigest"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = session_digest_from_json_bytes(c.input);
        ASSERT_FALSE(digest);
        EXPECT_THAT(digest.error().message(), HasSubstr(c.error));
    }
}

// The second time is one hour after the given one, so the two written times differ and a mix-up
// between them would show.
StoreSession sample_session(time::TimePoint created)
{
    return StoreSession {
        .id = "s1",
        .agent = "ada",
        .project = std::nullopt,
        .title = "Plans",
        .model = {"anthropic", "claude"},
        .created_at = created,
        .updated_at = created + std::chrono::hours(1),
    };
}

// Starting at 03:00, the sample gives 04:00 for updated_at. The sorting of the value reaches into
// the nested model, where model comes before provider; the compact text has provider first there
// too.
TEST(StoreSessionTest, ValueInKeyOrderAndCompactTextInRecordOrder)
{
    using namespace std::chrono;
    time::TimePoint second = time::TimePoint(sys_days(year(2025) / 1 / 2)) + hours(3);
    StoreSession session = sample_session(second);
    EXPECT_EQ(json::to_string(session_to_value(session)),
        R"({"agent":"ada","created_at":"2025-01-02T03:00:00Z","id":"s1","model":{"model":"claude",)"
        R"("provider":"anthropic"},"project":null,"title":"Plans","updated_at":"2025-01-02T04:00:00Z"})");
    std::string out;
    session_to_json(out, session);
    EXPECT_EQ(out,
        R"({"id":"s1","agent":"ada","project":null,"title":"Plans","model":{"provider":"anthropic",)"
        R"("model":"claude"},"created_at":"2025-01-02T03:00:00Z","updated_at":"2025-01-02T04:00:00Z"})");
}

// The fraction is written in groups of three digits, as few as hold the time exactly: none for a
// whole second, .250 for 250 ms, .000001 for one microsecond and .000000007 for seven nanoseconds.
// Trailing zeros within a group stay, so .250 does not shrink to .25.
TEST(StoreSessionTest, FractionOfTheTimes)
{
    using namespace std::chrono;
    time::TimePoint second = time::TimePoint(sys_days(year(2025) / 1 / 2));
    struct Case {
        time::TimePoint time;
        char const* text;
    };
    Case const cases[] = {
        {second, "2025-01-02T00:00:00Z"},
        {second + milliseconds(250), "2025-01-02T00:00:00.250Z"},
        {second + microseconds(1), "2025-01-02T00:00:00.000001Z"},
        {second + nanoseconds(7), "2025-01-02T00:00:00.000000007Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        json::Value value = session_to_value(sample_session(c.time));
        // Only created_at is compared. The other time is a whole hour later and has the same
        // fraction.
        EXPECT_EQ(value["created_at"].string(), c.text);
    }
}

} // namespace
} // namespace qlm::records
