/*
 * Starts a training job: it checks the request, installs the runner's tools and the converter,
 * prepares an empty job folder, writes the first job record, launches the Python script as a
 * runner and starts a detached thread to follow it. The order matters, because the cheap checks
 * come before the slow installs and the folder is emptied before the record is written into it.
 * Names become slugs for files, folders and the runner id, while the name as typed is kept for
 * display.
 */
#include "core/training/training.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/local/install.hpp"
#include "core/local/models.hpp"
#include "core/log/log.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/text_pieces.hpp"

#include <charconv>
#include <system_error>

namespace qlm::training {

namespace {

constexpr char NO_QUANTIZER[] = "the installed runner has no llama-quantize; reinstall the model runner";

// File names on some platforms may hold bytes that are not UTF-8, while these texts go into the
// runner's configuration and the job record.
std::string path_text(std::filesystem::path const& path)
{
    return text::to_valid_utf8(path.string());
}

// Both the check in start_job and the script's --data argument use this path, so the book that was
// checked is the one the script is given.
std::filesystem::path dataset_book_path(config::DataPaths const& paths, std::string_view dataset)
{
    return datasets_dir(paths) / fmt::format("{}.jsonl", util::slugify(dataset));
}

std::filesystem::path new_model_path(local::LocalState const& local, std::string_view job)
{
    return local::models_dir(local) / fmt::format("{}.gguf", job);
}

// The kept full-precision folder of a model trained here, else its hub repository, else the file.
std::string start_source(local::LocalState const& local, std::string_view start_file)
{
    auto const origin = local::model_info(local, start_file).origin;
    // The folder counts only while its config.json is there; if it has been removed, the choice
    // moves on to the repository. The script's --start can therefore be a folder, a repository
    // name or a model file.
    if (origin.hf_dir && local::path_exists(std::filesystem::path(*origin.hf_dir) / "config.json"))
        return *origin.hf_dir;
    if (origin.hf_repo && !origin.hf_repo->empty())
        return *origin.hf_repo;
    return path_text(local::models_dir(local) / start_file);
}

Result<> setup_runtime(local::LocalState& local, config::DataPaths const& paths)
{
    // Readiness means that the quantizer program exists, so a runner installed without it goes
    // through the install again.
    if (runtime_ready(paths))
        return {};
    // The lambda limits the lock to the install; it is released before the result is examined.
    Result<> installed = [&] {
        // Every install outside a start of llama-server takes the start lock first.
        std::lock_guard start(local.start_lock);
        return local::ensure_runtime(local);
    }();
    if (!installed)
        return failf(
            installed.error().kind(), "Setting up the model runner failed: {}", installed.error().message());
    // An install can succeed and still bring no quantizer, which the script needs for its
    // --quantize-bin.
    if (!runtime_ready(paths))
        return failf(ErrorKind::NotFound, "Setting up the model runner failed: {}", NO_QUANTIZER);
    return {};
}

Result<> setup_converter(config::DataPaths const& paths)
{
    // Nobody reads the converter's events.
    auto channel = make_channel<json::Value>(16);
    {
        // Moving the receiver into this inner block destroys it before the converter runs. A
        // receiver kept alive but unread would leave the 16 places of the channel to fill up.
        auto unread = std::move(channel.receiver);
    }
    return runtime::ensure_converter(paths.data_root, channel.sender);
}

} // namespace

std::string number_argument(double value)
{
    // Large enough for any finite double in fixed form: the largest has 309 digits, and the
    // smallest need fewer than 350 characters. That is why the error code of to_chars is not
    // looked at.
    char buffer[400];
    // The fixed format is asked for because the plain shortest form may pick an exponent: 0.0002
    // would become 2e-04. A value of 3.0 gives "3".
    auto const done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, done.ptr);
}

// The list begins with the script's own path, since the runner's command is the Python program.
// The job name is slugged here again and must give the same result as in start_job, or the output
// would land outside the prepared folder.
std::vector<std::string> script_arguments(
    config::DataPaths const& paths, TrainRequest const& request, std::string_view start)
{
    auto const job = util::slugify(request.name);
    auto const models = paths.data_root / "models";
    // clang-format off
    std::vector<std::string> args {
        path_text(scripts_dir(paths) / scripts::TRAIN_SCRIPT),
        "--start", std::string(start),
        "--data", path_text(dataset_book_path(paths, request.dataset)),
        "--out", path_text(job_dir(paths, job)),
        "--final", path_text(models / fmt::format("{}.gguf", job)),
        "--name", request.name,
        "--convert-script", path_text(runtime::converter_script_path(paths.data_root)),
        "--quantize-bin", path_text(runtime::quantize_program_path(paths.data_root)),
        "--hf-cache", path_text(paths.account_dir / "hf-cache"),
    };
    // clang-format on
    if (request.epochs) {
        // Options the request leaves unset are not passed at all, which leaves their values to the
        // script. An empty quant counts as unset.
        args.emplace_back("--epochs");
        args.push_back(number_argument(*request.epochs));
    }
    if (request.lr) {
        args.emplace_back("--lr");
        args.push_back(number_argument(*request.lr));
    }
    if (request.rank) {
        args.emplace_back("--rank");
        args.push_back(std::to_string(*request.rank));
    }
    if (request.quant && !request.quant->empty()) {
        args.emplace_back("--quant");
        args.push_back(*request.quant);
    }
    if (request.keep_adapter)
        args.emplace_back("--keep-adapter");
    if (request.adapter_only)
        args.emplace_back("--no-merge");
    return args;
}

// No finish time, result or error means that the job has not ended, and no percentage means that
// no progress is known yet.
Job first_job_record(std::string name, TrainRequest request, std::string started, std::string start_used)
{
    return Job {
        .name = std::move(name),
        .request = std::move(request),
        .started = std::move(started),
        .finished = std::nullopt,
        .stage = "starting",
        .pct = std::nullopt,
        .msg = "Starting the engine",
        .result = std::nullopt,
        .error = std::nullopt,
        .start_used = std::move(start_used),
    };
}

Result<Job> start_job(std::shared_ptr<engine::Engine> engine, TrainRequest request, FollowOptions options)
{
    // The references point into the engine, which the shared pointer held by this call keeps
    // alive.
    auto const& paths = engine->paths;
    auto& local = *engine->local;
    auto const job_name = util::slugify(request.name);
    if (job_name.empty())
        return fail("name the result", ErrorKind::InvalidInput);
    // The finished model takes this file name, so a name already in use is refused before any work
    // is done.
    if (local::path_exists(new_model_path(local, job_name)))
        return failf(ErrorKind::Exists, "there is already a model called {}; pick another name", job_name);
    // The name is tested before it is joined to the folder, so one such as "../x" is refused
    // without a look at the disk.
    if (!is_plain_file_name(request.start_file)
        || !local::path_exists(local::models_dir(local) / request.start_file))
        return fail("the starting model is not installed", ErrorKind::NotFound);
    if (!local::path_exists(dataset_book_path(paths, request.dataset)))
        return fail("that lesson book does not exist", ErrorKind::NotFound);
    if (!engine_ready(paths))
        return fail("engine-missing", ErrorKind::NotFound);
    auto const runner_id = RUNNER_PREFIX + job_name;
    // A second start would empty the folder under the running process and take its runner id.
    if (runners::status(*engine->runners, runner_id).running)
        return failf(ErrorKind::Exists,
            "a job called {} is still running; stop it first or pick another name", job_name);
    QLM_TRY(setup_runtime(local, paths));
    QLM_TRY(setup_converter(paths));
    // The node writes the script once it answers; a start in its first moments must not outrun it.
    write_scripts(paths);

    // Resolved once, so that the script's --start and the record's start_used agree.
    auto const start = start_source(local, request.start_file);
    auto const folder = job_dir(paths, job_name);
    {
        std::error_code ignored;
        // Clears what an earlier job of the same name left behind, so that its files are not taken
        // for this run's. A failed removal is not reported; creating the folder next is what has
        // to succeed.
        std::filesystem::remove_all(folder, ignored);
    }
    QLM_TRY(fs::create_folders(folder));

    // Python holds back output that does not go to a terminal; PYTHONUNBUFFERED makes it pass each
    // line on at once, so progress shows in the runner's log while the job runs.
    config::RunnerConfig runner {
        .id = runner_id,
        .name = fmt::format("Training: {}", request.name),
        .command = path_text(runtime::engine_python(paths.data_root)),
        .args = script_arguments(paths, request, start),
        .cwd = path_text(folder),
        .env = {{"PYTHONUNBUFFERED", "1"}},
        .autostart = false,
        .health_url = std::nullopt,
        .description
        = fmt::format("teaching {} with {}", local::display_name(local, request.start_file), request.dataset),
    };
    auto job = first_job_record(
        job_name, request, time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric), start);
    // The record is written before the process starts, so the job can already be read when its
    // first output arrives.
    QLM_TRY(write_job(paths, job));
    QLM_TRY(runners::start(*engine->runners, runner));

    FollowInputs inputs {
        .runner_id = runner_id,
        .job_name = job_name,
        .start_file = request.start_file,
        .dataset = request.dataset,
        .name = request.name,
        .adapter_only = request.adapter_only,
    };
    // The thread holds its own shared pointer and its own copy of the inputs, as it outlives this
    // call. The lambda is mutable because it moves both on to watch_job.
    auto spawned = spawn_detached("train-follow", [engine, inputs = std::move(inputs), options]() mutable {
        watch_job(std::move(engine), std::move(inputs), options);
    });
    // The training process is already running at this point, so a missing follower is only logged
    // and the job is still returned as started.
    if (!spawned)
        log::warn(LOG_TARGET, "could not follow the training job {}: {}", job_name, spawned.error());
    return job;
}

} // namespace qlm::training
