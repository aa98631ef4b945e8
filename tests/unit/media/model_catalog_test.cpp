/*
 * Checks the catalogue of media models and the functions that find and measure their files. The
 * catalogue tests compare the built-in entries, and the merge of a user's own models into them,
 * with fixed ids, sizes and texts. A table drives the pattern matcher that tells which paths a
 * pattern covers. The last test fills one scratch directory step by step with a hub cache, a local
 * folder and a file of local paths, and asks after each step what is seen, so its steps cannot be
 * reordered.
 */
#include "core/media/media.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::media {
namespace {

// The part size of 0 means that none was given; model_catalog then puts the whole size in its
// place.
config::CustomMedia custom_of(std::string repo, std::string kind, float size_gb = 3, float part_gb = 0)
{
    config::CustomMedia custom;
    custom.repo = std::move(repo);
    custom.kind = std::move(kind);
    custom.label = "Mine";
    custom.size_gb = size_gb;
    custom.part_gb = part_gb;
    return custom;
}

// The entry of that id among `models`; a failure without one.
MediaModel const& entry(std::span<MediaModel const> models, std::string_view id)
{
    // Static because a reference is returned: after the failure is recorded the caller still reads
    // a valid empty entry, and nothing dereferences the end iterator.
    static MediaModel const none;
    auto found = std::ranges::find(models, id, &MediaModel::id);
    if (found == models.end()) {
        ADD_FAILURE() << "no entry " << id;
        return none;
    }
    return *found;
}

TEST(MediaModelCatalog, BuiltInEntriesInTheirOrder)
{
    auto const& builtin = builtin_catalog();
    // Fatal, since front() and back() must not be called on an empty range.
    ASSERT_FALSE(builtin.empty());
    EXPECT_EQ(builtin.front().id, "z-image-turbo");
    EXPECT_EQ(builtin.back().id, "musicgen-medium");
    auto const& sdxl = entry(builtin, "sdxl");
    EXPECT_EQ(sdxl.repo, "stabilityai/stable-diffusion-xl-base-1.0");
    EXPECT_TRUE(sdxl.fp16_variant);
    // The half-size weights and the configs, never the full-size weights beside them.
    for (auto const* part : {"model_index.json", "unet/config.json",
             "unet/diffusion_pytorch_model.fp16.safetensors", "vae/diffusion_pytorch_model.fp16.safetensors"})
        EXPECT_NE(std::ranges::find(sdxl.allow, part), sdxl.allow.end()) << part;
    // Both sides have to agree, so a pattern that ends in .safetensors must also end in
    // .fp16.safetensors. unet/config.json passes with false on both sides;
    // unet/diffusion_pytorch_model.safetensors would give true and false and fail.
    for (auto const& pattern : sdxl.allow)
        EXPECT_EQ(pattern.ends_with(".safetensors"), pattern.ends_with(".fp16.safetensors")) << pattern;
    EXPECT_EQ(entry(builtin, "ltx-video").allow, std::vector<std::string> {"none"});
    EXPECT_EQ(entry(builtin, "musicgen-small").allow,
        (std::vector<std::string> {"*.json", "model.safetensors", "spiece.model"}));
    // Gathered in catalogue order, so the comparison pins which entries are legacy and also how
    // they follow one another.
    std::vector<std::string> legacy;
    for (auto const& model : builtin)
        if (model.legacy)
            legacy.push_back(model.id);
    EXPECT_EQ(legacy, (std::vector<std::string> {"flux-schnell", "ltx-video", "musicgen-medium"}));
    std::vector<std::string_view> sizes;
    for (auto const& size : whisper_sizes())
        sizes.push_back(size.id);
    EXPECT_EQ(sizes, (std::vector<std::string_view> {"tiny", "base", "small", "medium", "large-v3"}));
    ASSERT_FALSE(kokoro_voices().empty());
    EXPECT_EQ(kokoro_voices().front().id, "af_heart");
}

TEST(MediaModelCatalog, AddedModelsFollowTheBuiltInOnes)
{
    config::MediaConfig media;
    // The kind is one the catalogue does not know, and the entry comes out as an image.
    auto gated = custom_of("maker/picture", "anything");
    gated.gated = true;
    // Four entries make two additions. The second repeats a built-in repository and is dropped;
    // the fourth repeats the first and is dropped too, or the entry's kind would come out as
    // music.
    media.custom = {
        gated,
        custom_of("stabilityai/stable-diffusion-xl-base-1.0", "image"), // already built in
        custom_of("local/my-model", "video", 4, 2),
        custom_of("maker/picture", "music"), // the same repository again
    };
    auto const catalogue = model_catalog(media);
    // After the built-in ones, each repository once, in the order added.
    ASSERT_EQ(catalogue.size(), builtin_catalog().size() + 2);
    // The first index past the built-in entries. The size check above has to be fatal, or this
    // access and the one after it could run out of range.
    auto const& hub = catalogue[builtin_catalog().size()];
    EXPECT_EQ(hub.id, "hf:maker/picture");
    EXPECT_EQ(hub.kind, "image");
    EXPECT_EQ(hub.blurb,
        "Added from the Hugging Face library (maker/picture). Its maker asks you to accept its terms on Hugging Face first.");
    EXPECT_EQ(hub.license, "see its page");
    EXPECT_EQ(hub.allow.size(), 16U);
    EXPECT_EQ(hub.part_gb, 3.0F) << "no part size given: the whole size";
    auto const& own = catalogue[builtin_catalog().size() + 1];
    EXPECT_EQ(own.id, "hf:local/my-model");
    EXPECT_EQ(own.kind, "video");
    // A repository under local/ gets this text where maker/picture got the one about Hugging Face.
    EXPECT_TRUE(own.blurb.starts_with("Added from a file or folder on this computer."));
    EXPECT_EQ(own.total_gb, 4.0F);
    EXPECT_EQ(own.part_gb, 2.0F);
}

TEST(MediaModelCatalog, PatternsAndLocalNames)
{
    struct Case {
        char const* pattern;
        char const* path;
        bool matches;
    };
    Case const cases[] = {
        {"vae/*", "vae/config.json", true},
        {"vae/*", "vae/sub/x.bin", true},
        {"vae/*", "vae", false},
        {"vae/*", "vaex/config.json", false},
        {"/*", "/x", true},
        {"*", "anything", false},
        {"*.json", "a.json", false},
        {"model_index.json", "model_index.json", true},
        {"model_index.json", "Model_index.json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
        EXPECT_EQ(pattern_matches(c.pattern, c.path), c.matches);
    }
    // The prefix counts only with its slash and at the very start of the name.
    EXPECT_TRUE(is_local_model("local/x"));
    EXPECT_FALSE(is_local_model("local"));
    EXPECT_FALSE(is_local_model("maker/local/x"));
}

TEST(MediaModelFiles, DiskSizeAndStoppedDownloads)
{
    test_support::TempDir dir;
    config::DataPaths const paths {dir.path(), dir.path()};
    // The slash of maker/name becomes two dashes in both places, and the cache folder carries
    // models-- in front as well.
    auto const cache = hub_cache_dir(paths, "maker/name");
    EXPECT_EQ(cache, dir.path() / "models/media/hub/hub/models--maker--name");
    EXPECT_EQ(local_model_dir(paths, "maker/name"), dir.path() / "models/media/local/maker--name");
    // These questions come before anything is created, so the later check that no models folder
    // exists proves that asking only reads.
    EXPECT_FALSE(has_stopped_download(paths, "maker/name")) << "no cache";
    EXPECT_EQ(model_disk_size(paths, "maker/name"), 0U);
    EXPECT_EQ(media_dir(paths), dir.path() / "models/media");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "models")) << "asking where and how much made a folder";
    std::filesystem::create_directories(cache / "blobs");
    EXPECT_FALSE(has_stopped_download(paths, "maker/name")) << "an empty blobs folder";
    test_support::put(cache / "blobs" / "abc", std::string(100, 'x'));
    // The .incomplete ending is what tells a stopped download from a finished blob. Its bytes take
    // up disk space all the same and are counted below.
    test_support::put(cache / "blobs" / "def.incomplete", std::string(20, 'x'));
    EXPECT_TRUE(has_stopped_download(paths, "maker/name"));
    test_support::put(local_model_dir(paths, "maker/name") / "unet" / "w.bin", std::string(5, 'x'));
    // 100 bytes of the finished blob, 20 of the incomplete one and 5 from the local folder: the
    // size adds up both places.
    EXPECT_EQ(model_disk_size(paths, "maker/name"), 125U);

    auto const own_file = dir.path() / "elsewhere" / "mine.safetensors";
    test_support::put(own_file, std::string(42, 'x'));
    test_support::put(dir.path() / "elsewhere" / "folder" / "part.bin", std::string(8, 'x'));
    // The paths go into the JSON unescaped, which works as long as the scratch path holds no quote
    // or backslash.
    test_support::put(local_paths_file(paths),
        "{\n  \"local/file\": \"" + own_file.string() + "\",\n  \"local/folder\": \"" + (dir.path() / "elsewhere" / "folder").string()
            + "\"\n}");
    // For a local/ name the size is taken where the path file points: a file by its own length, a
    // folder by what lies in it.
    EXPECT_EQ(model_disk_size(paths, "local/file"), 42U);
    EXPECT_EQ(model_disk_size(paths, "local/folder"), 8U);
    EXPECT_EQ(model_disk_size(paths, "local/unknown"), 0U) << "a name paths.json does not hold";
    // The file is valid JSON, but a number where a path belongs leaves the mapping empty. The 42
    // bytes are still on disk and no longer counted, because nothing leads to them.
    test_support::put(local_paths_file(paths), "{\"local/file\": 7}");
    EXPECT_TRUE(read_local_paths(paths).empty()) << "not an object of texts";
    EXPECT_EQ(model_disk_size(paths, "local/file"), 0U);
}

} // namespace
} // namespace qlm::media
