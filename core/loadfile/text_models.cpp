/*
 * Installs GGUF model files and picture parts into the local models folder. A single file, from
 * whichever kind, goes through import_gguf_file, which checks, copies and records it; a folder
 * given to library_model is resolved to a list of pieces that it copies itself. Each file that
 * gets its header read is read at the source, before its copy. A model file whose name is already
 * in the models folder is kept and not copied again. The installed file name ties things together:
 * the origin record and the place of the picture part both go by it.
 */
#include "core/loadfile/kinds.hpp"

#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/gguf/gguf.hpp"
#include "core/local/catalog.hpp"
#include "core/local/models.hpp"
#include "core/local/names.hpp"
#include "core/log/log.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

namespace qlm::loadfile {

namespace {

namespace stdfs = std::filesystem;
using kinds::is_file;

constexpr char LOG_TARGET[] = "zk_core::loadfile";

std::string now()
{
    return time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric);
}

Result<std::uint64_t> size_of(stdfs::path const& path)
{
    std::error_code code;
    auto const size = stdfs::file_size(path, code);
    if (code)
        return fail(Error::from_error_code(code, "reading the size of " + path.string()));
    return size;
}

// "a/b/c.gguf" gives "c.gguf", a text without "/" stays whole, and one that ends in "/" gives an
// empty name. The result holds no "/" and can be joined to the picked folder as a single part.
std::string after_last_slash(std::string_view text)
{
    auto const slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Copies a model file that reads as GGUF into the models folder unless one of its name is there
// already, and records its origin (an import now when none is given). The installed file's name.
Result<std::string> import_gguf_file(local::LocalState const& state, stdfs::path const& source,
    std::optional<records::Origin> origin, Progress const& progress)
{
    auto const name = util::file_name_text(source);
    if (!name.ends_with(".gguf"))
        return fail("That is not a model file (.gguf).", ErrorKind::InvalidInput);
    // The header is read before the copy, so a damaged file costs no long wait. The exact reason
    // goes to the log, while the person gets a plain sentence.
    if (auto header = gguf::read_meta(source); !header) {
        log::info(
            LOG_TARGET, "load from file: {} does not open: {}", source.string(), header.error().full_text());
        return fail("That file does not open as a model; it may be damaged or cut short.", ErrorKind::Parse);
    }
    auto const target = local::models_dir(state) / name;
    // Only the name decides: the contents of an existing file are not compared. The origin is
    // still saved afterwards, so loading the same name again hands over a new record.
    if (!local::path_exists(target))
        QLM_TRY(copy_with_progress(source, target, fmt::format("Copying {}", name), progress));
    if (!origin) {
        origin.emplace();
        origin->source = "import";
        origin->created = now();
    }
    // The model is in place; a record that could not be written is made again when it is read.
    (void)local::save_model_meta(state, name, *origin, std::nullopt);
    return name;
}

// The one model file of a folder a catalogue model was picked as.
Result<stdfs::path> catalogue_file_in(stdfs::path const& folder, local::CatalogEntry const& entry)
{
    // The catalogue's own file name wins, however many other model files lie beside it. The search
    // below runs only without it.
    if (is_file(folder / entry.file))
        return folder / entry.file;
    auto entries = QLM_TRY(folder_entries(folder));
    // Names that begin with "mmproj" go out here too, so a folder with "a.gguf" and
    // "mmproj-a.gguf" counts as having one model file.
    std::erase_if(entries, [](stdfs::path const& path) { return !is_model_file_name(path); });
    if (entries.empty())
        return fail("That folder has no model file (.gguf).", ErrorKind::NotFound);
    if (entries.size() > 1)
        return fail("That folder has several model files; pick the one you want.", ErrorKind::InvalidInput);
    return entries.front();
}

// " It can see pictures." when the folder holds the entry's picture part, which is copied beside
// the installed model.
Result<std::string> take_picture_part(local::LocalState const& state, stdfs::path const& folder,
    local::CatalogEntry const& entry, std::string_view installed, Progress const& progress)
{
    std::optional<stdfs::path> part;
    // The last part of the entry's link is tried as an exact name first; failing that, the first
    // "mmproj….gguf" of the listing serves.
    if (auto const named = folder / after_last_slash(entry.mmproj_url); is_file(named)) {
        part = named;
    } else {
        auto const entries = QLM_TRY(folder_entries(folder));
        part = find_picture_part(entries);
    }
    // A missing part is no error, because the model itself is installed by now; the sentence only
    // tells what can still be loaded.
    if (!part)
        return std::string(" Its picture part was not in that folder; load it later to let it see pictures.");
    // The target is worked out from the installed model's name, not from the part's own name in
    // the folder.
    QLM_TRY(copy_with_progress(
        *part, local::image_part_path(state, installed), "Copying its picture part", progress));
    return std::string(" It can see pictures.");
}

// The pieces of one model in a folder: the request's files when all are there (their published
// sizes checked), else the first complete split set, else the folder's single model file. Only
// plain model file names count; any other name is as good as missing.
Result<std::vector<std::string>> library_pieces(stdfs::path const& folder, LoadReq const& request)
{
    auto const entries = QLM_TRY(folder_entries(folder));
    // Two name tests are at work in this method: local::is_model_file_name takes the bare name and
    // fills this set, and the one of this namespace takes the path and later leaves out "mmproj"
    // names.
    std::set<std::string> names;
    for (auto const& entry : entries)
        if (auto name = util::file_name_text(entry); local::is_model_file_name(name))
            names.insert(std::move(name));
    auto const present = [&](std::string const& name) { return names.contains(name); };

    std::vector<std::string> wanted;
    for (auto const& file : request.files)
        wanted.push_back(after_last_slash(file.file));
    // The empty list needs its own test: all_of is true for it, and the caller would get no pieces
    // although it reads the first one.
    if (!wanted.empty() && std::ranges::all_of(wanted, present)) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            auto const size = QLM_TRY(size_of(folder / wanted[i]));
            // `wanted` was filled in the order of request.files, so index i means the same file in
            // both. A published size of 0 is not compared; any other must match to the byte.
            auto const published = request.files[i].size_bytes;
            if (published != 0 && size != published)
                return failf(ErrorKind::InvalidInput,
                    "{} is {}, but the published file is {}. It may be cut short.", wanted[i],
                    size_text(size), size_text(published));
        }
        return wanted;
    }
    for (auto const& entry : entries) {
        auto const shard = local::parse_shard_suffix(util::file_name_text(entry));
        // Only a first piece starts a check, so a set of three is tried once and not three times.
        // When one of its names is absent, the search goes on with the next first piece.
        if (!shard || shard->index != 1)
            continue;
        auto set = local::shard_names(shard->base, shard->count);
        if (std::ranges::all_of(set, present))
            return set;
    }
    std::vector<std::string> singles;
    for (auto const& entry : entries) {
        auto name = util::file_name_text(entry);
        // A name with a piece suffix is left out, so what remains of an incomplete set is not
        // taken for a whole model.
        if (is_model_file_name(entry) && present(name) && !local::parse_shard_suffix(name))
            singles.push_back(std::move(name));
    }
    // None and several are both refused, since with two single models in the folder nothing tells
    // which is meant.
    if (singles.size() != 1)
        return fail("That folder does not hold every piece of one model.", ErrorKind::NotFound);
    return singles;
}

} // namespace

records::Origin hub_model_entry(LoadReq const& request)
{
    records::Origin origin;
    origin.source = "hub";
    if (!request.repo.empty())
        origin.hf_repo = request.repo;
    origin.created = now();
    return origin;
}

std::optional<stdfs::path> find_picture_part(std::span<stdfs::path const> entries)
{
    return first_matching(
        entries, [](std::string_view name) { return name.starts_with("mmproj") && name.ends_with(".gguf"); });
}

namespace kinds {

Result<std::string> model_file(engine::Engine& engine, Path const& path, Progress const& progress)
{
    auto const file = QLM_TRY(require_file(path));
    // Without an origin given, import_gguf_file records this one as an import.
    auto const name = QLM_TRY(import_gguf_file(*engine.local, file, std::nullopt, progress));
    return fmt::format("{} is ready.", name);
}

Result<std::string> text_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    auto const entry = local::catalog_entry_by_id(request.id);
    if (!entry)
        return failf(ErrorKind::NotFound, "unknown model {}", request.id);
    std::error_code code;
    bool const folder_picked = stdfs::is_directory(path, code);
    // A picked file is taken as it is; its ending and header are checked later in
    // import_gguf_file.
    auto const file = folder_picked ? QLM_TRY(catalogue_file_in(path, *entry)) : path;

    records::Origin origin;
    origin.source = "import";
    // Only a file with the catalogue's own name is recorded as "catalog" and held to the listed
    // size. One of another name stays an "import", but still gets the entry's repository and
    // picture part link below.
    if (util::file_name_text(file) == entry->file) {
        origin.source = "catalog";
        if (entry->size_bytes != 0) {
            auto const size = QLM_TRY(size_of(file));
            auto const listed = static_cast<double>(entry->size_bytes);
            // Two percent either way is allowed. With 1,000,000,000 bytes listed, 985,000,000 is
            // off by 0.015 and passes, while 970,000,000 is off by 0.03 and is refused. The test
            // for 0 above also keeps this division defined.
            if (std::fabs(static_cast<double>(size) - listed) / listed > 0.02)
                return failf(ErrorKind::InvalidInput,
                    "{} is {}, but the library lists {}. It may be cut short.", entry->file, size_text(size),
                    size_text(entry->size_bytes));
        }
    }
    origin.hf_repo = entry->base_repo;
    origin.created = now();
    if (!entry->mmproj_url.empty())
        origin.mmproj_url = entry->mmproj_url;

    auto const installed = QLM_TRY(import_gguf_file(*engine.local, file, origin, progress));
    std::string suffix;
    // The picture part is looked for only when a folder was picked. It comes after the import
    // because its target needs the installed name; if its copy fails, the load fails although the
    // model stays in place.
    if (folder_picked && !entry->mmproj_url.empty())
        suffix = QLM_TRY(take_picture_part(*engine.local, path, *entry, installed, progress));
    return fmt::format("{} is ready.{}", entry->name, suffix);
}

Result<std::string> library_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    auto const& state = *engine.local;
    if (is_file(path)) {
        // One piece of a split model does not open the way to the others, so the person is asked
        // for the folder.
        if (local::parse_shard_suffix(util::file_name_text(path)))
            return fail("This model comes in several pieces; pick the folder that holds all of them.",
                ErrorKind::InvalidInput);
        auto const name = QLM_TRY(import_gguf_file(state, path, hub_model_entry(request), progress));
        return fmt::format("{} is ready.", name);
    }
    // Whatever is not a regular file is treated as a folder here; if it cannot be listed,
    // library_pieces gives the listing's error.
    auto const pieces = QLM_TRY(library_pieces(path, request));
    // Only the first piece has its header read, and that happens before any piece is copied.
    if (auto header = gguf::read_meta(path / pieces.front()); !header)
        return failf(
            ErrorKind::Parse, "The first piece does not open as a model: {}", header.error().full_text());
    auto const models = local::models_dir(state);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        // Pieces already there are skipped, so loading again after a break goes on with what is
        // missing. With the first of three in place, the labels are "piece 2 of 3" and "piece 3 of
        // 3", as the count covers the whole set.
        if (local::path_exists(models / pieces[k]))
            continue;
        QLM_TRY(copy_with_progress(path / pieces[k], models / pieces[k],
            fmt::format("Copying piece {} of {}", k + 1, pieces.size()), progress));
    }
    // The pieces are in place; without the record the model is listed by its file name.
    (void)local::save_model_meta(state, pieces.front(), hub_model_entry(request), std::nullopt);
    return fmt::format("{} is ready.", pieces.front());
}

Result<std::string> picture_part(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    auto const& state = *engine.local;
    // The id names a file of the models folder, so it may not lead out of it.
    if (!local::is_model_file_name(request.id) || !is_file(local::models_dir(state) / request.id))
        return fail("That model is not installed here.", ErrorKind::NotFound);
    auto const file = QLM_TRY(require_file(path));
    // Only the ending is required; a name without "mmproj" is accepted when the header reads.
    if (!util::file_name_text(file).ends_with(".gguf"))
        return fail("A picture part is a .gguf file, usually named mmproj-\u2026", ErrorKind::InvalidInput);
    if (auto header = gguf::read_meta(file); !header)
        return failf(
            ErrorKind::Parse, "That file does not open as a picture part: {}", header.error().full_text());
    // Unlike a model file, a picture part that is already there is replaced: no test for an
    // existing target comes first.
    QLM_TRY(copy_with_progress(
        file, local::image_part_path(state, request.id), "Copying the picture part", progress));
    return std::string("It can see pictures now.");
}

} // namespace kinds

} // namespace qlm::loadfile
