/*
 * Tests models added from the user's own disk, with files made in a temporary folder.
 * inspect_local_model tells from a path what a model is, or gives an error. add_local_model
 * updates the custom list and records id and path in paths.json, while forget_local_path works on
 * that file alone. The weight files have a chosen size but no real content, since the verdicts
 * rest on names, sizes and description files. Refused models and failed writes must leave both the
 * list and the file as they were.
 */
#include "core/media/media.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sparse_file.hpp"
#include "tests/unit/config/faults.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>

namespace qlm::media {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::sparse_file;
using test_support::TempDir;

// Folds both outcomes into one string, so a row can expect either JSON or a message after "error:
// ".
std::string inspected(stdfs::path const& path)
{
    auto result = inspect_local_model(path.string());
    return result ? json::to_string(*result) : "error: " + result.error().message();
}

TEST(LocalModels, CheckpointFilesAreWholeModelsOnlyBetweenOneAndAHalfAndNineGigabytes)
{
    TempDir dir;
    struct Case {
        char const* name;
        std::uint64_t bytes;
        char const* expected;
    };
    // A GB is 10^9 bytes here. 1.4 and 9.5 GB are refused, 2.1 GB is read as Stable Diffusion 1.5
    // and 6.9 GB as XL. The gguf file has a size that would pass, so its extension is what refuses
    // it. Extensions match in upper case too, and labels drop the extension and turn _ and - into
    // spaces.
    Case const cases[] = {
        {"small-one.safetensors", 1'400'000'000,
            "error: That file is 1.4 GB and is not a whole model: a checkpoint the engine can run on its own is a "
            "Stable Diffusion 1.5 (about 2 to 4 GB) or XL (about 6 to 7 GB) file. A bigger file is one part of a "
            "model; its other parts live in a folder, so add the folder instead."},
        {"dream_shaper.safetensors", 2'100'000'000,
            R"({"class":"stable-diffusion-1.5","is_file":true,"kind":"image","label":"dream shaper","ok":true,"part_gb":2.0999999046325684,"size_gb":2.0999999046325684})"},
        {"XL-BASE.SAFETENSORS", 6'900'000'000,
            R"({"class":"stable-diffusion-xl","is_file":true,"kind":"image","label":"XL BASE","ok":true,"part_gb":6.900000095367432,"size_gb":6.900000095367432})"},
        {"part.ckpt", 9'500'000'000, "error: That file is 9.5 GB and is not"},
        {"model.gguf", 2'000'000'000,
            "error: The engine reads model folders and checkpoint files (.safetensors or .ckpt). model.gguf is neither."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sparse_file(dir.path() / c.name, c.bytes);
        // Comparing only the start lets the 9.5 GB row leave out the rest of its message.
        EXPECT_TRUE(inspected(dir.path() / c.name).starts_with(c.expected)) << inspected(dir.path() / c.name);
    }
    EXPECT_EQ(inspected(dir.path() / "gone.pt"), "error: " + (dir.path() / "gone.pt").string() + " was not found.");
}

TEST(LocalModels, FoldersAreReadByTheirDescriptionFile)
{
    TempDir dir;
    // The weights sit one level down, so their size must be gathered through subfolders. The calls
    // run while the table below is built, so the folders exist before the loop starts.
    auto const folder = [&](std::string const& name, std::string const& file, std::string const& description,
                            std::uint64_t weights) {
        auto const path = dir.path() / name;
        put(path / file, description);
        sparse_file(path / "weights" / "part.safetensors", weights);
        return path;
    };
    // The members that depend on the case; the rest are checked below.
    struct Case {
        stdfs::path path;
        char const* expected;
    };
    // 40 MB of weights is refused, 60 MB passes. The class is lower-cased and can come from
    // _class_name, architectures or model_type. WanAudio matches both a video and a music word,
    // and video wins.
    Case const cases[] = {
        {folder("thin", "model_index.json", R"({"_class_name":"StableDiffusionPipeline"})", 40'000'000),
            "error: That folder holds a description of a model but not its weights (40 MB in all). The engine "
            "needs the whole model."},
        {folder("Music_Gen", "config.json", R"({"architectures":["MusicGenForCausalLM"]})", 60'000'000),
            "musicgenforcausallm music Music Gen"},
        // The video words are looked for first.
        {folder("wan-audio", "config.json", R"({"model_type":"WanAudio"})", 60'000'000), "wanaudio video wan audio"},
        {folder("both", "config.json", R"({"model_type":"x"})", 60'000'000), "fluxpipeline image both"},
        {folder("shelf", "config.json", R"({"_class_name":"ltx"})", 60'000'000), "ltx video shelf"},
        {folder("nothing", "weights.txt", "", 60'000'000),
            "error: That folder is not a model the engine can read. A model folder holds a model_index.json (or "
            "config.json) with the model's parts beside it. A single checkpoint file works too."},
    };
    // model_index.json decides over config.json; one that is a folder is passed over.
    put(dir.path() / "both" / "model_index.json", R"({"_class_name":"FluxPipeline"})");
    // Putting a file below model_index.json makes that name a folder, so config.json has to supply
    // the ltx class.
    put(dir.path() / "shelf" / "model_index.json" / "inner", "");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto result = inspect_local_model(c.path.string());
        if (!result) {
            EXPECT_EQ("error: " + result.error().message(), c.expected);
            continue;
        }
        auto const& found = *result;
        EXPECT_EQ(fmt::format("{} {} {}", found["class"].string(), found["kind"].string(), found["label"].string()),
            c.expected);
        EXPECT_EQ(found["ok"], json::Value(true));
        EXPECT_EQ(found["is_file"], json::Value(false));
        // 60,000,000 bytes are 0.06 GB; the tolerance leaves room for the small description file
        // and for float rounding.
        EXPECT_NEAR(*found["size_gb"].as_f64(), 0.06, 0.0001);
        EXPECT_NEAR(*found["part_gb"].as_f64(), 0.06, 0.0001);
    }
}

TEST(LocalModels, TheLargestPartFollowsNoLink)
{
    TempDir dir;
    put(dir.path() / "m" / "model_index.json", R"({"_class_name":"FluxPipeline"})");
    sparse_file(dir.path() / "m" / "unet.safetensors", 60'000'000);
    sparse_file(dir.path() / "elsewhere" / "huge.bin", 5'000'000'000);
    // Both links lead to the 5 GB file; following either would raise part_gb from 0.06 to 5.
    stdfs::create_symlink(dir.path() / "elsewhere" / "huge.bin", dir.path() / "m" / "huge.bin");
    stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "m" / "more");
    auto const result = inspect_local_model((dir.path() / "m").string());
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_FLOAT_EQ(static_cast<float>(*(*result)["part_gb"].as_f64()), 0.06F);
}

TEST(LocalModels, AddingNamesEachPathOnceAndWritesPathsJson)
{
    TempDir dir;
    config::DataPaths paths {dir.path() / "account", dir.path() / "data"};
    auto const one = dir.path() / "a" / "My_Model";
    auto const two = dir.path() / "b" / "My_Model";
    for (auto const& folder : {one, two}) {
        put(folder / "model_index.json", R"({"_class_name":"StableDiffusionXLPipeline"})");
        sparse_file(folder / "unet.safetensors", 60'000'000);
    }
    std::vector<config::CustomMedia> custom;
    EXPECT_EQ(add_local_model(custom, paths, one.string(), "image", "  "), "local/my-model");
    // Both folder names reduce to my-model, so the second path gets the suffix -2.
    EXPECT_EQ(add_local_model(custom, paths, two.string(), "video", "Second"), "local/my-model-2");
    // This path is already known, so it keeps its id. Its old entry gives way to one at the end of
    // the list, which is why my-model-2 is custom[0] below. The label is replaced, but speech does
    // not become the kind.
    EXPECT_EQ(add_local_model(custom, paths, one.string(), "speech", "Again"), "local/my-model");
    ASSERT_EQ(custom.size(), 2U);
    EXPECT_EQ(custom[0].repo, "local/my-model-2");
    EXPECT_EQ(custom[0].kind, "video");
    auto const& first = custom[1];
    EXPECT_EQ(std::tie(first.repo, first.kind, first.label, first.license, first.gated),
        std::make_tuple("local/my-model", "image", "Again", "Your own copy", false));
    EXPECT_NEAR(first.size_gb, 0.06, 0.0001);
    EXPECT_NEAR(first.part_gb, 0.06, 0.0001);
    EXPECT_EQ(get(local_paths_file(paths)),
        "{\n  \"local/my-model\": \"" + one.string() + "\",\n  \"local/my-model-2\": \"" + two.string() + "\"\n}");
    EXPECT_EQ(read_local_paths(paths).size(), 2U);

    // A checkpoint file is a picture model only; a refusal changes nothing.
    sparse_file(dir.path() / "sd.safetensors", 2'000'000'000);
    // A 2 GB checkpoint would pass inspection; asking for the kind music is what gets it refused.
    auto refused = add_local_model(custom, paths, (dir.path() / "sd.safetensors").string(), "music", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "A single checkpoint file is read as a picture model. For video or music, add the model's folder.");
    EXPECT_EQ(custom.size(), 2U);
    EXPECT_EQ(read_local_paths(paths).size(), 2U);

    forget_local_path(paths, "local/my-model");
    // An id that is not listed changes nothing. Once the last listed one is gone, the file remains
    // and holds {}.
    forget_local_path(paths, "local/never");
    EXPECT_EQ(get(local_paths_file(paths)), "{\n  \"local/my-model-2\": \"" + two.string() + "\"\n}");
    forget_local_path(paths, "local/my-model-2");
    EXPECT_EQ(get(local_paths_file(paths)), "{}");
}

TEST(LocalModels, AFailedWriteOfPathsJsonKeepsTheOldFileAndTheList)
{
    TempDir dir;
    config::DataPaths paths {dir.path() / "account", dir.path() / "data"};
    for (auto const* name : {"first", "second"}) {
        put(dir.path() / name / "model_index.json", R"({"_class_name":"FluxPipeline"})");
        sparse_file(dir.path() / name / "unet.safetensors", 60'000'000);
    }
    std::vector<config::CustomMedia> custom;
    ASSERT_TRUE(add_local_model(custom, paths, (dir.path() / "first").string(), "image", ""));
    auto const before = get(local_paths_file(paths));
    {
        // The braces limit each fault object to a single add, so the two failures are tested
        // apart.
        test_faults::FailingRename refused("paths.json");
        EXPECT_FALSE(add_local_model(custom, paths, (dir.path() / "second").string(), "image", ""));
        EXPECT_EQ(refused.refused(), 1);
    }
    {
        // The second entry adds more than 10 bytes, as its quoted id alone takes 14, so a cut at
        // the old size plus 10 falls inside the new text.
        test_faults::ShortWrites cut(before.size() + 10);
        EXPECT_FALSE(add_local_model(custom, paths, (dir.path() / "second").string(), "image", ""));
    }
    EXPECT_EQ(get(local_paths_file(paths)), before);
    // The list may grow only after the file is written, so it still holds the first model alone.
    EXPECT_EQ(custom.size(), 1U);
    std::vector<std::string> left;
    for (auto const& entry : stdfs::directory_iterator(local_paths_file(paths).parent_path()))
        left.push_back(entry.path().filename().string());
    // Neither failed attempt may leave another file beside paths.json.
    EXPECT_EQ(left, std::vector<std::string> {"paths.json"});
}

} // namespace
} // namespace qlm::media
