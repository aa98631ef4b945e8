// The training routes through the running node: lesson books imported, combined, listed and
// deleted, the plan check, and jobs started with the fake engine Python, followed, stopped and
// cleared.

#include "core/json/json.hpp"
#include "tests/integration/route_suite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace training_routes_test {

namespace {

using namespace qlm;
using test_support::get;
using test_support::put;
// A pointer to the suite's helper, so the case tables below can write error("...") for an expected
// body.
constexpr auto error = &test_support::error_body;

// The object is turned into text here, so a script's lines array holds it as a string, one line of
// output, and not as a nested object.
std::string progress(char const* stage, int pct, char const* msg)
{
    return json::to_string(json::Object {{"msg", msg}, {"pct", pct}, {"stage", stage}});
}

// The helpers write files into the node's folders and then watch the result through its routes. A
// test calls script_run before it posts a start, because run.json describes the run that start
// will launch; a script with hold set is let go later by release.
class TrainingRoutes : public test_support::RouteSuite {
protected:
    std::filesystem::path engine_bin() const { return root() / "runtime" / "engine" / "bin"; }
    // Takes the slug, not the name as typed: the job started as "Anna Tutor!" is found under
    // "anna-tutor".
    std::filesystem::path job_file(std::string const& slug) const
    {
        return account() / "training" / "jobs" / slug / "job.json";
    }

    // The engine's Python is the fake, with the training part, beside a model runner that has its
    // converter and quantizer.
    void install_engine()
    {
        // copy_file does not create parent folders, so bin has to exist first. Overwriting lets
        // the copy replace a python that is already there.
        std::filesystem::create_directories(engine_bin());
        std::filesystem::copy_file(QLM_FAKE_ENGINE_PYTHON, engine_bin() / "python",
            std::filesystem::copy_options::overwrite_existing);
        // One installed part per line; "training" is the one these tests are about.
        put(root() / "runtime" / "engine" / "PARTS", "base\ntraining\n");
        auto const llama = root() / "runtime" / "llama";
        // Empty files are enough for the runner's programs and converter here: the starts below
        // are accepted with them in place.
        put(llama / "llama-server", "");
        put(llama / "llama-quantize", "");
        put(llama / "VERSION", "b11669 vulkan\n");
        put(llama / "convert_hf_to_gguf.py", "");
        std::filesystem::create_directories(llama / "conversion");
        std::filesystem::create_directories(llama / "gguf-py");
    }

    // What the fake engine Python does when the job starts it.
    void script_run(json::Array lines, int exit, bool hold)
    {
        // run.json lies beside the copied python in engine_bin(), as does the release file. The
        // "final" member is false in each script written here.
        put(engine_bin() / "run.json",
            json::to_string(json::Object {
                {"exit", exit}, {"final", false}, {"hold", hold}, {"lines", std::move(lines)}}));
    }
    void release() { put(engine_bin() / "release", ""); }

    // The job of GET /api/training named `name` once `done` holds for it; the last one seen after a
    // minute.
    json::Value job_when(std::string const& name, std::function<bool(json::Value const&)> const& done)
    {
        // A steady clock keeps the one-minute limit from shifting when the system time is changed.
        // The do-while asks at least once, then every 20 ms.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        json::Value last;
        do {
            auto const overview = value("GET", "/api/training");
            for (auto const& job : overview["jobs"].array()) {
                if (job["name"].as_string() == name) {
                    // Kept even when the condition does not hold yet, so a timeout can report how
                    // far the job came.
                    last = job;
                    if (done(job))
                        return job;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        // gtest's ASSERT macros need a function returning void. This one returns a value, so it
        // records a plain failure and hands back the last job seen; the caller's own checks then
        // run on that.
        ADD_FAILURE() << "job " << name << " never got there: " << json::to_string(last);
        return last;
    }

    // A node with the start model base.gguf and the lesson book "Lessons" of one lesson.
    void start_with_a_model_and_a_book()
    {
        // The model file is in place before the node starts, while the lesson book needs a running
        // node because it goes in through the import route.
        std::filesystem::create_directories(models());
        put(models() / "base.gguf", "GGUF");
        start_node();
        put(scratch() / "l.jsonl",
            R"({"prompt":"q","completion":"a"})"
            "\n");
        value("POST", "/api/training/dataset/import",
            body({{"name", "Lessons"}, {"source", (scratch() / "l.jsonl").string()}}));
    }

    // The tests read just the "running" member of this answer, to tell whether the job's process
    // is alive.
    json::Value runner_status(std::string const& id) { return value("GET", "/api/runners/" + id + "/log"); }

    std::string body(json::Object object) { return json::to_string(json::Value(std::move(object))); }
};

TEST_F(TrainingRoutes, LessonBooksAreImportedCombinedListedAndDeleted)
{
    start_node();
    // Two accepted shapes in one file: a prompt with its completion, and a messages list with
    // roles. Each line counts as one conversation, so the import reports 2.
    put(scratch() / "lessons.jsonl",
        R"({"prompt":"What is two and two?","completion":"Four."})"
        "\n"
        R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello <b>there</b>"}]})"
        "\n");
    // Doubled quotes inside a quoted CSV field stand for one quote, so the second prompt reads Say
    // "hi". The header line is no lesson: three lines give 2 conversations.
    put(scratch() / "lessons.csv", "question,answer\nCapital of France?,Paris\n\"Say \"\"hi\"\"\",hi\n");
    // Valid JSON with none of the accepted members, so the refusal is about the lessons and not
    // about parsing.
    put(scratch() / "nothing.jsonl", "{\"other\":1}\n");
    // Placed in the test's home folder, to be imported below as "~/home.jsonl"; this shows the
    // node resolves the tilde itself.
    put(home() / "home.jsonl",
        R"({"prompt":"From home","completion":"Yes"})"
        "\n");
    auto const import = [&](std::string const& name, std::string const& source) {
        return body({{"name", name}, {"source", source}});
    };
    auto const book_path = [&](std::string const& slug) {
        return (account() / "training" / "datasets" / (slug + ".jsonl")).string();
    };
    auto const first = value("POST", "/api/training/dataset/import",
        import("My Lessons!", (scratch() / "lessons.jsonl").string()));
    // Both sides are compared as text, so the order of members counts as well as their values. The
    // byte count is copied from the answer to let the rest match, and is then checked against the
    // real file size below.
    EXPECT_EQ(json::to_string(first),
        json::to_string(json::Object {{"name", "my-lessons"}, {"path", book_path("my-lessons")},
            {"conversations", 2}, {"bytes", first["bytes"]},
            {"preview",
                json::Array {json::Object {{"user", "What is two and two?"}, {"assistant", "Four."}},
                    json::Object {{"user", "Hi"}, {"assistant", "Hello <b>there</b>"}}}}}))
        << "members in the summary's own order";
    EXPECT_EQ(first["bytes"].as_u64(), std::filesystem::file_size(book_path("my-lessons")));
    EXPECT_EQ(value("POST", "/api/training/dataset/import",
                  import("csv", (scratch() / "lessons.csv").string()))["conversations"]
                  .as_u64(),
        2U);
    EXPECT_EQ(value("POST", "/api/training/dataset/import", import("home", "~/home.jsonl"))["conversations"]
                  .as_u64(),
        1U);
    // Two kinds of refusal: a body lacking a required member gives 422, while a complete body that
    // cannot be used gives 400, mostly with a wording that is checked. A name made of punctuation
    // leaves nothing for the slug, so it counts as no name.
    run({
        {"import without a usable lesson", "POST", "/api/training/dataset/import",
            import("x", (scratch() / "nothing.jsonl").string()), 400,
            error("No usable lessons found. Accepted: JSONL (messages, or prompt and completion, or "
                  "instruction "
                  "and output), CSV with prompt and response columns, or a folder of .txt/.md files.")},
        {"import with a name of punctuation", "POST", "/api/training/dataset/import",
            import("?!", (scratch() / "lessons.csv").string()), 400, error("the lesson book needs a name")},
        {"import without a source", "POST", "/api/training/dataset/import", R"({"name":"x"})", 422, "*"},
        {"combine nothing readable", "POST", "/api/training/dataset/merge",
            R"({"name":"all","parts":["nope"]})", 400, error("nothing to combine")},
        {"combine without a name", "POST", "/api/training/dataset/merge", R"({"name":"-","parts":["csv"]})",
            400, error("the lesson book needs a name")},
        {"chats of an agent that has none", "POST", "/api/training/dataset",
            R"({"name":"mine","agent":"nobody"})", 400,
            error("No usable chats yet: a lesson needs at least one question answered by the agent.")},
        {"chats with a name of punctuation", "POST", "/api/training/dataset", R"({"name":"..."})", 400,
            error("the lesson book needs a name")},
        {"delete of a missing book", "DELETE", "/api/training/dataset/missing", "", 400, "*"},
    });
    // Parts may be given as typed or as slugs, and the unknown "nope" is skipped because others
    // can be read. The result holds 2 + 2 = 4 conversations: the two files joined in the order of
    // the parts.
    auto const all = value(
        "POST", "/api/training/dataset/merge", R"({"name":"All","parts":["My Lessons!","csv","nope"]})");
    EXPECT_EQ(all["name"].as_string(), "all");
    EXPECT_EQ(all["conversations"].as_u64(), 4U);
    EXPECT_EQ(get(book_path("all")), get(book_path("my-lessons")) + get(book_path("csv")));

    // Folding the list into one string checks names, counts and order in a single comparison. The
    // books come sorted by name, not in the order they were made.
    std::string names;
    auto const overview = value("GET", "/api/training");
    for (auto const& book : overview["datasets"].array())
        names += fmt::format("{}:{},", book["name"].string(), book["conversations"].as_u64().value_or(0));
    EXPECT_EQ(names, "all:4,csv:2,home:1,my-lessons:2,");

    // "%20" decodes to a space and "My Lessons" gives the same slug as "My Lessons!", so this
    // deletes my-lessons.
    EXPECT_EQ(call("DELETE", "/api/training/dataset/My%20Lessons").body, R"({"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(book_path("my-lessons")));
    EXPECT_EQ(value("GET", "/api/training")["datasets"].array().size(), 3U);
}

TEST_F(TrainingRoutes, TheCheckChoosesPassesAndRankAndNamesSmallerModels)
{
    std::filesystem::create_directories(models());
    put(models() / "tiny.gguf", "GGUF");
    put(models() / "Llama-3.2-3B-Instruct-Q4_K_M.gguf", "GGUF");
    start_node();
    // epochs is pasted into the JSON as text: "null" leaves the number of passes to the check,
    // "4.5" sets it. Left open, 50 and 150 lessons get 3 passes, 500 get 2 and 5000 get 1. Rank
    // follows the lessons alone: 50 and 99 give 8, 150 and more give 16, even where the passes
    // were set by hand.
    struct Case {
        std::uint64_t lessons;
        char const* epochs;
        double passes;
        int rank;
    } const cases[] = {{150, "null", 3, 16}, {50, "null", 3, 8}, {5000, "null", 1, 16}, {500, "null", 2, 16},
        {99, "4.5", 4.5, 8}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lessons);
        // Doubled braces are fmt's way of writing one literal brace; the two single pairs take the
        // lesson count and the epochs text.
        auto const plan = value("POST", "/api/training/check",
            fmt::format(R"({{"start_file":"tiny.gguf","lessons":{},"epochs":{}}})", c.lessons, c.epochs));
        EXPECT_EQ(plan["epochs"].as_f64(), c.passes);
        EXPECT_EQ(plan["rank"].as_f64(), c.rank);
        EXPECT_EQ(plan["ok"].as_bool(), true) << json::to_string(plan);
        EXPECT_EQ(plan["reason"].as_string(), "");
        EXPECT_GT(plan["free_disk_bytes"].as_u64().value_or(0), 0U) << "the models folder's free space";
    }
    // This file holds the same four bytes as tiny.gguf, so the differing verdict comes from its
    // name.
    auto const big = value(
        "POST", "/api/training/check", R"({"start_file":"Llama-3.2-3B-Instruct-Q4_K_M.gguf","lessons":10})");
    EXPECT_EQ(big["ok"].as_bool(), false);
    // Only a fragment of the reason is matched, which leaves the rest of the sentence free to
    // change.
    EXPECT_NE(big["reason"].string().find("is about 3.0 billion"), std::string_view::npos)
        << json::to_string(big);
    EXPECT_FALSE(big["smaller"].array().empty());

    // A start that is too big is still listed, marked false, rather than left out. Upper case
    // sorts before lower case here, so the Llama file comes first.
    std::string starts;
    auto const overview = value("GET", "/api/training");
    for (auto const& start : overview["starts"].array())
        starts += fmt::format(
            "{}:{},", start["file"].string(), start["trainable_here"].as_bool().value_or(false));
    EXPECT_EQ(starts, "Llama-3.2-3B-Instruct-Q4_K_M.gguf:false,tiny.gguf:true,");
    run({{"check without a start", "POST", "/api/training/check", R"({"lessons":3})", 422, "*"}});
}

TEST_F(TrainingRoutes, AJobRunsToItsEndAndIsCleared)
{
    start_with_a_model_and_a_book();
    auto const request = [](std::string const& name) {
        return fmt::format(
            R"({{"name":"{}","start_file":"base.gguf","dataset":"Lessons","epochs":null}})", name);
    };
    // This has to run before install_engine: the request names a model and a book that exist, so
    // the engine is all that is missing.
    run({{"the engine is not there yet", "POST", "/api/training/start", request("Tutor"), 400,
        error("engine-missing")}});
    // The node is already running at this point, so it must notice the engine's files without a
    // restart.
    install_engine();
    run({
        {"a name of punctuation", "POST", "/api/training/start", request("?!?"), 400,
            error("name the result")},
        {"a start not installed", "POST", "/api/training/start",
            R"({"name":"x","start_file":"none.gguf","dataset":"Lessons"})", 400,
            error("the starting model is not installed")},
        {"a book that does not exist", "POST", "/api/training/start",
            R"({"name":"x","start_file":"base.gguf","dataset":"none"})", 400,
            error("that lesson book does not exist")},
        {"no dataset at all", "POST", "/api/training/start", R"({"name":"x","start_file":"base.gguf"})", 422,
            "*"},
    });

    // The script reports stage "done" and a result line, then is held, so the process is still
    // there after its last progress. This makes the two waits below separate steps.
    script_run(json::Array {progress("load", 6, "Opening the starting model"),
                   progress("done", 100, "Finished"), R"({"result":{"adapter":"a"}})"},
        0, true);
    auto const started = value("POST", "/api/training/start",
        R"({"name":"Tutor","start_file":"base.gguf","dataset":"Lessons","adapter_only":true})");
    EXPECT_EQ(started["name"].as_string(), "tutor");
    // The answer to the start shows the job before any progress line of the engine has been taken
    // in, hence "starting" and not "load".
    EXPECT_EQ(started["stage"].as_string(), "starting");
    EXPECT_EQ(started["msg"].as_string(), "Starting the engine");
    EXPECT_EQ(started["request"]["dataset"].as_string(), "Lessons");
    job_when("tutor", [](json::Value const& job) { return job["stage"].as_string() == "done"; });
    // Reaching stage "done" is the engine's own report; "finished" is awaited only after the
    // release lets the process end.
    release();
    auto const done = job_when("tutor", [](json::Value const& job) { return job["finished"].is_string(); });
    EXPECT_EQ(done["stage"].as_string(), "done");
    EXPECT_TRUE(done["error"].is_null()) << json::to_string(done);

    // Stopping a job that has ended leaves its record as it is.
    auto const before = get(job_file("tutor"));
    EXPECT_EQ(call("POST", "/api/training/stop", R"({"name":"Tutor"})").body, R"({"ok":true})");
    // The file is compared byte for byte, so even a rewritten end time would show.
    EXPECT_EQ(get(job_file("tutor")), before);

    EXPECT_EQ(call("DELETE", "/api/training/jobs/Tutor").body, R"({"ok":true})");
    // Clearing removes the job's whole folder, not just job.json.
    EXPECT_FALSE(std::filesystem::exists(job_file("tutor").parent_path()));
    EXPECT_TRUE(value("GET", "/api/training")["jobs"].array().empty());
    // Clearing or stopping an unknown job succeeds, so a caller may repeat either request. Leaving
    // out the name is still refused.
    run({
        {"clear of a job that never was", "DELETE", "/api/training/jobs/never", "", 200, R"({"ok":true})"},
        {"stop of a job that never was", "POST", "/api/training/stop", R"({"name":"Never Was"})", 200,
            R"({"ok":true})"},
        {"stop without a name", "POST", "/api/training/stop", "{}", 422, "*"},
    });
}

TEST_F(TrainingRoutes, StopEndsTheRunnerOfTheSluggedNameAndKeepsItsWording)
{
    // Here the engine is in place before the node starts, the other way round from the test above.
    install_engine();
    start_with_a_model_and_a_book();
    // No "done" line and hold set: the job stays in "train" until something ends it.
    script_run(json::Array {progress("train", 20, "step 2 of 10")}, 0, true);
    value("POST", "/api/training/start",
        R"({"name":"Anna Tutor!","start_file":"base.gguf","dataset":"Lessons"})");
    // Waiting for "train" makes sure the stop meets a running process and a record that already
    // holds progress.
    job_when("anna-tutor", [](json::Value const& job) { return job["stage"].as_string() == "train"; });
    EXPECT_EQ(runner_status("train-anna-tutor")["running"].as_bool(), true);

    EXPECT_EQ(call("POST", "/api/training/stop", R"({"name":"Anna Tutor!"})").body, R"({"ok":true})");
    // Read straight after the stop's answer, without polling: the record must be written before
    // the route replies. Text that does not parse becomes a default value, and the checks below
    // then fail.
    auto const stopped = json::parse(get(job_file("anna-tutor"))).value_or(json::Value());
    EXPECT_EQ(stopped["stage"].as_string(), "failed");
    EXPECT_EQ(stopped["msg"].as_string(), "Stopped by you.");
    EXPECT_EQ(stopped["error"].as_string(), "Stopped by you.");
    EXPECT_TRUE(stopped["finished"].is_string());
    // The process must also be gone by the time the stop has answered.
    EXPECT_EQ(runner_status("train-anna-tutor")["running"].as_bool(), false);
    // The follower sees the process end and keeps the stop's wording.
    auto const ended = job_when("anna-tutor",
        [&](json::Value const&) { return get(config_path()).find("train-anna-tutor") == std::string::npos; });
    // The same wording is checked again, now as the job list tells it and not from the file.
    EXPECT_EQ(ended["error"].as_string(), "Stopped by you.") << json::to_string(ended);
    EXPECT_EQ(ended["stage"].as_string(), "failed");
}

} // namespace

} // namespace training_routes_test
