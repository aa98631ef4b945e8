/*
 * Turns a model reference into what llama-server needs: a file, a template, a system text, a
 * temperature and a context size. A plain reference is taken as a file name, while a "variant:"
 * reference is looked up among the saved variants and brings its own settings. When no context was
 * saved, context_for_header gathers the file sizes and machine facts and fitting_context does the
 * arithmetic. The list of models offered under "local" is built here too, installed files first
 * and variants after them.
 */
#include "core/local/provider.hpp"

#include "core/base/text.hpp"
#include "core/local/machine.hpp"
#include "core/local/models.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::local {

namespace {

constexpr std::string_view VARIANT_PREFIX = "variant:";
constexpr std::uint32_t SMALLEST_WINDOW = 8192;
constexpr std::uint64_t LARGEST_WINDOW = 32768;
constexpr std::uint64_t WINDOW_STEP = 1024;
constexpr std::uint64_t KEPT_BACK_BYTES = 4ULL << 30;

// A file that cannot be looked up weighs nothing.
std::uint64_t size_or_zero(std::filesystem::path const& path)
{
    std::error_code code;
    auto size = std::filesystem::file_size(path, code);
    return code ? 0 : size;
}

std::optional<std::uint64_t> size_if_present(std::filesystem::path const& path)
{
    // The error code overload does not throw. A file that cannot be looked up gives none, so the
    // model list shows an unknown size and not zero.
    std::error_code code;
    auto size = std::filesystem::file_size(path, code);
    return code ? std::nullopt : std::optional<std::uint64_t>(size);
}

} // namespace

std::uint32_t context_for_header(LocalState const& state, std::filesystem::path const& models,
    std::string_view file, std::optional<records::GgufMeta> const& header)
{
    // Without the cache's size the machine is not asked: the answer is the smallest window anyway.
    if (!header || std::uint64_t {header->block_count} * header->head_count_kv * header->head_dim == 0)
        return SMALLEST_WINDOW;
    auto const weights = size_or_zero(models / file) + size_or_zero(image_part_path(models, file));
    return fitting_context(*header, machine_info(state.data_root), weights);
}

Result<ResolvedWithHeader> resolve_model_and_header(LocalState const& state, std::string_view reference)
{
    auto const& models = state.models;
    if (!reference.starts_with(VARIANT_PREFIX)) {
        auto header = model_header(state, reference);
        // Worked out before the header is moved into the result below. A file without a known
        // header still resolves, with the smallest window.
        auto ctx = context_for_header(state, models, reference, header);
        return ResolvedWithHeader {{.file = std::string(reference), .ctx = ctx}, std::move(header)};
    }
    auto const name = reference.substr(VARIANT_PREFIX.size());
    auto variants = list_variants(state);
    auto found = std::ranges::find_if(variants, [&](auto const& variant) { return variant.name == name; });
    if (found == variants.end())
        return fail(Error::format(ErrorKind::NotFound, "version {} not found", name));
    ResolvedModel resolved {.file = found->base_file, .temperature = found->temperature};
    // The replacement template counts only if its file is on disk; otherwise template_file stays
    // none and the model's own template is used.
    if (found->remove_builtin) {
        if (auto path = template_path(models, found->base_file); path_exists(path))
            resolved.template_file = std::move(path);
    }
    // A system text of nothing but white space counts as none, which also decides blank_system
    // below.
    if (auto system = text::trim(found->system); !system.empty())
        resolved.system = std::string(system);
    auto header = model_header(state, found->base_file);
    // A context saved with the variant is taken as it stands; the limits of fitting_context apply
    // only when none was saved.
    resolved.ctx = found->ctx ? *found->ctx : context_for_header(state, models, found->base_file, header);
    resolved.blank_system = found->remove_builtin && !resolved.system;
    return ResolvedWithHeader {std::move(resolved), std::move(header)};
}

Result<ResolvedModel> resolve_model(LocalState const& state, std::string_view reference)
{
    return QLM_TRY(resolve_model_and_header(state, reference)).model;
}

// With 32 layers, 8 heads and a head size of 128, one token takes 32 * 8 * 128 * 4 = 131072 bytes.
// On a computer with 16 GiB and no GPU, 5 GiB of weights leave 11 GiB, less 4 GiB is 7, and half
// of that is 3.5 GiB, which caches 28672 tokens.
std::uint32_t fitting_context(
    records::GgufMeta const& header, records::MachineInfo const& machine, std::uint64_t weights)
{
    // Key and value cache of one token: two tensors of 16-bit values per layer.
    std::uint64_t const kv = std::uint64_t {header.block_count} * header.head_count_kv * header.head_dim * 4;
    if (kv == 0)
        return SMALLEST_WINDOW;
    std::uint64_t const trained = header.context_length != 0 ? header.context_length : LARGEST_WINDOW;
    std::uint64_t const memory = ((machine.gpu ? machine.gpu->vram_mb : 0) + machine.ram_mb) * 1'048'576;
    // The values are unsigned, so each subtraction is guarded: weights larger than the memory give
    // zero spare and not a huge number.
    std::uint64_t spare = memory > weights ? memory - weights : 0;
    spare = spare > KEPT_BACK_BYTES ? spare - KEPT_BACK_BYTES : 0;
    spare /= 2;
    auto const window = std::min({spare / kv, LARGEST_WINDOW, trained}) / WINDOW_STEP * WINDOW_STEP;
    // The lower bound is not rounded: a model trained on 5000 tokens has a window of 4096 after
    // rounding but gets 5000. The result is at most 32768, so the cast loses nothing.
    return static_cast<std::uint32_t>(std::max(std::min<std::uint64_t>(trained, SMALLEST_WINDOW), window));
}

std::vector<providers::ModelEntry> model_list_entries(
    LocalState const& state, std::vector<InstalledFile> const& files)
{
    std::vector<providers::ModelEntry> entries;
    entries.reserve(files.size());
    for (auto const& file : files) {
        entries.push_back(providers::ModelEntry {
            .provider = "local",
            .model = file.name,
            .key = "local/" + file.name,
            .locality = config::Locality::local,
            .size_bytes = file.size_bytes,
            .label = display_name(state, file.name),
        });
    }
    return entries;
}

Result<std::vector<providers::ModelEntry>> LocalProvider::list_models() const
{
    auto entries = model_list_entries(*m_state, installed_files(*m_state));
    for (auto& variant : list_variants(*m_state)) {
        auto model = std::string(VARIANT_PREFIX) + variant.name;
        entries.push_back(providers::ModelEntry {
            .provider = "local",
            .model = model,
            .key = "local/" + model,
            .locality = config::Locality::local,
            .size_bytes = is_model_file_name(variant.base_file)
                ? size_if_present(models_dir(*m_state) / variant.base_file)
                : std::nullopt,
            .label = std::move(variant.label),
        });
    }
    return entries;
}

} // namespace qlm::local
