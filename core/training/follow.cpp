#include "core/training/training.hpp"

#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/local/models.hpp"
#include "core/process/process.hpp"
#include "core/runners/runners.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace qlm::training {

namespace {

constexpr std::size_t ERROR_TAIL_LINES = 4;
constexpr char NO_FINISH[] = "The engine stopped without finishing.";

// The jobs the person stopped that their follower has not ended yet, by job folder: the stop and
// the follower's writes of job.json do not take turns, so the stop's wording lives here until the
// follower writes the end.
struct StopMarks {
    std::mutex mutex;
    std::set<std::string, std::less<>> folders;
};

StopMarks& stop_marks()
{
    static StopMarks marks;
    return marks;
}

void mark_stopped(std::string folder)
{
    auto& marks = stop_marks();
    std::lock_guard lock(marks.mutex);
    marks.folders.insert(std::move(folder));
}

bool take_stop_mark(std::string const& folder)
{
    auto& marks = stop_marks();
    std::lock_guard lock(marks.mutex);
    return marks.folders.erase(folder) > 0;
}

std::string now()
{
    return time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric);
}

std::string text_or_empty(json::Value const* value)
{
    auto text = value ? value->as_string() : std::nullopt;
    return text ? std::string(*text) : std::string {};
}

bool is_runner_line(std::string_view line)
{
    return line == "[stopped]" || line.starts_with("exited: ") || line.starts_with("lost: ");
}

std::string error_tail(std::vector<std::string> const& lines)
{
    if (lines.empty())
        return NO_FINISH;
    auto const first = lines.size() > ERROR_TAIL_LINES ? lines.end() - ERROR_TAIL_LINES : lines.begin();
    return fmt::format("{}", fmt::join(first, lines.end(), " | "));
}

void register_model(
    engine::Engine& engine, FollowInputs const& inputs, json::Value const& result, std::string const& ended)
{
    auto const& local = *engine.local;
    auto const start = local::model_info(local, inputs.start_file).origin;
    records::Origin origin {
        .source = "trained",
        .hf_repo = start.hf_repo,
        .hub_file = std::nullopt,
        .trained_from = inputs.start_file,
        .dataset = inputs.dataset,
        .hf_dir = std::nullopt,
        .created = ended,
        .generation = start.generation + 1,
        .mmproj_url = std::nullopt,
        .mmproj_none = false,
    };
    if (auto const* folder = result.find("hf_dir"); folder && folder->is_string())
        origin.hf_dir = std::string(*folder->as_string());
    // The model file is in place: without the record it is listed by its file name, and without the reload it
    // is listed at the next one.
    (void)local::save_model_meta(local, fmt::format("{}.gguf", inputs.job_name), origin, inputs.name);
    (void)engine::reload_config(engine);
}

void forget_runner(engine::Engine& engine, std::string_view id)
{
    auto config = engine.config.write();
    std::erase_if(config->runners, [&](config::RunnerConfig const& runner) { return runner.id == id; });
    // The runner is gone from the settings in memory; a file that cannot be saved lists it until the next
    // save.
    (void)config::save_app_config(*config, engine.paths);
}

} // namespace

std::vector<std::string> run_lines(std::vector<std::string> const& log)
{
    auto const started = std::find_if(
        log.rbegin(), log.rend(), [](std::string const& line) { return line.starts_with("[started "); });
    std::vector<std::string> out;
    for (auto it = started.base(); it != log.end(); ++it) {
        if (!is_runner_line(*it))
            out.push_back(*it);
    }
    return out;
}

PassResult apply_lines(Job job, std::vector<std::string> const& lines)
{
    std::optional<json::Value> result;
    for (auto const& line : lines) {
        auto value = json::parse(line);
        if (!value || !value->is_object())
            continue;
        if (auto const* found = value->find("result")) {
            result = *found;
            continue;
        }
        auto const* stage = value->find("stage");
        if (!stage)
            continue;
        job.stage = text_or_empty(stage);
        auto const* pct = value->find("pct");
        job.pct = pct ? pct->as_f64() : std::nullopt;
        job.msg = text_or_empty(value->find("msg"));
    }
    return {.job = std::move(job), .result = std::move(result)};
}

void watch_job(std::shared_ptr<engine::Engine> engine, FollowInputs inputs, FollowOptions options)
{
    auto const& paths = engine->paths;
    auto const folder = job_dir(paths, inputs.job_name).string();
    for (;;) {
        std::this_thread::sleep_for(options.interval);
        auto const status = runners::status(*engine->runners, inputs.runner_id);
        auto const lines = run_lines(status.log);
        auto pass = apply_lines(read_job(paths, inputs.job_name).value_or(Job {}), lines);
        auto& job = pass.job;
        if (status.running) {
            // The job is read back and the log applied again next pass; a failed write only shows the
            // progress late.
            (void)write_job(paths, job);
            continue;
        }
        job.finished = now();
        bool const exited_well
            = status.exit == "exited: " + runners::exit_status_text(ExitStatus {.code = 0});
        if (take_stop_mark(folder)) {
            job.stage = "failed";
            job.msg = STOPPED_BY_YOU;
            job.error = STOPPED_BY_YOU;
            job.result = std::nullopt;
        } else if (pass.result) {
            job.result = *pass.result;
            register_model(*engine, inputs, *pass.result, *job.finished);
        } else if (inputs.adapter_only && exited_well && job.stage == "done") {
            // An add-on only job makes no model file: its result is the adapter folder.
            job.result = json::Object {{"adapter", (job_dir(paths, inputs.job_name) / "adapter").string()}};
        } else if (job.stage == "failed") {
            job.error = job.msg;
        } else {
            job.stage = "failed";
            job.error = error_tail(lines);
        }
        // A job file that cannot be written shows its last stage; there is no one else to tell.
        (void)write_job(paths, job);
        forget_runner(*engine, inputs.runner_id);
        return;
    }
}

Result<> stop_job(engine::Engine& engine, std::string_view name)
{
    auto const slug = util::slugify(name);
    auto const runner = RUNNER_PREFIX + slug;
    if (auto job = read_job(engine.paths, slug); job && !job->finished) {
        // Only a running job has a follower here to take the mark.
        if (runners::status(*engine.runners, runner).running)
            mark_stopped(job_dir(engine.paths, slug).string());
        job->finished = now();
        job->stage = "failed";
        job->msg = STOPPED_BY_YOU;
        job->error = STOPPED_BY_YOU;
        QLM_TRY(write_job(engine.paths, *job));
    }
    runners::stop(*engine.runners, runner);
    return {};
}

} // namespace qlm::training
