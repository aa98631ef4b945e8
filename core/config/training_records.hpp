/*
 * Holds training jobs and lesson books as plain structs, each paired with a field table from which
 * the JSON functions at the end read and write. A request is nested in its job and previews in
 * their book's summary, so the inner type and its table come before the outer one.
 */
#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON forms of training jobs (job.json), their requests and the lesson books the training
// screen lists.
namespace qlm::training {

struct TrainRequest {
    std::string name;
    std::string start_file;
    std::string dataset;
    // Absent is kept apart from zero: a request that gives no rate is not one that asks for a rate
    // of 0.
    std::optional<double> epochs;
    std::optional<double> lr;
    std::optional<std::uint32_t> rank;
    std::optional<std::string> quant;
    bool keep_adapter = false;
    bool adapter_only = false;

    friend bool operator==(TrainRequest const&, TrainRequest const&) = default;
};
// Name, start file and dataset must be given. An absent flag reads as false, and the other members
// stay without a value.
QLM_RECORD(TrainRequest, field(&Self::name, "name", required),
    field(&Self::start_file, "start_file", required), field(&Self::dataset, "dataset", required),
    field(&Self::epochs, "epochs", defaulted), field(&Self::lr, "lr", defaulted),
    field(&Self::rank, "rank", defaulted), field(&Self::quant, "quant", defaulted),
    field(&Self::keep_adapter, "keep_adapter", defaulted),
    field(&Self::adapter_only, "adapter_only", defaulted));

struct Job {
    std::string name;
    // In the array form its element must be there, as null at least.
    std::optional<TrainRequest> request;
    std::string started;
    std::optional<std::string> finished;
    std::string stage;
    std::optional<double> pct;
    std::string msg;
    // Held as a JSON value of whatever shape it came in, so nothing about its members is checked
    // here.
    std::optional<json::Value> result;
    std::optional<std::string> error;
    std::string start_used;

    friend bool operator==(Job const&, Job const&) = default;
};
// A job needs its name and its start: one without `stage` or `msg` reads with empty text there,
// and one without `pct` has no figure rather than 0.
QLM_RECORD(Job, field(&Self::name, "name", required), field(&Self::request, "request", optional),
    field(&Self::started, "started", required), field(&Self::finished, "finished", defaulted),
    field(&Self::stage, "stage", defaulted), field(&Self::pct, "pct", defaulted),
    field(&Self::msg, "msg", defaulted), field(&Self::result, "result", defaulted),
    field(&Self::error, "error", defaulted), field(&Self::start_used, "start_used", defaulted));

struct LessonPreview {
    std::string user;
    std::string assistant;
};
QLM_RECORD(
    LessonPreview, field(&Self::user, "user", required), field(&Self::assistant, "assistant", required));

// Written only.
struct LessonBookSummary {
    std::string name;
    std::string path;
    std::uint64_t conversations = 0;
    std::uint64_t bytes = 0;
    // A plain list, so a book with nothing to show has an empty preview, not an absent one.
    std::vector<LessonPreview> preview;
};
QLM_RECORD(LessonBookSummary, field(&Self::name, "name", required), field(&Self::path, "path", required),
    field(&Self::conversations, "conversations", required), field(&Self::bytes, "bytes", required),
    field(&Self::preview, "preview", required));

// Reading can fail, on a missing required member for one, so both give a Result; the writing
// functions below do not.
Result<TrainRequest> train_request_from_json(std::string_view text);
Result<Job> job_from_json(std::string_view text);
// The request as a nested object at the writer's current level (the `request` member of job.json).
void train_request_to_pretty_json(TrainRequest const& request, json::PrettyWriter& writer);
// job.json: pretty, two spaces per level, absent values as null.
std::string job_to_pretty_json(Job const& job);
json::Value train_request_to_value(TrainRequest const& request);
json::Value job_to_value(Job const& job);
json::Value lesson_book_summary_to_value(LessonBookSummary const& summary);

} // namespace qlm::training
