/*
 * Tests model_fit, which rates a model as gpu, offload, split, ram or tight from its sizes and the
 * machine's memory, and catalog_entries, which turns models into JSON entries. Both take models
 * built by model_of, with single fields changed where a case needs it. The CatalogContext carries
 * the settings, the memory size and two callbacks, so disk use and stopped downloads are made up
 * by the test.
 */
#include "core/media/media.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace qlm::media {
namespace {

// The repo is derived from the id: sdxl becomes maker/sdxl, which the catalogue test relies on in
// custom_repos and in its disk callback.
MediaModel model_of(std::string id, std::string kind, float total_gb, float part_gb = 0, bool cpu_ok = true)
{
    MediaModel model;
    model.id = std::move(id);
    model.kind = std::move(kind);
    model.repo = "maker/" + model.id;
    model.total_gb = total_gb;
    model.part_gb = part_gb;
    model.cpu_ok = cpu_ok;
    return model;
}

TEST(MediaCatalog, FitRule)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        char const* name;
        MediaModel model;
        // No value means no card; a NaN size is expected to rate the same way.
        std::optional<float> vram;
        // System memory matters once the card cannot hold the whole model. A 20 GB model with a 12
        // GB part on an 8 GB card is split with 32 GB of memory but tight with 23; without a card,
        // a 6 GB model is ram at 16 GB and tight at 15.
        float ram;
        char const* fit;
    };
    // A picture model needs 1.5 GB of card memory beyond its total: 8 + 1.5 = 9.5 still gives gpu.
    // A video model needs more: 14 GB on a 16 GB card leaves 2 GB and falls to offload, while a 17
    // GB card leaves 3 and gives gpu.
    Case const cases[] = {
        {"picture model on a 16 GB card", model_of("p", "image", 8), 16, 8, "gpu"},
        {"exactly enough", model_of("p", "image", 8), 9.5F, 8, "gpu"},
        {"a video model on the same card needs more room", model_of("v", "video", 14, 0, false), 16, 32,
            "offload"},
        {"a video model with room to spare", model_of("v", "video", 14, 0, false), 17, 8, "gpu"},
        {"video model on a card too small even for offload", model_of("v", "video", 14, 14, false), 16, 8,
            "tight"},
        {"offload", model_of("o", "image", 20, 10), 12, 32, "offload"},
        {"offload without the memory", model_of("o", "image", 20, 10), 12, 16, "tight"},
        {"split", model_of("s", "image", 20, 12), 8, 32, "split"},
        {"split without the memory", model_of("s", "image", 20, 12), 8, 23, "tight"},
        {"a 3.5 GB card never splits", model_of("s", "image", 20, 12), 3.5F, 64, "ram"},
        {"a 3.5 GB card never splits, processor refused", model_of("s", "image", 20, 12, false), 3.5F, 64,
            "tight"},
        {"no card, enough memory", model_of("r", "image", 6), std::nullopt, 16, "ram"},
        {"no card, too little memory", model_of("r", "image", 6), std::nullopt, 15, "tight"},
        {"no card, no processor", model_of("r", "image", 6, 0, false), std::nullopt, 64, "tight"},
        {"a card size that is not a number", model_of("n", "image", 1), nan, 16, "ram"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_fit(c.model, c.vram, c.ram), c.fit);
    }
}

TEST(MediaCatalog, EntriesInCatalogueOrder)
{
    auto flux = model_of("flux", "image", 1.1F, 0.5F);
    flux.repo = "black-forest-labs/FLUX.2-klein-4B";
    flux.label = "Flux";
    // The lower-case phrase in this blurb makes the entry gated; sdxl has the same words in other
    // letter case and must not be.
    flux.blurb = "Fast. The maker asks you to accept its terms first.";
    flux.license = "apache-2.0";
    flux.size_gb = 1.1F;
    flux.commercial = true;
    auto sdxl = model_of("sdxl", "image", 7);
    sdxl.blurb = "Accept Its Terms is not the phrase.";
    sdxl.size_gb = std::numeric_limits<float>::infinity();
    auto old = model_of("old", "image", 2);
    // No setting names this legacy model, so the first call drops it: six models in, five entries
    // out.
    old.legacy = true;
    auto old_video = model_of("old-video", "video", 2);
    old_video.legacy = true;
    auto qwen = model_of("qwen", "image", 2);
    qwen.repo = "Qwen/Qwen-Image-Edit";
    auto music = model_of("song", "music", 2);
    music.repo = "someone/Qwen-Image-music";

    std::set<std::string> looked_up;
    CatalogContext context;
    context.video_model = "old-video";
    context.ram_gb = 16;
    context.custom_repos = {"maker/sdxl"};
    context.hub_base = "http://127.0.0.1:9/hub";
    context.disk_size = [&](std::string_view repo) -> std::uint64_t {
        looked_up.insert(std::string(repo));
        return repo == "maker/sdxl" ? 1234 : 0;
    };
    context.has_stopped_download = [](std::string_view repo) { return repo == "Qwen/Qwen-Image-Edit"; };

    auto entries = catalog_entries({flux, sdxl, old, old_video, qwen, music}, context);
    ASSERT_EQ(entries.size(), 5U);
    // One entry is pinned whole, with sorted keys. The page is hub_base, a slash and the repo.
    // 1.1F widened to double prints as 1.100000023841858, while 0.5 is exact.
    EXPECT_EQ(json::to_string(entries[0]),
        R"({"blurb":"Fast. The maker asks you to accept its terms first.","commercial":true,"cpu_ok":true,)"
        R"("custom":false,"fit":"ram","gated":true,"id":"flux","kept_bytes":0,"kind":"image","label":"Flux",)"
        R"("legacy":false,"license":"apache-2.0","page":"http://127.0.0.1:9/hub/black-forest-labs/FLUX.2-klein-4B",)"
        R"("part_gb":0.5,"partial":false,"pictures":"edits","repo":"black-forest-labs/FLUX.2-klein-4B",)"
        R"("size_gb":1.100000023841858,"total_gb":1.100000023841858})");
    struct Row {
        char const* id;
        char const* pictures;
        bool gated;
        bool custom;
        bool partial;
        std::uint64_t kept;
    };
    Row const rows[] = {
        {"sdxl", "redraws", false, true, false, 1234},
        {"old-video", "", false, false, false, 0}, // a video setting still names it
        {"qwen", "edits", false, false, true, 0},
        {"song", "", false, false, false, 0}, // only pictures have a picture capability
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& row = rows[i];
        // entries[0] was checked in full above, so row 0 belongs to entries[1].
        auto const& entry = entries[i + 1];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(entry["id"].string(), row.id);
        EXPECT_EQ(entry["pictures"].string(), row.pictures);
        EXPECT_EQ(entry["gated"].bool_value(), row.gated);
        EXPECT_EQ(entry["custom"].bool_value(), row.custom);
        EXPECT_EQ(entry["partial"].bool_value(), row.partial);
        EXPECT_EQ(entry["kept_bytes"].u64(), row.kept);
    }
    EXPECT_TRUE(entries[1]["size_gb"].is_null()) << "a number that is not finite";
    EXPECT_TRUE(entries[2]["legacy"].bool_value());
    // The left-out legacy model is not looked up on disk.
    EXPECT_FALSE(looked_up.contains("maker/old"));
    EXPECT_EQ(looked_up.size(), 5U);

    // Naming the legacy model in the image setting brings it back. This call shares the disk
    // callback, so it has to follow the checks on looked_up.
    context.image_model = "old";
    EXPECT_EQ(catalog_entries({old}, context).size(), 1U);
}

} // namespace
} // namespace qlm::media
