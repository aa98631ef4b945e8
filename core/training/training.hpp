#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/training_records.hpp"
#include "core/json/json_value.hpp"
#include "core/local/catalog.hpp"
#include "core/local/local_state.hpp"
#include "core/records/machine.hpp"
#include "core/scripts/scripts.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::engine {
class Engine;
}

// Teaching local models: lesson books (training/datasets/NAME.jsonl in the account folder), the
// jobs that turn a book and a start model into a new model (training/jobs/NAME/job.json), the
// advice shown before a job starts, the start and the follower of a running job.
namespace qlm::training {

inline constexpr char LOG_TARGET[] = "zk_core::training";

inline constexpr char NEEDS_A_NAME[] = "the lesson book needs a name";
inline constexpr char NO_USABLE_CHATS[]
    = "No usable chats yet: a lesson needs at least one question answered by the agent.";
inline constexpr char NOTHING_TO_COMBINE[] = "nothing to combine";
inline constexpr char NOT_READ_BACK[] = "could not read the lesson book back";
inline constexpr char NO_USABLE_LESSONS[]
    = "No usable lessons found. Accepted: JSONL (messages, or prompt and completion, or instruction "
      "and output), CSV with prompt and response columns, or a folder of .txt/.md files.";

// --- lesson books ---

// Every book with its summary, sorted by name in byte order; an unreadable folder gives none.
std::vector<LessonBookSummary> list_lesson_books(config::DataPaths const& paths);
// Nothing when the file cannot be read as UTF-8 text.
std::optional<LessonBookSummary> summarize_lesson_book(std::filesystem::path const& path);
// The lines joined by LF with a last LF, written whole through the atomic writer, so that a
// reader never meets half a book. `name` is already a slug.
Result<LessonBookSummary> save_lesson_book(
    config::DataPaths const& paths, std::string_view name, std::vector<std::string> const& lines);
Result<> delete_lesson_book(config::DataPaths const& paths, std::string_view name);
Result<LessonBookSummary> combine_lesson_books(
    config::DataPaths const& paths, std::string_view name, std::vector<std::string> const& parts);
// One lesson per chat that ends with an answer: the chats given, else every chat of the agent.
Result<LessonBookSummary> lesson_book_from_chats(engine::Engine const& engine, std::string_view name,
    std::string_view agent, std::vector<std::string> const& chat_ids, bool include_system);
// [{"agent", "name", "chats"}] per agent, in the agents' order.
json::Value list_agents_with_chats(engine::Engine const& engine);
// A lesson book from a file or folder of JSONL, JSON, CSV, text or Markdown material.
Result<LessonBookSummary> import_lesson_book(
    config::DataPaths const& paths, std::string_view name, std::string_view source);

// The lesson line of a conversation: {"messages":[...]} compact, members in key order.
std::string lesson_line(json::Array messages);

// --- jobs ---

std::filesystem::path job_dir(config::DataPaths const& paths, std::string_view name);
std::optional<Job> read_job(config::DataPaths const& paths, std::string_view name);
// job.json through the atomic writer, so that a crash never leaves a job without its record.
Result<> write_job(config::DataPaths const& paths, Job const& job);
// Newest first.
std::vector<Job> list_jobs(config::DataPaths const& paths);
Result<> delete_job_folder(config::DataPaths const& paths, std::string_view name);

// A plain file name: not empty, not "." or "..", no "/" or "\".
bool is_plain_file_name(std::string_view name);

// --- advice ---

float model_size_billions(local::LocalState const& local, std::string_view file);
// The plan for a model of `billions` on this machine; `name` is its display name.
json::Value plan_for(records::MachineInfo const& machine, std::string_view name, double billions,
    std::uint64_t lessons, std::optional<double> epochs);
json::Value check_plan(local::LocalState const& local, std::string_view file, std::uint64_t lessons,
    std::optional<double> epochs);
json::Value trainable_models(
    std::vector<local::CatalogEntry> const& catalog, double limit, records::MachineInfo const& machine);
json::Value overview(engine::Engine const& engine);
// The engine has its Python and the training part; the runtime has its quantizer.
bool engine_ready(config::DataPaths const& paths);
bool runtime_ready(config::DataPaths const& paths);

// --- start, follower and stop ---

inline constexpr char RUNNER_PREFIX[] = "train-";
inline constexpr char STOPPED_BY_YOU[] = "Stopped by you.";

// How often the follower looks at the job; tests make it short.
struct FollowOptions {
    std::chrono::milliseconds interval {std::chrono::seconds(2)};
};

// The script's arguments for a request, after the script's own path.
std::vector<std::string> script_arguments(
    config::DataPaths const& paths, TrainRequest const& request, std::string_view start_source);
// A number as the script reads it: shortest round-trip form, no exponent, no trailing ".0".
std::string number_argument(double value);

// The record a job starts with: the request, when it started and the start model's source.
Job first_job_record(std::string name, TrainRequest request, std::string started, std::string start_used);

// Checks the request, installs what the job needs, launches the training script as the runner
// "train-{name}" and hands it to a follower. Answers the job's first record.
Result<Job> start_job(
    std::shared_ptr<engine::Engine> engine, TrainRequest request, FollowOptions options = {});

struct FollowInputs {
    std::string runner_id;
    std::string job_name;
    std::string start_file;
    std::string dataset;
    std::string name;
    bool adapter_only = false;
};
// Keeps job.json current until the process ends, then records the end, the new model's meta
// record and reload, and takes the runner out of config.toml. Blocks; the start runs it on a
// thread of its own.
void watch_job(std::shared_ptr<engine::Engine> engine, FollowInputs inputs, FollowOptions options = {});

// The record a follower's pass makes of the job's record and the lines of the current run.
struct PassResult {
    Job job;
    std::optional<json::Value> result;
};
PassResult apply_lines(Job job, std::vector<std::string> const& lines);
// The process's own lines of the runner's last run: after its last "[started" line, without the
// runner's own lines.
std::vector<std::string> run_lines(std::vector<std::string> const& log);

// Stops the job's runner; a job that has not ended keeps "Stopped by you." as its message and
// error, also after its follower has seen the process end.
Result<> stop_job(engine::Engine& engine, std::string_view name);

} // namespace qlm::training
