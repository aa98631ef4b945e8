/*
 * Checks the status answer, the JSON that describes the computer, the runtime, the catalogue, the
 * installed files and running downloads, against folders and machines made up for each test. Most
 * tests put files under the models and runtime folders, ask for a status with an invented machine
 * and compare the JSON, often as exact text. The downloads table is shared by the whole process,
 * so entries are cleared before a test and finished after use. Later tests cover what a status
 * keeps between calls and how it copes with files it cannot read properly.
 */
#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"
#include "core/local/machine.hpp"
#include "core/local/status.hpp"

#include "tests/support/settled.hpp"
#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;

// Zero memory stands for an unknown amount. Without a card size the card is left empty, which is
// not the same as a card with zero memory.
records::MachineInfo desk_machine(std::uint64_t ram_mb, std::optional<std::uint64_t> vram_mb = std::nullopt)
{
    records::MachineInfo info;
    info.ram_mb = ram_mb;
    info.cpu_threads = 12;
    if (vram_mb)
        info.gpu = records::GpuInfo {"NVIDIA RTX", *vram_mb, "nvidia", false};
    return info;
}

class LocalStatus : public testing::ModelsFolder {
protected:
    // The downloads table is the process's: what earlier tests' installs left in it goes first.
    void SetUp() override
    {
        // A leftover entry would appear in the exact JSON compared below and make a test depend on
        // those that ran before it.
        for (auto const& entry : downloads::list())
            downloads::finish(entry.progress.key);
    }

    // The machine is handed in and not measured, so the results do not change with the computer
    // that runs the tests.
    json::Value answer(records::MachineInfo const& info) { return status(*state, info, {}); }

    // Repository names are found by taking this base off the catalogue's addresses, so it is set
    // for as long as the fixture lives.
    test_support::ScopedEnv m_hub {"QLM_BASE_HUB", "http://127.0.0.1:9/hub"};
};

// The best entry is not simply the first that fits. With the 8 GiB card the first entry already
// gets "gpu", yet a later one is recommended. When the memory is unknown everything is "tight" and
// nothing is recommended.
TEST_F(LocalStatus, TheRecommendationFollowsThisComputer)
{
    struct Case {
        char const* name;
        records::MachineInfo machine;
        char const* fits; // of the eight current entries, in order
        char const* best;
    } const cases[] = {
        {"no card, 16 GiB", desk_machine(16384), "ram ram ram ram tight tight tight ram", "gemma4-12b"},
        {"8 GiB card, 32 GiB", desk_machine(32768, 8192), "gpu gpu gpu split moe moe split gpu",
            "qwen3.6-35b-a3b"},
        {"no card, 8 GiB", desk_machine(8192), "ram ram tight tight tight tight tight ram", "qwen3.5-4b"},
        {"7000 MiB card, 4 GiB", desk_machine(4096, 7000), "gpu gpu split split tight tight tight gpu",
            "gemma4-e4b"},
        {"memory unknown", desk_machine(0), "tight tight tight tight tight tight tight tight", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const value = answer(c.machine);
        std::string fits;
        std::string best;
        for (auto const& entry : value["catalog"].array()) {
            fits += std::string(fits.empty() ? "" : " ") + std::string(entry["fit"].string());
            // The first best entry finds the text empty and fills it; a second one would find it
            // filled and fail here.
            if (entry["best"].bool_value()) {
                EXPECT_EQ(best, "") << "one best entry";
                best = entry["id"].string();
            }
        }
        EXPECT_EQ(fits, c.fits);
        EXPECT_EQ(best, c.best);
    }
}

TEST_F(LocalStatus, EmptyComputerAnswer)
{
    auto const value = answer(desk_machine(16384));
    // The object's keys come out in alphabetical order, so the whole text can be compared, and a
    // field that was added or renamed fails the test too.
    EXPECT_EQ(json::to_string(value["runtime"]),
        R"({"active":null,"download":null,"downloading":false,"installed":false,"path":")"
            + (root() / "runtime/llama/llama-server").string()
            + R"(","port":7791,"running":false,"version":""})");
    EXPECT_EQ(json::to_string(value["hardware"]), R"({"cpu_threads":12,"gpu":null,"ram_mb":16384})");
    // The first entry fits in memory but is not the best one, because for 16 GiB the
    // recommendation goes to gemma4-12b.
    EXPECT_EQ(json::to_string(value["catalog"].array()[0]),
        R"({"active_b":0.0,"best":false,"blurb":"It is small and quick, runs on any laptop and sees pictures.",)"
        R"("download":null,"file":"Qwen3.5-4B-Q4_K_M.gguf","fit":"ram","hf_repo":"Qwen/Qwen3.5-4B","id":"qwen3.5-4b",)"
        R"("installed":false,"license":"Apache-2.0","name":"Qwen 3.5 4B","params_b":4.0,"picture_download":null,)"
        R"("repo":"unsloth/Qwen3.5-4B-GGUF","sees_pictures":true,"size_bytes":2740937888})");
    EXPECT_EQ(value["catalog"].array()[7]["sees_pictures"], json::Value(false));
    EXPECT_EQ(value["catalog"].array()[4]["active_b"], json::Value(4.0));
    // Empty lists are sent as [] and not as null, so a reader can loop over them without a check.
    for (auto key : {"components", "downloading", "engine_parts", "installed", "variants"})
        EXPECT_EQ(json::to_string(value[key]), "[]") << key;
    EXPECT_EQ(value["free_disk_bytes"], json::Value(0));
    EXPECT_EQ(value["supported"], json::Value(true));
    EXPECT_TRUE(stdfs::is_directory(root() / "runtime"));
}

TEST_F(LocalStatus, InstalledModelsDownloadsAndTheRuntime)
{
    test_support::GgufModel head;
    head.architecture = "qwen3moe";
    head.block_count = 48;
    // The expert count is what makes the file a mixture. On this machine, where 20 GB cannot fit
    // the 8 GiB card, that gives the fit "moe".
    head.expert_count = 128;
    // File type 15 is Q4_K_M in llama.cpp's numbering, and the expected "quant" repeats it.
    head.file_type = 15;
    head.license = "apache-2.0";
    head.size_bytes = 20'000'000'000;
    model("Qwen3-30B-A3B-Q4_K_M.gguf", head);
    // No record is saved for this file, so its name and origin below have to come from the
    // catalogue.
    model("Qwen3.5-4B-Q4_K_M.gguf");
    // The picture part has the model's own file name in a folder of its own. It makes the
    // difference between "can_see_images", which the first model has as well, and "sees_images",
    // which that model lacks.
    put(models() / "image-parts" / "Qwen3.5-4B-Q4_K_M.gguf", "picture");
    // The template is written beside the model and not into its header, hence "override_written"
    // is true while "has_template" stays false.
    put(template_path(*state, "Qwen3-30B-A3B-Q4_K_M.gguf"), "template");
    records::Origin origin;
    origin.source = "hub";
    origin.hub_file = "unsloth/Qwen3-30B-A3B-GGUF/Qwen3-30B-A3B-Q4_K_M.gguf";
    QLM_MUST(save_model_meta(*state, "Qwen3-30B-A3B-Q4_K_M.gguf", origin, "Qwen3 30B"));
    // Three partial files, three outcomes: the first has a running download and is listed, the
    // second has none and is not, and the third belongs to a catalogue entry and shows there as
    // paused.
    put(models() / "busy.gguf.part", "half");
    put(models() / "paused.gguf.part", "half");
    put(models() / "gemma-4-E4B-it-Q4_K_M.gguf.part", "12345678");
    // The blanks and the line break have to be trimmed, as the expected version is "b6200".
    put(root() / "runtime" / "llama" / "VERSION", "  b6200\n");
    put(root() / "runtime" / "llama" / "llama-server", "");
    downloads::start(
        {.key = "busy.gguf.part", .label = "Downloading busy", .part_path = models() / "busy.gguf.part"});
    downloads::start(
        {.key = "llama.part", .label = "Downloading the text model runtime", .part_path = {}, .total = 9});
    // A failed download stays in the table with its error, so the runtime shows it while
    // "downloading" is already false.
    downloads::fail("llama.part", "the connection dropped: reset");
    // Only the record is set and no process runs, so the answer names an active model and still
    // says that it is not running.
    state->served = ServedModel {.file = "Qwen3.5-4B-Q4_K_M.gguf"};

    auto const value = answer(desk_machine(32768, 8192));
    // Both entries are finished before the first check that can leave the test early, so a failure
    // does not pass them on to the next test.
    downloads::finish("busy.gguf.part");
    downloads::finish("llama.part");

    EXPECT_EQ(json::to_string(value["downloading"]), R"(["busy.gguf"])");
    EXPECT_EQ(json::to_string(value["runtime"]),
        R"({"active":"Qwen3.5-4B-Q4_K_M.gguf","download":{"approx":false,"completed":0,)"
        R"("error":"the connection dropped: reset","key":"llama.part","label":"Downloading the text model runtime",)"
        R"("speed":0,"state":"failed","total":9},"downloading":false,"installed":true,"path":")"
            + (root() / "runtime/llama/llama-server").string()
            + R"(","port":7791,"running":false,"version":"b6200"})");
    ASSERT_EQ(value["installed"].array().size(), 2u);
    // This file comes first because the list goes by file name: after "Qwen3" a hyphen sorts
    // before the dot of "Qwen3.5".
    EXPECT_EQ(json::to_string(value["installed"].array()[0]),
        R"({"arch":"qwen3moe","builtin_prompt":"","can_see_images":true,"file":"Qwen3-30B-A3B-Q4_K_M.gguf",)"
        R"("fit":"moe","has_system_role":true,"has_template":false,"layers":48,"license":"apache-2.0","mixture":true,)"
        R"("name":"Qwen3 30B","origin":{"created":null,"dataset":null,"generation":0,"hf_dir":null,"hf_repo":null,)"
        R"("hub_file":"unsloth/Qwen3-30B-A3B-GGUF/Qwen3-30B-A3B-Q4_K_M.gguf","mmproj_none":false,"mmproj_url":null,)"
        R"("source":"hub","trained_from":null},"override_written":true,"quant":"Q4_K_M","sees_images":false,)"
        R"("size_bytes":20000000000})");
    auto const& catalogued = value["installed"].array()[1];
    EXPECT_EQ(catalogued["name"], json::Value("Qwen 3.5 4B"));
    EXPECT_EQ(catalogued["sees_images"], json::Value(true));
    EXPECT_EQ(catalogued["can_see_images"], json::Value(true));
    EXPECT_EQ(catalogued["origin"]["source"], json::Value("catalog"));
    EXPECT_EQ(value["catalog"].array()[0]["installed"], json::Value(true));
    // The 8 bytes are the length of the partial file. No download is running to tell the full
    // size, so the total is 0.
    EXPECT_EQ(json::to_string(value["catalog"].array()[1]["download"]),
        R"({"completed":8,"key":"gemma-4-E4B-it-Q4_K_M.gguf.part","speed":0,"state":"paused","total":0})");
}

// A file that is no model is still listed, with what can be had without a header: a name made from
// "broken.gguf" and its 11 bytes. The header's fields are empty, zero or false.
TEST_F(LocalStatus, AnInstalledFileWithoutAHeader)
{
    put(models() / "broken.gguf", "not a model");
    auto const value = answer(desk_machine(16384));
    EXPECT_EQ(json::to_string(value["installed"].array()[0]),
        R"({"arch":"","builtin_prompt":"","can_see_images":false,"file":"broken.gguf","fit":"ram",)"
        R"("has_system_role":false,"has_template":false,"layers":0,"license":"","mixture":false,"name":"Broken",)"
        R"("origin":{"created":null,"dataset":null,"generation":0,"hf_dir":null,"hf_repo":null,"hub_file":null,)"
        R"("mmproj_none":false,"mmproj_url":null,"source":"","trained_from":null},"override_written":false,)"
        R"("quant":"","sees_images":false,"size_bytes":11})");
}

// The repository is the two path parts after the base, with or without a file path behind them. An
// address outside the base gives an empty name.
TEST(LocalStatusPieces, CatalogueRepositories)
{
    test_support::ScopedEnv hub("QLM_BASE_HUB", "http://127.0.0.1:9/hub");
    EXPECT_EQ(catalog_repo("http://127.0.0.1:9/hub/unsloth/x-GGUF/resolve/main/x.gguf"), "unsloth/x-GGUF");
    EXPECT_EQ(catalog_repo("http://127.0.0.1:9/hub/unsloth/x-GGUF"), "unsloth/x-GGUF");
    EXPECT_EQ(catalog_repo("https://elsewhere.example/unsloth/x/resolve/main/x.gguf"), "");
    // This address begins with the same characters as the base, but "hubx" is another folder. The
    // comparison has to end at a slash.
    EXPECT_EQ(catalog_repo("http://127.0.0.1:9/hubx/a/resolve/b"), "");
}

// JSON has no way to write NaN or infinity, so such numbers have to become null before they reach
// the text.
TEST(LocalStatusPieces, NonFiniteParameterCountsAreNull)
{
    test_support::TempDir dir;
    auto state = new_local_provider({dir.path() / "a", dir.path()}, nullptr, "");
    CatalogEntry entry;
    entry.id = "odd";
    entry.params_b = std::numeric_limits<float>::quiet_NaN();
    entry.active_b = std::numeric_limits<float>::infinity();
    entry.size_bytes = 1;
    // The id of the best entry is passed in, which is why "odd" is marked best. One byte fits on
    // the card, and that gives "gpu" even though the memory is unknown.
    auto const entries = catalog_entries(*state, std::span(&entry, 1), {}, "odd", desk_machine(0, 8192));
    EXPECT_TRUE(entries[0]["params_b"].is_null());
    EXPECT_TRUE(entries[0]["active_b"].is_null());
    EXPECT_EQ(entries[0]["best"], json::Value(true));
    EXPECT_EQ(entries[0]["fit"], json::Value("gpu"));
}

// What a status keeps of a meta record stands only while the record and the folder stay as they
// were: each change below comes after a status that could have answered from what it kept.
TEST_F(LocalStatus, AChangedModelOrRecordIsSeenAfterAKeptOne)
{
    test_support::GgufModel head;
    head.architecture = "qwen3";
    model("m.gguf", head);
    auto const record = models() / "m.gguf.meta.json";
    auto const machine = desk_machine(16384);
    // Each call asks for a whole new status, so a value compared below was either read again or
    // taken from what an earlier status kept.
    auto const first = [&](std::string_view key) { return answer(machine)["installed"].array()[0][key]; };
    EXPECT_EQ(first("arch"), json::Value("qwen3"));
    ASSERT_TRUE(stdfs::exists(record));
    // The wait lets the record grow old enough to be kept, and the status after it does the
    // keeping. Without both, the next read would be fresh anyway and the test would prove nothing.
    auto const settle = [&] {
        test_support::wait_until_settled(record);
        EXPECT_EQ(answer(machine)["installed"].array().size(), 1u);
    };

    settle();
    auto text = test_support::get(record);
    auto const at = text.find("\"qwen3\"");
    ASSERT_NE(at, std::string::npos);
    // The name with its quotes has 7 characters before and after, so the size cannot give the
    // change away, and the position stays valid for the next replacement.
    text.replace(at, 7, "\"qwen4\""); // the same size, written in place
    put(record, text);
    EXPECT_EQ(first("arch"), json::Value("qwen4"));

    settle();
    text.replace(at, 7, "\"gemma\"");
    put(models() / "record.new", text);
    // This time another file takes the record's place, again with the same size, in contrast to
    // the write in place above.
    stdfs::rename(models() / "record.new", record);
    EXPECT_EQ(first("arch"), json::Value("gemma"));

    settle();
    // Only the model file changes here and its record is left alone, so the check must cover the
    // model as well.
    stdfs::resize_file(models() / "m.gguf", 5'000'000);
    EXPECT_EQ(first("size_bytes"), json::Value(std::uint64_t {5'000'000}));
    model("n.gguf");
    EXPECT_EQ(answer(machine)["installed"].array()[1]["file"], json::Value("n.gguf"));
    // The test leaves the record where it is; a record without its model must not keep the file in
    // the list.
    stdfs::remove(models() / "m.gguf");
    EXPECT_EQ(answer(machine)["installed"].array().size(), 1u);
}

} // namespace
} // namespace qlm::local

namespace qlm::local {
namespace {

std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

class LocalStatusTemplates : public testing::ModelsFolder {
protected:
    json::Value answer() { return status(*state, records::MachineInfo {}, {}); }
};

// A model file whose chat template cannot be probed is listed as one without a built-in prompt
// or a system role, and every file beside it is listed as it is.
TEST_F(LocalStatusTemplates, AFileWhoseTemplateCannotBeProbedLeavesTheOthersListed)
{
    struct Bad {
        char const* file;
        std::string chat_template;
    };
    // Each template is hard in its own way. The first chains 100,000 conditions. The second steps
    // from the lowest 64-bit number through -1 to 9223372036854775806, where one more step would
    // overflow. The third builds a list of four million numbers and joins it. The last opens
    // 4,194,304 brackets and closes none.
    Bad const bad[] = {
        {"a-chain.gguf", "{{ " + repeated("1 if false else ", 100'000) + "2 }}"},
        {"b-range.gguf",
            "{{ range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807)|list }}"},
        {"c-list.gguf", "{{ range(4000000)|list|join(',') }}"},
        {"d-brackets.gguf", "{{ " + repeated("[", 4 << 20) + " }}"},
    };
    test_support::GgufModel good;
    // The text before the loop does not depend on the messages, so it is what should be found as
    // the built-in prompt, without its line break.
    good.chat_template = "Be kind.\n{% for m in messages %}{{ m.content }}{% endfor %}";
    model("good.gguf", good);
    for (auto const& b : bad) {
        test_support::GgufModel head;
        head.chat_template = b.chat_template;
        model(b.file, head);
    }
    auto const value = answer();
    auto const& installed = value["installed"].array();
    // The indexes below rely on this count, so the test stops here if a file is missing.
    ASSERT_EQ(installed.size(), std::size(bad) + 1);
    // The prefixes a- to d- sort in the order of the table and before "good.gguf", so the same
    // index names the same file in both lists.
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].file);
        EXPECT_EQ(installed[i]["file"].as_string(), bad[i].file);
        // The template's presence is still reported, since it is known from the header; only what
        // probing would tell is left at its defaults.
        EXPECT_EQ(installed[i]["has_template"], json::Value(true));
        EXPECT_EQ(installed[i]["builtin_prompt"].as_string(), "");
        EXPECT_EQ(installed[i]["has_system_role"], json::Value(false));
    }
    EXPECT_EQ(installed[std::size(bad)]["file"].as_string(), "good.gguf");
    // The good file comes after the four bad ones, so its prompt shows that their failures did not
    // end the probing.
    EXPECT_EQ(installed[std::size(bad)]["builtin_prompt"].as_string(), "Be kind.");
}

} // namespace
} // namespace qlm::local
