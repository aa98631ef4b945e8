/*
 * Builds the JSON picture of the local models: the catalog with a recommendation, the installed
 * files, running downloads, the runtime and the saved variants. The full status overload reads the
 * models folder once and hands that listing to the parts that need it, then marks the catalog
 * entry that recommended_id picked for this machine. The short overload first gathers the machine
 * and runtime facts, which a caller may also supply itself. Only the served model is read under a
 * lock here.
 */
#include "core/local/status.hpp"

#include "core/base/text.hpp"
#include "core/downloads/downloads.hpp"
#include "core/fs/fs.hpp"
#include "core/local/machine.hpp"
#include "core/local/model_hub.hpp"
#include "core/local/models.hpp"
#include "core/records/runtime_status.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

namespace qlm::local {

namespace stdfs = std::filesystem;

namespace {

constexpr char RUNTIME_DOWNLOAD[] = "llama.part";

// JSON has no way to write NaN or infinity, so such a value becomes null.
json::Value finite_or_null(float value)
{
    return std::isfinite(value) ? json::Value(value) : json::Value();
}

// IEEE total order of 32-bit floats, as the recommendation compares parameter counts.
std::int32_t total_order_key(float value)
{
    auto const bits = std::bit_cast<std::int32_t>(value);
    // Negative floats grow in magnitude as their bits count up, so their lower 31 bits are flipped
    // to make -2 sort below -1 as integers. Unlike a plain float comparison, this also gives NaN a
    // fixed place.
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

bool is_mixture(CatalogEntry const& entry)
{
    return entry.active_b > 0;
}

// The names in a folder, for answering "is it there" about many files with one listing.
std::set<std::string, std::less<>> names_in(stdfs::path const& folder)
{
    std::set<std::string, std::less<>> names;
    std::error_code code;
    // The error code keeps a missing folder from throwing: it simply yields an empty set. An error
    // midway ends the walk and keeps the names read so far.
    for (stdfs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
        names.insert(util::file_name_text(it->path()));
    return names;
}

json::Array downloading_models(ModelsListing const& listing)
{
    json::Array names;
    for (auto const& name : listing.names) {
        if (!name.ends_with(".part"))
            continue;
        auto const entry = downloads::get(name);
        // A partial file on disk is not enough, since a download may have stopped and left it
        // behind; its entry must be running. The last 5 characters are ".part", so "a.gguf.part"
        // is listed as "a.gguf".
        if (entry && entry->running())
            names.push_back(name.substr(0, name.size() - 5));
    }
    return names;
}

json::Value runtime_object(LocalState& state)
{
    std::optional<std::string> active;
    {
        // The name is copied out and the lock released before the runner table is asked, so
        // served_mutex is not held during that call.
        std::lock_guard lock(state.served_mutex);
        if (state.served)
            active = state.served->file;
    }
    // The runner table may be absent, in which case nothing counts as running.
    bool const running = state.runners && runners::status(*state.runners, "local-runtime").running;
    auto const download = downloads::get(RUNTIME_DOWNLOAD);
    auto const again = downloads::get(RUNTIME_DOWNLOAD);
    return json::Object {
        {"active", active ? json::Value(*active) : json::Value()},
        {"download", download ? records::progress_to_value(download->progress) : json::Value()},
        {"downloading", again && again->running()},
        {"installed", runtime_installed(state)},
        {"path", runtime::llama_server_path(state.data_root).string()},
        {"port", RUNNER_PORT},
        {"running", running},
        {"version", text::to_valid_utf8(runtime::llama_version(state.data_root))},
    };
}

} // namespace

RuntimeFacts runtime_facts(LocalState const& state)
{
    json::Array components;
    for (auto const& part : runtime::parts_status(state.data_root))
        components.push_back(records::part_to_value(part));
    json::Array engine;
    for (auto& key : runtime::engine_parts(state.data_root))
        engine.push_back(text::to_valid_utf8(key));
    return {.components = std::move(components), .engine_parts = std::move(engine)};
}

std::string catalog_repo(std::string_view url)
{
    auto const prefix = runtime::base_address(runtime::Base::Hub) + "/";
    if (!url.starts_with(prefix))
        return {};
    auto const rest = url.substr(prefix.size());
    // "owner/repo/resolve/main/a.gguf" after the prefix gives "owner/repo". Without "/resolve/"
    // the find returns npos and the whole rest is kept. An address outside the hub base has
    // already given an empty text.
    return std::string(rest.substr(0, rest.find("/resolve/")));
}

// Picks the entry with the most parameters among those that fit as "gpu" or "moe", and turns to
// "ram" only when there is none. Ties differ between the passes: with sizes 8, 14 and 14, the
// first pass takes the later 14 because of >=, the second the earlier one because of >. If nothing
// fits in these ways, there is no recommendation.
std::optional<std::string> recommended_id(
    std::span<CatalogEntry const> entries, records::MachineInfo const& machine)
{
    CatalogEntry const* best = nullptr;
    for (auto const& entry : entries) {
        auto const fit = fit_class(machine, entry.size_bytes, is_mixture(entry));
        if ((fit == "gpu" || fit == "moe")
            && (!best || total_order_key(entry.params_b) >= total_order_key(best->params_b)))
            best = &entry;
    }
    if (!best)
        for (auto const& entry : entries)
            if (fit_class(machine, entry.size_bytes, is_mixture(entry)) == "ram"
                && (!best || total_order_key(entry.params_b) > total_order_key(best->params_b)))
                best = &entry;
    if (!best)
        return std::nullopt;
    return best->id;
}

json::Array catalog_entries(LocalState const& state, std::span<CatalogEntry const> entries,
    std::span<InstalledFile const> installed, std::optional<std::string> const& best_id,
    records::MachineInfo const& machine)
{
    auto const& models = state.models;
    json::Array out;
    for (auto const& entry : entries) {
        // Installed means that a file of exactly the catalog's file name is in the listing;
        // content and size are not compared.
        bool const is_installed
            = std::ranges::any_of(installed, [&](auto const& file) { return file.name == entry.file; });
        out.push_back(json::Object {
            {"active_b", finite_or_null(entry.active_b)},
            {"best", best_id && *best_id == entry.id},
            {"blurb", entry.blurb},
            {"download", hub_file_state(models / fmt::format("{}.part", entry.file))},
            {"file", entry.file},
            {"fit", fit_class(machine, entry.size_bytes, is_mixture(entry))},
            {"hf_repo", entry.base_repo},
            {"id", entry.id},
            {"installed", is_installed},
            {"license", entry.license},
            {"name", entry.name},
            {"params_b", finite_or_null(entry.params_b)},
            {"picture_download", hub_file_state(image_part_path(models, with_part_extension(entry.file)))},
            {"repo", catalog_repo(entry.url)},
            {"sees_pictures", !entry.mmproj_url.empty()},
            {"size_bytes", entry.size_bytes},
        });
    }
    return out;
}

json::Array installed_entries(
    LocalState const& state, std::span<InstalledFile const> installed, records::MachineInfo const& machine)
{
    auto const& models = state.models;
    // The empty name serves only to reach the folder that holds the template files. One listing of
    // each folder replaces a disk lookup per installed model in the loop below.
    auto const templates = names_in(template_path(models, "").parent_path());
    auto const picture_parts = names_in(image_part_path(models, "").parent_path());
    json::Array out;
    for (auto const& file : installed) {
        auto const kept = kept_model_info(state, file.name);
        // This refers into what `kept` holds, so `kept` must live to the end of the loop body.
        auto const& meta = *kept;
        static auto const NO_HEADER = [] {
            records::GgufMeta none;
            // Set outright, so a file with no known header is reported as having no system role,
            // whatever the record's default is.
            none.has_system_role = false;
            return none;
        }();
        auto const& header = meta.header ? *meta.header : NO_HEADER;
        bool const mixture = header.expert_count != 0;
        // Tells whether pictures are possible for this model: a picture part address is known, or
        // the file came from the hub and is not marked as having none. "sees_images" below is
        // narrower and needs the picture part in its folder, under the model's own file name.
        bool const can_see = picture_part_url(file.name, meta).has_value()
            || (meta.origin.hub_file.has_value() && !meta.origin.mmproj_none);
        out.push_back(json::Object {
            {"arch", header.architecture},
            {"builtin_prompt", header.builtin_prompt},
            {"can_see_images", can_see},
            {"file", file.name},
            {"fit", fit_class(machine, file.size_bytes, mixture)},
            {"has_system_role", header.has_system_role},
            {"has_template", !header.chat_template.empty()},
            {"layers", header.block_count},
            {"license", header.license},
            {"mixture", mixture},
            {"name", display_name(file.name, meta)},
            {"origin", records::origin_to_value(meta.origin)},
            {"override_written", templates.contains(template_file_name(file.name))},
            {"quant", header.file_type},
            {"sees_images", picture_parts.contains(file.name)},
            {"size_bytes", file.size_bytes},
        });
    }
    return out;
}

json::Value status(LocalState& state)
{
    return status(state, machine_info(state.data_root), runtime_facts(state));
}

json::Value status(LocalState& state, records::MachineInfo const& machine, RuntimeFacts const& runtime)
{
    // One listing feeds both the installed files and the running downloads, so the two describe
    // the same moment of the folder.
    auto const listing = list_models_folder(models_dir(state));
    auto const installed = installed_files(listing);
    std::vector<CatalogEntry> current;
    for (auto& entry : builtin_catalog())
        if (!entry.legacy)
            current.push_back(std::move(entry));
    auto const best = recommended_id(current, machine);
    json::Array variants;
    for (auto const& variant : list_variants(state))
        variants.push_back(records::variant_to_value(variant));
    return json::Object {
        {"catalog", catalog_entries(state, current, installed, best, machine)},
        {"components", runtime.components},
        {"downloading", downloading_models(listing)},
        {"engine_parts", runtime.engine_parts},
        {"free_disk_bytes", 0},
        {"hardware", records::machine_info_to_value(machine)},
        {"installed", installed_entries(state, installed, machine)},
        {"runtime", runtime_object(state)},
        {"supported", true},
        {"variants", std::move(variants)},
    };
}

} // namespace qlm::local
