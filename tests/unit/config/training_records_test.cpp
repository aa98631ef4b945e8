/*
 * Checks how training requests, jobs and lesson book summaries are read from JSON and written
 * again. Reading takes an object, or an array that gives the fields by position, and failures are
 * matched by how their message starts. Writing has two forms: job_to_pretty_json keeps the order
 * of the record's fields, while the value forms sort their keys by name. In both, an optional
 * field without a value is written as null, not left out.
 */
#include "core/config/training_records.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qlm::training {
namespace {

TEST(TrainingRecords, ARequestWithItsRequiredKeys)
{
    auto request
        = train_request_from_json(R"({"name": "m", "start_file": "s.gguf", "dataset": "d", "epochs": 3})");
    ASSERT_TRUE(request) << request.error().full_text();
    // The integer 3 is read as the floating-point 3.0. The keys not given become empty optionals
    // for lr, rank and quant, and false for the two switches.
    EXPECT_EQ(*request,
        (TrainRequest {"m", "s.gguf", "d", 3.0, std::nullopt, std::nullopt, std::nullopt, false, false}));
    // The three required fields are enough in an array as well; the six after them may be missing.
    EXPECT_TRUE(train_request_from_json(R"(["m", "s", "d"])"));

    struct Case {
        char const* text;
        char const* message_start;
    };
    // The number 4294967296 is 2^32, one more than the largest u32, so it fails by range where 1.5
    // fails by type. The array of two is short by only one required field, yet its message names
    // the full count of nine.
    Case const cases[] = {
        {R"({"name": "m", "start_file": "s"})", "missing field `dataset`"},
        {R"({"name": "m", "start_file": "s", "dataset": "d", "rank": -1})",
            "invalid value: integer `-1`, expected u32"},
        {R"({"name": "m", "start_file": "s", "dataset": "d", "rank": 1.5})",
            "invalid type: floating point `1.5`"},
        {R"({"name": "m", "start_file": "s", "dataset": "d", "rank": 4294967296})", "invalid value: integer"},
        {R"(["m", "s"])", "invalid length 2, expected struct TrainRequest with 9 elements"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto failed = train_request_from_json(c.text);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with(c.message_start)) << failed.error().message();
    }
}

TEST(TrainingRecords, JobFileIsPrettyWithNulls)
{
    // The unknown key "extra" does not make the reading fail, and the comparison of the whole text
    // below shows that it is not written back.
    auto job = job_from_json(R"({"name": "j", "started": "2025-01-01T00:00:00Z", "extra": 1})");
    ASSERT_TRUE(job) << job.error().full_text();
    EXPECT_FALSE(job->request);
    EXPECT_EQ(job->stage, "");
    EXPECT_TRUE(job_from_json(R"({"name": "j", "request": null, "started": "t"})"));
    EXPECT_TRUE(job_from_json(R"({"name": "j"})").error().message().starts_with("missing field `started`"));
    EXPECT_TRUE(job_from_json(R"(["j"])")
                    .error()
                    .message()
                    .starts_with("invalid length 1, expected struct Job with 10 elements"));

    job->request
        = TrainRequest {"m", "s", "d", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
    // JSON has no way to write NaN, so pct must come out as null.
    job->pct = std::nan("");
    EXPECT_EQ(job_to_pretty_json(*job),
        "{\n"
        "  \"name\": \"j\",\n"
        "  \"request\": {\n"
        "    \"name\": \"m\",\n"
        "    \"start_file\": \"s\",\n"
        "    \"dataset\": \"d\",\n"
        "    \"epochs\": null,\n"
        "    \"lr\": null,\n"
        "    \"rank\": null,\n"
        "    \"quant\": null,\n"
        "    \"keep_adapter\": false,\n"
        "    \"adapter_only\": false\n"
        "  },\n"
        "  \"started\": \"2025-01-01T00:00:00Z\",\n"
        "  \"finished\": null,\n"
        "  \"stage\": \"\",\n"
        "  \"pct\": null,\n"
        "  \"msg\": \"\",\n"
        "  \"result\": null,\n"
        "  \"error\": null,\n"
        "  \"start_used\": \"\"\n"
        "}");
    // Only the two ends are compared: "error" sorts first and "started" last, unlike in the pretty
    // form, which begins with "name".
    auto value = json::to_string(job_to_value(*job));
    EXPECT_TRUE(
        value.starts_with(R"({"error":null,"finished":null,"msg":"","name":"j","pct":null,"request":{)"))
        << value;
    EXPECT_TRUE(value.ends_with(R"("started":"2025-01-01T00:00:00Z"})")) << value;
}

TEST(TrainingRecords, ValueFormsAreInKeyOrder)
{
    // The preview is given as user, then assistant; sorting turns them round inside the nested
    // object as well.
    LessonBookSummary summary {"book", "/p/book.jsonl", 5, 120, {LessonPreview {"hi", ""}}};
    EXPECT_EQ(json::to_string(lesson_book_summary_to_value(summary)),
        R"({"bytes":120,"conversations":5,"name":"book","path":"/p/book.jsonl","preview":[{"assistant":"","user":"hi"}]})");
    // A whole number of epochs keeps its decimal point as 1.0, while rank stays the integer 8.
    TrainRequest request {"m", "s", "d", 1.0, std::nullopt, 8, "Q4_K_M", true, false};
    EXPECT_EQ(json::to_string(train_request_to_value(request)),
        R"({"adapter_only":false,"dataset":"d","epochs":1.0,"keep_adapter":true,"lr":null,"name":"m","quant":"Q4_K_M","rank":8,"start_file":"s"})");
}

} // namespace
} // namespace qlm::training
