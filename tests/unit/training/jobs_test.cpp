/*
 * Checks the records kept for training jobs, the figures of a training plan, the size estimate for
 * a model file and the overview that gathers them. Tests on Jobs work on the fixture's account
 * folder and Engine, putting files on disk and reading the results back through the training
 * functions. The Plan tests need neither, since plan_for and trainable_models get the machine as a
 * value. Job names pass through one rule that turns them into folder names, and writing, reading
 * and deleting all depend on it.
 */
#include "core/local/catalog.hpp"
#include "core/local/models.hpp"
#include "core/records/local_model.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/unit/training/fixture.hpp"

namespace qlm::training::test {
namespace {

// The request inside always carries "My Model 2!"; only the record's own name, which picks the
// folder, and its start time, which orders the list, vary.
Job job_named(std::string name, std::string started)
{
    return first_job_record(
        std::move(name), train_request("My Model 2!", "base.gguf", "book"), std::move(started), "org/base");
}

class Jobs : public TrainingTest { };

TEST_F(Jobs, RecordsAreWrittenPrettyAndListedNewestFirst)
{
    // Lower case, with spaces turned to dashes and the trailing "!" dropped.
    EXPECT_EQ(job_dir(paths, "My Model 2!"), paths.account_dir / "training" / "jobs" / "my-model-2");
    ASSERT_TRUE(write_job(paths, job_named("older", "2026-01-02T10:00:00+00:00")));
    ASSERT_TRUE(write_job(paths, job_named("newer", "2026-01-03T09:00:00+00:00")));
    // Three folders that listing has to pass over without failing: one with no job.json, one whose
    // record lacks a start time, and one whose JSON is cut short.
    put(jobs_dir(paths) / "no-record" / "other.txt", "x");
    put(jobs_dir(paths) / "no-start" / "job.json", R"({"name":"no-start","request":null})");
    put(jobs_dir(paths) / "broken" / "job.json", "{");

    std::vector<std::string> names;
    for (auto const& job : list_jobs(paths))
        names.push_back(job.name);
    EXPECT_EQ(names, (std::vector<std::string> {"newer", "older"}));
    // The pretty form itself is the record's own writer's.
    EXPECT_EQ(get(jobs_dir(paths) / "older" / "job.json"),
        job_to_pretty_json(job_named("older", "2026-01-02T10:00:00+00:00")));
    EXPECT_EQ(read_job(paths, "older"), job_named("older", "2026-01-02T10:00:00+00:00"));
}

TEST_F(Jobs, EmptyNamesAndMissingFolders)
{
    EXPECT_FALSE(read_job(paths, "???"));
    EXPECT_TRUE(write_job(paths, job_named("", "2026-01-01T00:00:00+00:00")));
    EXPECT_FALSE(std::filesystem::exists(jobs_dir(paths) / "job.json"));
    // Deleting what is not there counts as success. Below, "Gone" finds the folder "gone" by the
    // same naming rule, and nested folders go with it.
    EXPECT_TRUE(delete_job_folder(paths, "never-made"));
    ASSERT_TRUE(write_job(paths, job_named("gone", "2026-01-01T00:00:00+00:00")));
    put(jobs_dir(paths) / "gone" / "hf" / "config.json", "{}");
    ASSERT_TRUE(delete_job_folder(paths, "Gone"));
    EXPECT_FALSE(std::filesystem::exists(jobs_dir(paths) / "gone"));
}

TEST_F(Jobs, ThePlainFileNameRule)
{
    // Both kinds of slash are refused on every platform, as are the empty name and the two dot
    // names. Leading dots alone are allowed when more text follows.
    for (auto const* name : {"", ".", "..", "..\\base.gguf", "sub/base.gguf", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_plain_file_name(name));
    }
    EXPECT_TRUE(is_plain_file_name("..base.gguf"));
}

records::MachineInfo processor(std::uint64_t ram_mb)
{
    return {.ram_mb = ram_mb, .cpu_threads = 8, .gpu = std::nullopt};
}

records::MachineInfo nvidia(std::uint64_t vram_mb)
{
    return {.ram_mb = 32768,
        .cpu_threads = 8,
        .gpu = records::GpuInfo {.name = "Card", .vram_mb = vram_mb, .kind = "nvidia", .integrated = false}};
}

TEST(Plan, Figures)
{
    // Steps are lessons times passes divided by 8, rounded up: 150 × 3 / 8 = 56.25 gives 57, and 1
    // × 2.5 / 8 gives 1. Without a requested number, passes fall as the book grows: 3 at 150
    // lessons, 2 at 1500, 1 at 2000.
    struct Case {
        char const* name;
        records::MachineInfo machine;
        double billions;
        std::uint64_t lessons;
        std::optional<double> epochs;
        bool ok;
        double passes;
        double steps;
        double minutes;
        std::string reason;
    } const cases[] = {
        {"small processor", processor(8192), 1.5, 100, std::nullopt, false, 3, 38, 0,
            "Training M on the processor needs about 8 GB of memory; this computer has 8 GB."},
        {"large processor", processor(16384), 1.5, 100, std::nullopt, true, 3, 38, 24, ""},
        {"too big for the processor", processor(65536), 7, 100, std::nullopt, false, 3, 38, 0,
            "Without an NVIDIA graphics card, training works for small models (about 1.5 billion parameters "
            "or "
            "less). M is about 7.0 billion."},
        {"card fits", nvidia(8192), 7, 100, std::nullopt, true, 3, 38, 3, ""},
        {"card too small", nvidia(8192), 12, 100, std::nullopt, false, 3, 38, 0,
            "M needs about 10 GB of graphics memory to train; this card has 8 GB. Start from a smaller "
            "model."},
        {"150 lessons", processor(65536), 0.5, 150, std::nullopt, true, 3, 57, 12, ""},
        {"1500 lessons", processor(65536), 0.5, 1500, std::nullopt, true, 2, 375, 79, ""},
        {"2000 lessons", processor(65536), 0.5, 2000, std::nullopt, true, 1, 250, 53, ""},
        {"passes asked for", processor(65536), 0.1, 1, 2.5, true, 2.5, 1, 1, ""},
    };
    // A refused plan still has its passes and steps, but its minutes are 0. On the processor the
    // time grows with size times steps: 1.5 × 38 = 57 takes 24 minutes, 0.5 × 57 = 28.5 takes 12.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const plan = plan_for(c.machine, "M", c.billions, c.lessons, c.epochs);
        EXPECT_EQ(plan["ok"].bool_value(), c.ok);
        EXPECT_EQ(plan["epochs"].f64(), c.passes);
        EXPECT_EQ(plan["steps"].f64(), c.steps);
        EXPECT_EQ(plan["minutes"].f64(), c.minutes);
        EXPECT_EQ(plan["reason"].as_string(), c.reason);
        // The limit is exact: 100 lessons already get rank 16, and the single lesson of the last
        // row gets 8.
        EXPECT_EQ(plan["rank"].as_u64(), c.lessons < 100 ? 8U : 16U);
    }
    auto const plan = plan_for(processor(8192), "M", 1.5, 100, std::nullopt);
    // Whole figures keep their fraction part.
    EXPECT_EQ(json::to_string(plan),
        R"({"device":"processor","disk_needed_bytes":4800000000,"epochs":3.0,"free_disk_bytes":0,"lr":0.0002,)"
        R"("minutes":0.0,"ok":false,"params_b":1.5,"rank":16,"reason":"Training M on the processor needs about 8 GB )"
        R"(of memory; this computer has 8 GB.","smaller":[{"id":"qwen2.5-0.5b","name":)"
            + json::to_string(json::Value(local::catalog_entry_by_id("qwen2.5-0.5b")->name))
            + R"(,"params_b":)"
            + json::to_string(json::Value(local::catalog_entry_by_id("qwen2.5-0.5b")->params_b))
            + R"(}],"steps":38.0})");
    EXPECT_EQ(plan_for(nvidia(8192), "M", 7, 100, std::nullopt)["device"].as_string(), "graphics card");
}

TEST(Plan, SmallerCatalogueModels)
{
    auto const catalog = local::builtin_catalog();
    auto ids = [](json::Value const& list) {
        std::vector<std::string> out;
        for (auto const& entry : list.array())
            out.emplace_back(*entry["id"].as_string());
        return out;
    };
    std::vector<std::string> below_nine;
    for (auto const& entry : catalog) {
        if (!entry.legacy && entry.params_b < 9)
            below_nine.push_back(entry.id);
    }
    // An empty list would make the next comparison prove nothing.
    ASSERT_FALSE(below_nine.empty());
    // The limit of 9 is exclusive. A card with only 1 GB still gets every model below it, so card
    // memory does not filter this list, whereas a processor is held to the small model even with
    // 64 GB.
    EXPECT_EQ(ids(trainable_models(catalog, 9, nvidia(1024))), below_nine);
    EXPECT_EQ(ids(trainable_models(catalog, 9, processor(65536))), std::vector<std::string> {"qwen2.5-0.5b"});
}

TEST_F(Jobs, SizeEstimatesFromTheCatalogueOrTheFile)
{
    auto const models = local::models_dir(*engine->local);
    auto write_model = [&](std::string const& file, std::optional<std::string> type) {
        std::filesystem::create_directories(models);
        {
            std::ofstream out(models / file, std::ios::binary);
            // Seeking to the last byte and writing one gives the file its full length of
            // 1,070,000,000 bytes without writing the rest. The inner block closes the stream, so
            // the length is on disk before anything measures it.
            out.seekp(1'070'000'000 - 1);
            out.put('\0');
        }
        records::ModelMeta meta;
        if (type) {
            meta.header = records::GgufMeta {};
            meta.header->file_type = *type;
            meta.header->v = 99;
        }
        put(local::meta_path(*engine->local, file), records::model_meta_to_pretty_json(meta));
    };
    write_model("q8.gguf", "Q8_0");
    write_model("q4.gguf", "Q4_K_M");
    write_model("none.gguf", std::nullopt);
    // The size comes from the file length and the type in the header: Q8_0 counts 1.07 bytes a
    // parameter, so 1.07 GB is 1.0 billion, and Q4_K_M counts 0.6, which gives 1.7833. A file with
    // no header is counted like Q4_K_M.
    EXPECT_NEAR(model_size_billions(*engine->local, "q8.gguf"), 1.0, 1e-6);
    EXPECT_NEAR(model_size_billions(*engine->local, "q4.gguf"), 1.7833, 1e-3);
    EXPECT_FLOAT_EQ(
        model_size_billions(*engine->local, "q4.gguf"), model_size_billions(*engine->local, "none.gguf"));
    EXPECT_EQ(model_size_billions(*engine->local, "absent.gguf"), 0.0F);
    auto const entry = local::builtin_catalog().front();
    // A catalogue file needs no copy on disk; its listed size is used as it stands.
    EXPECT_EQ(model_size_billions(*engine->local, entry.file), entry.params_b);
}

TEST_F(Jobs, OverviewReadiness)
{
    auto const root = paths.data_root / "runtime";
    auto flags = [&] {
        auto const view = overview(*engine);
        return std::pair {view["engine_ready"].bool_value(), view["runtime_ready"].bool_value()};
    };
    EXPECT_EQ(flags(), std::pair(false, false));
    // Half of each requirement is met here: the engine's Python is there but PARTS lacks
    // "training", and the server program is there without the quantize program. Both flags have to
    // stay false.
    put(runtime::engine_python(paths.data_root), "");
    put(root / "engine" / "PARTS", "base\nmedia\n");
    put(runtime::llama_server_path(paths.data_root), "");
    EXPECT_EQ(flags(), std::pair(false, false));
    put(root / "engine" / "PARTS", "base\ntraining\n");
    put(runtime::quantize_program_path(paths.data_root), "");
    // The same Engine now answers differently, so readiness is read from disk at each call and not
    // remembered.
    EXPECT_EQ(flags(), std::pair(true, true));
}

TEST_F(Jobs, OverviewListsEveryStartModelAndJob)
{
    auto const models = local::models_dir(*engine->local);
    put(models / "mine.gguf", "GGUF");
    records::ModelMeta meta;
    meta.origin.source = "trained";
    meta.origin.generation = 2;
    meta.display_name = "Mine";
    put(local::meta_path(*engine->local, "mine.gguf"), records::model_meta_to_pretty_json(meta));
    ASSERT_TRUE(write_job(paths, job_named("j", "2026-01-02T10:00:00+00:00")));
    put(book("lessons"), user_answer("q", "a") + "\n");

    auto const view = overview(*engine);
    ASSERT_EQ(view["starts"].array().size(), 1U);
    auto const& start = view["starts"].array()[0];
    EXPECT_EQ(start["file"].as_string(), "mine.gguf");
    EXPECT_EQ(start["name"].as_string(), "Mine");
    // The four bytes of "GGUF" written above.
    EXPECT_EQ(start["size_bytes"].as_u64(), 4U);
    EXPECT_TRUE(start["retrainable"].bool_value());
    // Only the type is checked here and for ram_mb below; the values are left open.
    EXPECT_TRUE(start["trainable_here"].is_bool());
    EXPECT_EQ(start["origin"]["generation"].as_u64(), 2U);
    EXPECT_EQ(view["jobs"].array().size(), 1U);
    EXPECT_EQ(view["datasets"].array()[0]["name"].as_string(), "lessons");
    EXPECT_TRUE(view["agents"].is_array());
    EXPECT_TRUE(view["hardware"]["ram_mb"].is_number());
}

} // namespace
} // namespace qlm::training::test
