/*
 * Keeps model variants as one JSON file each in a "variants" folder under the models directory.
 * Saving and deleting both turn the given name into a slug that names the file, so names with the
 * same slug mean the same variant. Saving can also write a chat template without the built-in
 * prompt. Listing reads the folder afresh on each call.
 */
#include "core/local/models.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/gguf/gguf.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::local {

namespace stdfs = std::filesystem;

namespace {

stdfs::path variant_path(LocalState const& state, std::string_view slug)
{
    return models_dir(state) / "variants" / fmt::format("{}.json", slug);
}

} // namespace

// The template path depends on the model file and not on a variant, so variants of one base file
// share the stripped template. A blank built-in prompt writes nothing and gives an empty list.
Result<std::vector<std::string>> write_stripped_template(LocalState const& state, std::string_view file)
{
    auto const meta = model_info(state, file);
    if (!meta.header)
        return fail("could not read the model file's header", ErrorKind::Parse);
    if (text::trim(meta.header->builtin_prompt).empty())
        return std::vector<std::string> {};
    auto stripped = gguf::strip_builtin_prompt(meta.header->chat_template, meta.header->builtin_prompt);
    QLM_TRY(fs::write_unshared_file(template_path(state, file), stripped.template_text));
    return std::move(stripped.not_removed);
}

Result<std::vector<std::string>> save_variant(LocalState const& state, records::Variant const& variant)
{
    auto const slug = util::slugify(variant.name);
    if (slug.empty())
        return fail("give it a name", ErrorKind::InvalidInput);
    // The name is checked first, so one that fails is never joined to the models folder.
    if (!is_model_file_name(variant.base_file) || !path_exists(models_dir(state) / variant.base_file))
        return fail("the model file is not installed", ErrorKind::NotFound);
    auto stored = variant;
    stored.name = slug;
    if (!variant.label || text::trim(*variant.label).empty())
        stored.label = std::string(text::trim(variant.name));
    std::vector<std::string> not_removed;
    // The template goes first: if writing it fails, no variant file is written.
    if (variant.remove_builtin)
        not_removed = QLM_TRY(write_stripped_template(state, variant.base_file));
    QLM_TRY(fs::write_unshared_file(variant_path(state, slug), records::variant_to_pretty_json(stored)));
    return not_removed;
}

Result<> delete_variant(LocalState const& state, std::string_view name)
{
    auto const path = variant_path(state, util::slugify(name));
    std::error_code code;
    if (!stdfs::remove(path, code))
        return fail(code ? Error::from_error_code(code, fmt::format("removing {}", path.string()))
                         : Error(fmt::format("{} does not exist", path.string()), ErrorKind::NotFound));
    return {};
}

std::vector<records::Variant> list_variants(LocalState const& state)
{
    std::vector<records::Variant> variants;
    std::error_code code;
    // A missing folder sets the code and ends the loop at once, so the list is empty; a file that
    // cannot be read or parsed is skipped.
    for (stdfs::directory_iterator it(models_dir(state) / "variants", code), end; !code && it != end;
         it.increment(code)) {
        auto text = fs::read_file(it->path());
        if (!text)
            continue;
        if (auto variant = records::variant_from_json(*text))
            variants.push_back(std::move(*variant));
    }
    std::ranges::stable_sort(variants, {}, &records::Variant::name);
    return variants;
}

} // namespace qlm::local
