/*
 * Builds the JSON entries of the media catalogue and rates how each model fits the memory of this
 * computer. catalog_entries walks the models in order and joins their own fields with facts from
 * the context: memory, disk use, stopped downloads and custom repositories.
 */
#include "core/media/media.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qlm::media {

namespace {

bool is_chosen(CatalogContext const& context, std::string_view id)
{
    return context.image_model == id || context.video_model == id || context.music_model == id;
}

// What a picture model can do with a picture it is given.
std::string_view pictures(MediaModel const& model)
{
    if (model.kind != "image")
        return "";
    // The match is by case-sensitive part of the repository name, so a new editing model needs its
    // name added here.
    for (std::string_view edits : {"FLUX.2-klein", "flux-3", "Qwen-Image"}) {
        if (model.repo.find(edits) != std::string::npos)
            return "edits";
    }
    return "redraws";
}

} // namespace

// With 6.9 GB in total and a largest part of 5.1 GB, a picture model is "gpu" from 8.4 GB of
// graphics memory and "offload" from 6.6 GB if there is 10.9 GB of RAM. With the same RAM, a 5 GB
// card gives "split".
std::string_view model_fit(MediaModel const& model, std::optional<float> vram_gb, float ram_gb)
{
    float const overhead = model.kind == "video" ? 3.0F : 1.5F;
    float const need = model.total_gb;
    float const ram = ram_gb;
    // A 2.7 GB model marked cpu_ok needs 2 * 2.7 + 4 = 9.4 GB of RAM to be "ram".
    auto memory_rule = [&] { return model.cpu_ok && ram >= 2.0F * need + 4.0F ? "ram" : "tight"; };
    // Every comparison with a value that is not a number is false, which leads to the memory rule.
    if (vram_gb) {
        float const vram = *vram_gb;
        if (vram >= overhead + need)
            return "gpu";
        if (vram >= overhead + model.part_gb)
            return ram >= need + 4.0F ? "offload" : memory_rule();
        if (vram >= 4.0F && ram >= need + 4.0F)
            return "split";
    }
    return memory_rule();
}

std::vector<json::Value> catalog_entries(
    std::vector<MediaModel> const& catalogue, CatalogContext const& context)
{
    std::vector<json::Value> entries;
    for (auto const& model : catalogue) {
        if (model.legacy && !is_chosen(context, model.id))
            continue;
        // "gated" is read from the wording of the blurb, so rewording "accept its terms" there
        // changes this flag.
        entries.push_back(json::Object {
            {"id", model.id},
            {"kind", model.kind},
            {"label", model.label},
            {"blurb", model.blurb},
            {"repo", model.repo},
            {"size_gb", model.size_gb},
            {"total_gb", model.total_gb},
            {"part_gb", model.part_gb},
            {"cpu_ok", model.cpu_ok},
            {"license", model.license},
            {"commercial", model.commercial},
            {"fit", std::string(model_fit(model, context.vram_gb, context.ram_gb))},
            {"legacy", model.legacy},
            {"kept_bytes", context.disk_size(model.repo)},
            {"partial", context.has_stopped_download(model.repo)},
            {"pictures", std::string(pictures(model))},
            {"gated", model.blurb.find("accept its terms") != std::string::npos},
            {"custom", std::ranges::find(context.custom_repos, model.repo) != context.custom_repos.end()},
            {"page", fmt::format("{}/{}", context.hub_base, model.repo)},
        });
    }
    return entries;
}

} // namespace qlm::media
