/*
 * Starts training jobs with a fake engine Python and checks what is refused, what the process is
 * given and how its output becomes the job record. A test describes the process in run.json, then
 * starts the job, and a follower turns the printed JSON lines into the record while the process
 * runs. At the end the follower settles the job as done or failed, records a new model if there is
 * one, and removes the job's runner entry from config.toml. As this happens alongside the test,
 * outcomes are read after ended() or inside eventually().
 */
#include "core/local/models.hpp"
#include "core/records/local_model.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scripts/scripts.hpp"
#include "tests/unit/training/fixture.hpp"

#include <csignal>

namespace qlm::training::test {
namespace {

// The follower looks at a job every 10 ms, so the tests that wait for a stage or an end see it
// soon after it happens.
constexpr FollowOptions FAST {.interval = std::chrono::milliseconds(10)};

// A data root with the fake engine's Python, a llama.cpp part with its converter and quantizer, a
// start model and a lesson book.
class Start : public TrainingTest {
protected:
    std::string extra_config() const override
    {
        // An entry for every job the tests start: its removal is the follower's last step.
        std::string runners = "[[runners]]\nid = \"keep-me\"\ncommand = \"sleep\"\n";
        // These are job names in their reduced form, such as anna-s-tutor for "Anna's Tutor". A
        // test that starts a job under another name needs it added here, because ended() takes the
        // removal of the entry as its signal.
        for (auto const* job :
            {"my-tutor", "anna-s-tutor", "one", "two", "three", "job-1", "job-2", "job-3", "again", "plain"})
            runners += fmt::format("[[runners]]\nid = \"train-{}\"\ncommand = \"python\"\n", job);
        return runners;
    }

    void SetUp() override
    {
        // The base fixture goes first, since the steps below write under the paths it provides.
        TrainingTest::SetUp();
        install_engine("base\ntraining\n");
        install_llama(true);
        std::filesystem::create_directories(models());
        put(models() / "base.gguf", "GGUF start");
        put(book("lessons"), user_answer("q", "a") + "\n");
    }

    void TearDown() override
    {
        // A held process waits for a release that does not come if an assertion ended the test
        // early. Runners are therefore stopped before the base fixture tears down what they use.
        runners::stop_all(*engine->runners);
        TrainingTest::TearDown();
    }

    std::filesystem::path models() const { return paths.data_root / "models"; }
    // The folder of the engine's Python is also the meeting place with the fake: run.json and
    // release are put here, and args.json is read from here.
    std::filesystem::path bin() const { return runtime::engine_python(paths.data_root).parent_path(); }

    // Can be called again within a test: the copy overwrites, which brings back a removed Python,
    // and PARTS is replaced as a whole. The parts are one name per line, and a job needs
    // "training" among them.
    void install_engine(std::string const& parts)
    {
        std::filesystem::create_directories(bin());
        std::filesystem::copy_file(QLM_FAKE_ENGINE_PYTHON, runtime::engine_python(paths.data_root),
            std::filesystem::copy_options::overwrite_existing);
        put(paths.data_root / "runtime" / "engine" / "PARTS", parts);
    }

    void install_llama(bool quantizer)
    {
        // Most of these files are empty because the tests need them to be present, not to run.
        // VERSION names the built-in build, and quantizer set to false leaves out the one program
        // that a refusal case later removes by hand.
        auto const llama = runtime::llama_dir(paths.data_root);
        put(runtime::llama_server_path(paths.data_root), "");
        put(llama / "VERSION", std::string(runtime::BUILTIN_BUILD) + " vulkan\n");
        if (quantizer)
            put(runtime::quantize_program_path(paths.data_root), "");
        put(llama / "convert_hf_to_gguf.py", "");
        std::filesystem::create_directories(llama / "conversion");
        std::filesystem::create_directories(llama / "gguf-py");
    }

    // The start model's origin as far as these tests read it.
    void origin(std::string source, std::optional<std::string> hf_repo = std::nullopt,
        std::optional<std::string> hf_dir = std::nullopt, std::uint32_t generation = 0)
    {
        // Values not passed stay unset in the record. The generation given here is that of the
        // start model; a model trained from it is recorded one higher, so 2 becomes 3.
        records::ModelMeta meta;
        meta.origin.source = std::move(source);
        meta.origin.hf_repo = std::move(hf_repo);
        meta.origin.hf_dir = std::move(hf_dir);
        meta.origin.generation = generation;
        put(local::meta_path(*engine->local, "base.gguf"), records::model_meta_to_pretty_json(meta));
    }

    // Sets what the next started process does, so it has to be called before started(). The lines
    // are its output and exit is its status; with hold it stays alive after printing until
    // release() is called, which gives the test time to look at a running job.
    void run(json::Value const& lines, int exit, bool hold = false, bool final_file = false)
    {
        put(bin() / "run.json",
            json::to_string(
                json::Object {{"exit", exit}, {"final", final_file}, {"hold", hold}, {"lines", lines}}));
    }

    void release() { put(bin() / "release", ""); }

    TrainRequest request(std::string name = "My Tutor") const
    {
        // The book is asked for as "Lessons" although SetUp stores it under "lessons". The script
        // receives the path of the stored file, while the trained model's record keeps the
        // spelling of the request.
        return train_request(std::move(name), "base.gguf", "Lessons");
    }

    Job started(TrainRequest const& req)
    {
        // A refused start is noted as a test failure and gives an empty Job, so the caller's
        // checks go on without reading a value that is not there.
        auto job = start_job(engine, req, FAST);
        EXPECT_TRUE(job) << job.error().full_text();
        return job ? *job : Job {};
    }

    // Expects the reduced name, not the one in the request. A finished record alone is not enough
    // to go on with: the process must also have stopped and its entry must have left config.toml,
    // after which the follower changes nothing more. If the wait runs out, the last record read is
    // returned along with the failure.
    Job ended(std::string const& name = "my-tutor")
    {
        std::optional<Job> job;
        EXPECT_TRUE(eventually([&] {
            job = read_job(paths, name);
            return job && job->finished && !runners::status(*engine->runners, "train-" + name).running
                && !config_has_runner("train-" + name);
        }));
        return job.value_or(Job {});
    }

    bool config_has_runner(std::string const& id) const
    {
        // A plain text search in the file itself, not in the engine's loaded settings. The closing
        // quote belongs to the pattern, so train-job-1 would not be found in train-job-10.
        return get(paths.account_dir / "config.toml").find("id = \"" + id + "\"") != std::string::npos;
    }

    json::Value recorded_args() const { return QLM_MUST(json::parse(get(bin() / "args.json"))); }
};

std::string progress(char const* stage, json::Value pct, char const* msg)
{
    // The members are in alphabetical order, the same order in which expected error texts quote
    // these lines. pct is a JSON value rather than a number so that a test can pass null.
    return json::to_string(json::Object {{"msg", msg}, {"pct", std::move(pct)}, {"stage", stage}});
}

TEST_F(Start, RefusalsInTheirOrder)
{
    // These files exist so that the refusals below come from the names and not from an absent
    // file. On Linux a backslash is an ordinary character, so the third is one file inside
    // models() whose name begins with two dots.
    put(models() / "taken.gguf", "GGUF");
    put(models() / "sub" / "base.gguf", "GGUF");
    put(models() / "..\\base.gguf", "GGUF");
    // The cases run in order on one data root, and what before changes stays changed. The case
    // with the missing book removes the engine's Python, and "no engine" relies on that. Each case
    // is wrong in a later check than the one before it, which pins the order: name, existing
    // model, start model, book, engine, training part, quantizer.
    struct Case {
        char const* name;
        TrainRequest request;
        std::function<void()> before;
        std::string error;
    } const cases[] = {
        {"no name", train_request("???", "missing", "missing"), {}, "name the result"},
        {"taken", train_request("Taken", "missing", "missing"), {},
            "there is already a model called taken; pick another name"},
        {"escaping start", train_request("x", "..\\base.gguf", "lessons"), {},
            "the starting model is not installed"},
        {"nested start", train_request("x", "sub/base.gguf", "lessons"), {},
            "the starting model is not installed"},
        {"missing book before a missing engine", train_request("x", "base.gguf", "nope"),
            [&] { std::filesystem::remove(runtime::engine_python(paths.data_root)); },
            "that lesson book does not exist"},
        {"no engine", request("x"), {}, "engine-missing"},
        // Nothing is fetched before the engine is known to train: the converter is missing here.
        {"engine without training", request("x"),
            [&] {
                install_engine("base\nmedia\n");
                std::filesystem::remove_all(runtime::llama_dir(paths.data_root) / "conversion");
            },
            "engine-missing"},
        {"runner without quantizer", request("x"),
            [&] {
                // The training part is back, but the conversion folder removed by the previous
                // case is still gone. The quantizer is thus reported before anything is done about
                // the converter.
                install_engine("base\ntraining\n");
                std::filesystem::remove(runtime::quantize_program_path(paths.data_root));
            },
            "Setting up the model runner failed: the installed runner has no llama-quantize; reinstall the "
            "model "
            "runner"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            c.before();
        auto job = start_job(engine, c.request, FAST);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message(), c.error);
        // A refusal must come before the job folder is made and before a converter download
        // begins, so neither may leave a trace.
        EXPECT_FALSE(std::filesystem::exists(job_dir(paths, "x")));
        EXPECT_FALSE(std::filesystem::exists(paths.data_root / "runtime" / "convert.part"));
    }
}

TEST_F(Start, ArgumentsRunnerAndFirstRecord)
{
    // No output and status 0 are enough here: the job ends as failed, but the arguments have been
    // recorded by then.
    run(json::Array {}, 0);
    origin("catalog", "org/base");
    auto req = request("Anna's Tutor");
    req.epochs = 2.5;
    req.rank = 32;
    // An empty quant leaves out --quant, and the unset learning rate leaves out --lr; neither
    // switch is in the expected list below.
    req.quant = "";
    req.keep_adapter = true;
    auto const job = started(req);
    EXPECT_EQ(job.name, "anna-s-tutor");
    EXPECT_EQ(job.stage, "starting");
    EXPECT_EQ(job.msg, "Starting the engine");
    EXPECT_EQ(job.start_used, "org/base");
    EXPECT_TRUE(job.started.ends_with("+00:00"));
    ended("anna-s-tutor");
    // The folder is fresh: the start itself wrote the script it runs.
    EXPECT_EQ(get(paths.data_root / "scripts" / "qlm-train.py"), scripts::script_text(scripts::TRAIN_SCRIPT));

    auto const folder = job_dir(paths, "anna-s-tutor").string();
    // Order counts, as both lists are compared as JSON text. --start carries the repository from
    // the model's origin instead of the path of base.gguf, and --name carries the request's own
    // spelling while the paths use the reduced one.
    json::Array expected;
    for (std::string arg : {(paths.data_root / "scripts" / "qlm-train.py").string(), std::string("--start"),
             std::string("org/base"), std::string("--data"), book("lessons").string(), std::string("--out"),
             folder, std::string("--final"), (models() / "anna-s-tutor.gguf").string(), std::string("--name"),
             std::string("Anna's Tutor"), std::string("--convert-script"),
             runtime::converter_script_path(paths.data_root).string(), std::string("--quantize-bin"),
             runtime::quantize_program_path(paths.data_root).string(), std::string("--hf-cache"),
             (paths.account_dir / "hf-cache").string(), std::string("--epochs"), std::string("2.5"),
             std::string("--rank"), std::string("32"), std::string("--keep-adapter")})
        expected.push_back(arg);
    auto const recorded = recorded_args();
    EXPECT_EQ(json::to_string(recorded["args"]), json::to_string(expected));
    EXPECT_EQ(recorded["cwd"].as_string(), folder);
    EXPECT_EQ(recorded["unbuffered"].as_string(), "1");
    auto const status = runners::status(*engine->runners, "train-anna-s-tutor");
    // Checked with ASSERT because front() on an empty log would be undefined behaviour.
    ASSERT_FALSE(status.log.empty());
    EXPECT_TRUE(
        status.log.front().starts_with("[started " + runtime::engine_python(paths.data_root).string()));
}

TEST(StartArguments, NumbersAndSwitches)
{
    // Numbers are written as plain decimals without an exponent. Common formatting would turn
    // 0.00001 into 1e-05, and 1e20 does not fit a 64-bit integer, whose largest value is about
    // 9.2e18.
    for (auto [value, text] : std::initializer_list<std::pair<double, char const*>> {{3, "3"}, {2.5, "2.5"},
             {0.0002, "0.0002"}, {0.00001, "0.00001"}, {1e20, "100000000000000000000"}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(number_argument(value), text);
    }
    config::DataPaths paths {"/acct", "/root"};
    auto req = train_request("n", "s.gguf", "d");
    req.lr = 0.0002;
    req.quant = "Q8_0";
    req.adapter_only = true;
    auto const args = script_arguments(paths, req, "src");
    // The script and eight switches with a value each make 17 arguments, which are the same for
    // any request. The options follow from index 17: two for --lr, two for --quant and one for
    // --no-merge, 22 in total.
    EXPECT_EQ(args.size(), 22U);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 17, args.end()),
        (std::vector<std::string> {"--lr", "0.0002", "--quant", "Q8_0", "--no-merge"}));
}

TEST_F(Start, StartSourceFromWhatIsKnownOfTheModel)
{
    run(json::Array {}, 0);
    auto const kept = dir.path() / "kept-hf";
    put(kept / "config.json", "{}");
    // The origin offers both a local folder and a repository, and the folder is preferred while it
    // exists. For "two" the record is unchanged but the folder is gone, so the repository is used.
    // For "three" neither is known, which leaves the model file itself.
    origin("trained", "org/base", kept.string(), 1);
    EXPECT_EQ(started(request("one")).start_used, kept.string());
    ended("one");
    std::filesystem::remove_all(kept);
    EXPECT_EQ(started(request("two")).start_used, "org/base");
    ended("two");
    origin("import");
    EXPECT_EQ(started(request("three")).start_used, (models() / "base.gguf").string());
    ended("three");
}

TEST_F(Start, JobFollowsTheLinesWhileRunning)
{
    // The two middle lines are not progress objects, so they do not disturb the stage, yet they
    // count as output and turn up in the error below.
    run(json::Array {progress("load", 6, "Opening the starting model"), "not json", "[1]",
            progress("train", 40, "step 4 of 10 · loss 1.234")},
        0, true);
    started(request());
    std::optional<Job> job;
    ASSERT_TRUE(eventually([&] {
        job = read_job(paths, "my-tutor");
        return job && job->stage == "train";
    }));
    EXPECT_EQ(job->pct, 40.0);
    EXPECT_EQ(job->msg, "step 4 of 10 · loss 1.234");
    EXPECT_FALSE(job->finished);
    release();
    // Ending with status 0 but without a result line is a failure with the output's tail.
    auto const end = ended();
    EXPECT_EQ(end.stage, "failed");
    EXPECT_EQ(end.error,
        progress("load", 6, "Opening the starting model") + " | not json | [1] | "
            + progress("train", 40, "step 4 of 10 · loss 1.234"));
}

TEST_F(Start, ProgressLineMembersOfOtherTypes)
{
    // A line whose stage has the wrong type still counts as progress, and its unusable members
    // clear what was there: after 40 and "x" the job has no stage, no percentage and no message.
    auto const pass = apply_lines(Job {}, {progress("train", 40, "x"), R"({"stage":3,"pct":"7","msg":5})"});
    EXPECT_EQ(pass.job.stage, "");
    EXPECT_EQ(pass.job.pct, std::nullopt);
    EXPECT_EQ(pass.job.msg, "");
    // A line without a stage leaves the stage alone, so "load" survives the other two. A result of
    // null counts as present, which is different from no result line.
    auto const missing = apply_lines(Job {}, {R"({"stage":"load"})", R"({"result":null})", R"({"pct":5})"});
    EXPECT_EQ(missing.job.stage, "load");
    ASSERT_TRUE(missing.result);
    EXPECT_TRUE(missing.result->is_null());
    // Only the last run's own lines count.
    EXPECT_EQ(run_lines({"old", "[started a]", "new", "[stopped]", "exited: exit code: 0"}),
        std::vector<std::string> {"new"});
}

TEST_F(Start, SuccessRecordsTheNewModelAndReloads)
{
    origin("hub", "org/base", std::nullopt, 2);
    auto const hf = job_dir(paths, "my-tutor") / "hf";
    run(json::Array {progress("load", 6, "Opening the starting model"), progress("done", 100, "Finished"),
            json::to_string(
                json::Object {{"result", json::Object {{"final", "f"}, {"hf_dir", hf.string()}}}})},
        0, true, true);
    started(request());
    // A setting changed while the job ran is in force once it has ended.
    put(paths.account_dir / "config.toml",
        "default_model = \"local/x\"\n" + get(paths.account_dir / "config.toml"));
    release();
    auto const job = ended();
    EXPECT_EQ(job.stage, "done");
    EXPECT_EQ(job.pct, 100.0);
    EXPECT_EQ(job.error, std::nullopt);
    ASSERT_TRUE(job.result);
    EXPECT_EQ(json::to_string(*job.result),
        json::to_string(json::Object {{"final", "f"}, {"hf_dir", hf.string()}}));
    auto const meta = local::model_info(*engine->local, "my-tutor.gguf");
    EXPECT_EQ(meta.display_name, "My Tutor");
    EXPECT_EQ(meta.origin.source, "trained");
    // The start model was recorded as generation 2, so its successor is 3. It also inherits the
    // repository, while the source changes from "hub" to "trained".
    EXPECT_EQ(meta.origin.generation, 3U);
    EXPECT_EQ(meta.origin.hf_repo, "org/base");
    EXPECT_EQ(meta.origin.trained_from, "base.gguf");
    EXPECT_EQ(meta.origin.dataset, "Lessons");
    EXPECT_EQ(meta.origin.hf_dir, hf.string());
    EXPECT_TRUE(meta.origin.created);
    EXPECT_EQ(engine::config_copy(*engine).default_model, "local/x");
    // The job's runner entry is gone from config.toml; the other runner stays.
    EXPECT_FALSE(config_has_runner("train-my-tutor"));
    EXPECT_TRUE(config_has_runner("keep-me"));
}

TEST_F(Start, EndsWithoutAResult)
{
    // The error is chosen in steps: a message from a reported failure wins, even with output after
    // it; otherwise the last four lines are joined, so L1 and L2 drop out of six; with no output
    // at all a fixed sentence is used.
    struct Case {
        char const* name;
        json::Array lines;
        int exit;
        std::string error;
    } const cases[] = {
        {"reported", {progress("failed", nullptr, "The lesson book is empty."), "Traceback: after"}, 1,
            "The lesson book is empty."},
        {"silent", {}, 1, "The engine stopped without finishing."},
        {"output tail", {"L1", "L2", "L3", "L4", "L5", "L6"}, 3, "L3 | L4 | L5 | L6"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.lines, c.exit);
        // Gives job-1 to job-3, the names that extra_config() has entries for.
        auto const name = "job-" + std::to_string(++n);
        started(request(name));
        auto const job = ended(name);
        EXPECT_EQ(job.stage, "failed");
        EXPECT_EQ(job.error, c.error);
        EXPECT_EQ(job.result, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(local::meta_path(*engine->local, name + ".gguf")));
    }
}

TEST_F(Start, AResultWithoutAFolderRecordsNoFolder)
{
    // A result object is enough for success, even though its hf_dir is a number. That value is
    // ignored instead of failing the job, and a start model without a recorded origin counts as
    // generation 0, which makes the new one 1.
    run(json::Array {R"({"result":{"hf_dir":5}})"}, 0);
    started(request("plain"));
    ASSERT_TRUE(ended("plain").result);
    auto const meta = local::model_info(*engine->local, "plain.gguf");
    EXPECT_EQ(meta.origin.source, "trained");
    EXPECT_EQ(meta.origin.generation, 1U);
    EXPECT_EQ(meta.origin.hf_dir, std::nullopt);
}

TEST_F(Start, AKilledProcessEndsWithItsOutputTail)
{
    run(json::Array {"L1", "L2", "L3", "L4", "L5", "L6"}, 0, true);
    started(request());
    records::RunnerStatus status;
    // Waits until L6 is in the log; a kill before that could leave a shorter tail than the one
    // expected below.
    ASSERT_TRUE(eventually([&] {
        status = runners::status(*engine->runners, "train-my-tutor");
        return !status.log.empty() && status.log.back() == "L6";
    }));
    ASSERT_TRUE(status.pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*status.pid), SIGKILL), 0);
    auto const job = ended();
    EXPECT_EQ(job.stage, "failed");
    EXPECT_EQ(job.error, "L3 | L4 | L5 | L6");
}

TEST_F(Start, AStoppedJobKeepsTheStopsWording)
{
    run(json::Array {progress("train", 20, "step 2 of 10")}, 0, true);
    started(request());
    // Waits for a progress message to be on record, so that the checks below show the stop's
    // wording replacing it. The follower also sees the process end, and must not overwrite that
    // wording with the output tail.
    ASSERT_TRUE(eventually([&] {
        auto job = read_job(paths, "my-tutor");
        return job && job->stage == "train";
    }));
    ASSERT_TRUE(stop_job(*engine, "My Tutor"));
    auto const job = ended();
    EXPECT_EQ(job.stage, "failed");
    EXPECT_EQ(job.msg, STOPPED_BY_YOU);
    EXPECT_EQ(job.error, STOPPED_BY_YOU);
    EXPECT_EQ(job.result, std::nullopt);
}

TEST_F(Start, AnAdapterOnlyRunSucceedsWithItsFolder)
{
    auto const adapter = job_dir(paths, "my-tutor") / "adapter";
    // There is no result line here. For an adapter-only run the "done" stage with status 0 is
    // success, the result is built with the adapter folder, and no model record is written.
    run(json::Array {progress("save", 86, "Saving the add-on"),
            progress("done", 100, ("Add-on saved in " + adapter.string()).c_str())},
        0);
    auto req = request();
    req.adapter_only = true;
    started(req);
    auto const job = ended();
    EXPECT_EQ(job.stage, "done");
    EXPECT_EQ(job.error, std::nullopt);
    ASSERT_TRUE(job.result);
    EXPECT_EQ(json::to_string(*job.result), json::to_string(json::Object {{"adapter", adapter.string()}}));
    EXPECT_FALSE(std::filesystem::exists(local::meta_path(*engine->local, "my-tutor.gguf")));

    // The same lines with a failing status are a failure.
    run(json::Array {progress("done", 100, "Add-on saved in x")}, 1);
    req.name = "again";
    started(req);
    EXPECT_EQ(ended("again").stage, "failed");
}

TEST_F(Start, ARunningNameIsRefused)
{
    run(json::Array {progress("train", 20, "step 2 of 10")}, 0, true);
    started(request());
    ASSERT_TRUE(eventually([&] { return runners::status(*engine->runners, "train-my-tutor").running; }));
    // "my tutor" and "My Tutor" both reduce to my-tutor, so they are the same job. The refusal
    // must leave the running job's folder as it is, which the job.json check confirms.
    auto again = start_job(engine, request("my tutor"), FAST);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
        "a job called my-tutor is still running; stop it first or pick another name");
    EXPECT_TRUE(std::filesystem::exists(job_dir(paths, "my-tutor") / "job.json"));
    release();
    ended();
}

} // namespace
} // namespace qlm::training::test
