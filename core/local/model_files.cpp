/*
 * Manages the models folder: it names the files that belong to a model, lists what is installed,
 * and imports, deletes and describes models. A model's facts live in a JSON record beside it,
 * which `model_info` completes from the model file's header or the catalog and `kept_model_info`
 * caches by the record's stamp. File names are checked with `is_model_file_name` before the main
 * operations build paths from them. Several functions come in pairs, one taking the state and one
 * taking a folder, listing or record already at hand. `served_mutex` guards what is being served
 * and `metas_mutex` the cached records.
 */
#include "core/local/models.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/config/data_dir.hpp"
#include "core/downloads/downloads.hpp"
#include "core/fs/fs.hpp"
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
#include "core/local/catalog.hpp"
#include "core/local/install.hpp"
#include "core/local/machine.hpp"
#include "core/local/names.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/threads/heap.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/paths.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlm::local {

namespace stdfs = std::filesystem;

namespace {

// Without `outcome` a failed write is dropped, which suits callers that can work the record out
// again.
void write_meta(stdfs::path const& path, records::ModelMeta const& meta, Result<>* outcome = nullptr)
{
    auto written = fs::write_unshared_file(path, records::model_meta_to_pretty_json(meta));
    if (outcome)
        *outcome = std::move(written);
}

// The stored record as it is: the empty one when it is missing or does not parse.
records::ModelMeta read_meta_record(stdfs::path const& path)
{
    auto text = fs::read_file(path);
    if (!text)
        return {};
    auto meta = records::model_meta_from_json(*text);
    return meta ? std::move(*meta) : records::ModelMeta {};
}

// Copies through a sibling "{}.copying" that is renamed into place once whole and synced.
Result<> copy_into_place(stdfs::path const& source, stdfs::path const& target)
{
    // The copy lies in the target's own folder, so the move is a rename within one file system.
    // Its ending is not "gguf", so a copy left behind is not listed as a model.
    auto copying = target;
    copying += ".copying";
    std::error_code code;
    if (auto copied = fs::copy_regular_file(source, copying); !copied) {
        stdfs::remove(copying, code);
        return fail(std::move(copied).error().context("copying the model file"));
    }
    {
        // Opened only for its descriptor; nothing is appended. Syncing before the rename keeps a
        // crash from leaving the final name on data that was not yet written out. The block closes
        // the file before the move.
        auto file = fs::File::open_existing_append(copying);
        if (!file || ::fsync(file->fd()) != 0) {
            stdfs::remove(copying, code);
            return fail(file ? Error::from_errno(errno, "syncing the copy") : std::move(file.error()));
        }
    }
    if (auto moved = fs::move_entry(copying, target); !moved) {
        stdfs::remove(copying, code);
        return fail(std::move(moved).error().context("moving the copy into place"));
    }
    return {};
}

} // namespace

// Follows links, so a link whose target is gone does not exist here. The `error_code` form reports
// trouble without throwing.
bool path_exists(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::exists(stdfs::status(path, code));
}

// Names are joined to the models folder, so one that holds a separator or ".." is refused and
// cannot lead elsewhere.
bool is_model_file_name(std::string_view name)
{
    // The extension first: most names of a models folder are meta records and parts.
    auto const dot = name.rfind('.');
    // Compares the case too: "a.GGUF" is refused, and so is a bare ".gguf", which has no name
    // before the dot.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "gguf")
        return false;
    return name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos
        && !fs::has_forbidden_name_character(name);
}

// Replaces the extension: "a.gguf" gives "a.part", unlike the "a.gguf.part" that a model download
// writes. A name without an extension, or with only a leading dot, gets ".part" added.
std::string with_part_extension(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name) + ".part";
    return std::string(name.substr(0, dot)) + ".part";
}

stdfs::path models_dir(LocalState const& state)
{
    // The subfolders are made on each call and a failure is ignored here; it shows when a caller
    // uses the path.
    auto const models = state.data_root / "models";
    (void)fs::create_folders(models / "variants");
    (void)fs::create_folders(models / "templates");
    return models;
}

// The picture part bears the model's own file name and is told apart by its folder alone.
stdfs::path image_part_path(stdfs::path const& models, std::string_view file)
{
    return models / "image-parts" / file;
}

std::string template_file_name(std::string_view file)
{
    return fmt::format("{}.jinja", file);
}

stdfs::path template_path(stdfs::path const& models, std::string_view file)
{
    return models / "templates" / template_file_name(file);
}

// Appended to the whole name, so "a.gguf" has its record in "a.gguf.meta.json".
stdfs::path meta_path(stdfs::path const& models, std::string_view file)
{
    return models / fmt::format("{}.meta.json", file);
}

// The overloads that take the state go through `models_dir` and so create its folders; those that
// take a path touch no disk.
stdfs::path image_part_path(LocalState const& state, std::string_view file)
{
    return image_part_path(models_dir(state), file);
}

stdfs::path template_path(LocalState const& state, std::string_view file)
{
    return template_path(models_dir(state), file);
}

stdfs::path meta_path(LocalState const& state, std::string_view file)
{
    return meta_path(models_dir(state), file);
}

stdfs::path cards_dir(LocalState const& state)
{
    auto const cards = models_dir(state) / "cards";
    (void)fs::create_folders(cards);
    return cards;
}

// Reading may also write: a header taken from the model file is stored in the record, so the next
// call need not open the model again.
records::ModelMeta model_info(stdfs::path const& models, std::string_view file)
{
    if (!is_model_file_name(file))
        return {};
    auto const path = meta_path(models, file);
    auto meta = read_meta_record(path);
    // A record without a header, or with one of format 2 or lower, is completed from the model
    // file. If that cannot be read, the record's old header stays in use.
    if (!meta.header || meta.header->v <= 2) {
        auto header = gguf::read_meta(models / file);
        // Probing the file's chat template may have held up to its bound: the heap gives it back.
        give_back_memory();
        if (header) {
            meta.header = std::move(*header);
            write_meta(path, meta);
        }
    }
    // Filled in only for the caller and after the write above, so a catalog origin is not stored
    // by this function.
    if (meta.origin.source.empty())
        if (auto entry = catalog_entry_by_file(file)) {
            meta.origin.source = "catalog";
            meta.origin.hf_repo = entry->base_repo;
        }
    return meta;
}

std::shared_ptr<records::ModelMeta const> kept_model_info(LocalState const& state, std::string_view file)
{
    if (!is_model_file_name(file))
        return std::make_shared<records::ModelMeta const>();
    auto const path = meta_path(state.models, file);
    // Taken before the stamp and the read, so that `settled` can compare the record's last change
    // with a moment before its contents were looked at.
    auto const read_at = fs::stamp_clock_now();
    auto const before = fs::stamp_of(path);
    // Without a record there is no stamp to compare later, so nothing is cached and `model_info`
    // runs.
    if (before) {
        // The lock covers the look-up alone and not the slow read below. Two threads may therefore
        // read the same record at once, and the later insert wins.
        std::lock_guard lock(state.metas_mutex);
        if (auto found = state.metas.find(file); found != state.metas.end() && found->second.stamp == *before)
            return found->second.meta;
    }
    // A call in which `model_info` stores a new header changes the stamp and is not cached; a
    // later call finds the record at rest and keeps it.
    auto meta = std::make_shared<records::ModelMeta const>(model_info(state.models, file));
    // Kept only when nobody, model_info included, rewrote the record meanwhile, and the record was
    // last changed well before it was read.
    if (before && fs::settled(*before, read_at) && fs::stamp_of(path) == before) {
        std::lock_guard lock(state.metas_mutex);
        state.metas.insert_or_assign(std::string(file), LocalState::KnownMeta {*before, meta});
    }
    return meta;
}

// Hands out a copy, so a caller may change it without touching the shared record.
records::ModelMeta model_info(LocalState const& state, std::string_view file)
{
    return *kept_model_info(state, file);
}

std::optional<records::GgufMeta> model_header(LocalState const& state, std::string_view file)
{
    return kept_model_info(state, file)->header;
}

std::string display_name(LocalState const& state, std::string_view file)
{
    // Asked first so that a catalog model needs no look at its record.
    if (auto entry = catalog_entry_by_file(file))
        return entry->name;
    return display_name(file, model_info(state, file));
}

// The catalog's name wins over a stored one, and the file name is the last resort.
std::string display_name(std::string_view file, records::ModelMeta const& meta)
{
    if (auto entry = catalog_entry_by_file(file))
        return entry->name;
    if (meta.display_name)
        return *meta.display_name;
    return name_from_file(file);
}

// A folder that cannot be opened gives an empty listing, the same as an empty folder.
ModelsListing list_models_folder(stdfs::path const& models)
{
    ModelsListing listing;
    // `unique_ptr` does not call its deleter on null, so `closedir` only sees an open folder.
    struct Closer {
        void operator()(DIR* open) const { ::closedir(open); }
    };
    std::unique_ptr<DIR, Closer> folder(::opendir(models.c_str()));
    if (!folder)
        return listing;
    while (auto const* entry = ::readdir(folder.get())) {
        std::string_view const raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        auto name = text::to_valid_utf8(raw);
        // Only model files are sized, each by its name in the open folder: the meta records beside
        // them would double the look-ups, and a whole path would be walked again for each.
        struct ::stat seen { };
        // Asks with the raw `d_name`, because the repaired `name` may differ from the bytes on
        // disk. Flag 0 follows links, so a link to a regular file counts with its target's size.
        if (is_model_file_name(name) && ::fstatat(::dirfd(folder.get()), entry->d_name, &seen, 0) == 0
            && S_ISREG(seen.st_mode))
            listing.model_files.push_back({name, std::uint64_t(seen.st_size)});
        // Names of other kinds go in as well: `installed_files` looks here for partial downloads
        // and shards. The move comes last because `name` is still used above.
        listing.names.insert(std::move(name));
    }
    return listing;
}

std::vector<InstalledFile> installed_files(LocalState const& state)
{
    return installed_files(list_models_folder(models_dir(state)));
}

// A model split into shards is given once, under its first shard's name and with the size of all
// of them; a set with a shard missing is left out.
std::vector<InstalledFile> installed_files(ModelsListing const& listing)
{
    auto const& names = listing.names;
    // A name can be in the folder without being a sized file, such as a directory; it then adds 0.
    auto const size_of = [&](std::string const& name) -> std::uint64_t {
        auto found = std::ranges::find(listing.model_files, name, &InstalledFile::name);
        return found == listing.model_files.end() ? 0 : found->size_bytes;
    };
    std::vector<InstalledFile> files;
    for (auto const& [name, size] : listing.model_files) {
        // A partial file beside the model, "a.part" or "a.gguf.part" for "a.gguf", marks it as
        // still being fetched.
        if (names.contains(with_part_extension(name)) || names.contains(name + ".part"))
            continue;
        auto const shard = parse_shard_suffix(name);
        if (!shard) {
            files.push_back({name, size});
            continue;
        }
        // Later shards are counted through the first, so they get no entry of their own.
        if (shard->index != 1)
            continue;
        auto const parts = shard_names(shard->base, shard->count);
        if (!std::ranges::all_of(parts, [&](auto const& part) { return names.contains(part); }))
            continue;
        std::uint64_t total = 0;
        for (auto const& part : parts)
            total += size_of(part);
        files.push_back({name, total});
    }
    // `readdir` gives no fixed order. The size settles ties, since two raw names may become equal
    // once their invalid bytes are replaced.
    std::ranges::sort(files, [](InstalledFile const& a, InstalledFile const& b) {
        return std::tie(a.name, a.size_bytes) < std::tie(b.name, b.size_bytes);
    });
    return files;
}

Error not_a_model_error(Error const& reader_error)
{
    return Error(
        fmt::format("that file does not read as a model: {}", reader_error.full_text()), ErrorKind::Parse);
}

Result<std::string> import_model(LocalState& state, std::string_view path_text)
{
    auto const path = config::expand_home(path_text);
    std::error_code code;
    auto const name = util::file_name_text(path);
    // The name the copy would get is judged before the disk is asked about the file.
    if (name.ends_with(".gguf") && !is_model_file_name(name))
        return fail(NOT_A_MODEL_FILE_NAME, ErrorKind::InvalidInput);
    if (!stdfs::is_regular_file(path, code) || !is_model_file_name(name))
        return fail(NOT_A_GGUF_FILE, ErrorKind::InvalidInput);
    // Read before the copy, so a file that is no model costs no large copy and leaves nothing in
    // the folder.
    if (auto header = gguf::read_meta(path); !header)
        return fail(not_a_model_error(header.error()));
    auto const target = models_dir(state) / name;
    // A file that already has this name is left as it is and nothing is copied; its record still
    // gets the new origin.
    if (!path_exists(target))
        QLM_TRY(copy_into_place(path, target));
    records::Origin origin;
    origin.source = "import";
    origin.created = time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric);
    // The file is in place; without the record the model is listed by its file name.
    (void)save_model_meta(state, name, origin, std::nullopt);
    return name;
}

Result<> delete_model(LocalState& state, std::string_view file)
{
    auto const models = models_dir(state);
    if (!is_model_file_name(file) || !path_exists(models / file))
        return fail(NOT_AN_INSTALLED_MODEL, ErrorKind::NotFound);
    // Variants build on this file, so they go first: if one cannot be deleted, the function
    // returns with the base model still in place.
    for (auto const& variant : list_variants(state))
        if (variant.base_file == file)
            QLM_TRY(delete_variant(state, variant.name));
    {
        // Held in a block of its own, so the file removals below run without the lock.
        std::lock_guard lock(state.served_mutex);
        if (state.served && state.served->file == file)
            state.served.reset();
    }
    std::error_code code;
    // `remove` returns false without an error code when the file is already gone, which counts as
    // deleted.
    if (!stdfs::remove(models / file, code) && code)
        return fail(Error::from_error_code(code, fmt::format("removing {}", file)));
    // The parts after the first go with the file; deleting a later part leaves the first.
    auto const parts = shard_file_names(file);
    // From here on failures are ignored: the model itself is gone, and a record or template may
    // not have existed.
    for (std::size_t i = 1; i < parts.size(); ++i)
        stdfs::remove(models / parts[i], code);
    stdfs::remove(meta_path(state, file), code);
    stdfs::remove(template_path(state, file), code);
    return {};
}

Result<> discard_partial(LocalState& state, std::string_view file)
{
    if (!is_model_file_name(file))
        return fail(NOT_A_MODEL_FILE_NAME, ErrorKind::InvalidInput);
    // The same name that `download_model` gives its partial file; the picture's below matches
    // `download_picture_part`. The two must change together.
    auto const part = models_dir(state) / fmt::format("{}.part", file);
    QLM_TRY(downloads::discard(util::file_name_text(part), part));
    auto const picture = image_part_path(state, with_part_extension(file));
    if (path_exists(picture))
        QLM_TRY(downloads::discard(util::file_name_text(picture), picture));
    return {};
}

Result<> save_model_meta(LocalState const& state, std::string_view file, records::Origin const& origin,
    std::optional<std::string> const& display_name)
{
    if (!is_model_file_name(file))
        return fail(NOT_A_MODEL_FILE_NAME, ErrorKind::InvalidInput);
    // Starts from the stored record so that its header survives, then replaces the origin as a
    // whole. A missing `display_name` leaves the stored one alone.
    auto meta = model_info(state, file);
    meta.origin = origin;
    if (display_name)
        meta.display_name = display_name;
    Result<> written;
    write_meta(meta_path(state, file), meta, &written);
    return written;
}

// Clears the served entry at once but stops the runner on another thread, so the caller does not
// wait for the old runtime to go down. Does nothing when another model, or none, is served.
void stop_if_serving(LocalState& state, std::string_view file)
{
    {
        std::lock_guard lock(state.served_mutex);
        if (!state.served || state.served->file != file)
            return;
        state.served.reset();
    }
    // Without the thread the old runtime stays up until the node stops; nothing is served from it any more.
    (void)spawn_detached("stop-local-runtime", [runners = state.runners] { stop_runner_task(runners); });
}

// Takes its own share of the table, which keeps it alive on the detached thread even if the state
// goes away first.
void stop_runner_task(std::shared_ptr<runners::RunnerTable> runners)
{
    if (runners)
        runners::stop(*runners, RUNTIME_RUNNER);
}

// Tries the catalog before `model_info`, which may have to open the model file.
std::optional<std::string> picture_part_url(LocalState const& state, std::string_view file)
{
    if (auto entry = catalog_entry_by_file(file); entry && !entry->mmproj_url.empty())
        return std::move(entry->mmproj_url);
    return picture_part_url(file, model_info(state, file));
}

// For callers that already hold the record. A catalog address wins over the stored one, and an
// empty address counts as none.
std::optional<std::string> picture_part_url(std::string_view file, records::ModelMeta const& meta)
{
    if (auto entry = catalog_entry_by_file(file); entry && !entry->mmproj_url.empty())
        return std::move(entry->mmproj_url);
    if (meta.origin.mmproj_url && !meta.origin.mmproj_url->empty())
        return meta.origin.mmproj_url;
    return std::nullopt;
}

// Looks only for the program's path and does not try to run it.
bool runtime_installed(LocalState const& state)
{
    return path_exists(runtime::llama_server_path(state.data_root));
}

// Each repo has one file, so saving its card again writes to the same place.
Result<> save_card(LocalState const& state, std::string_view repo, json::Value const& card)
{
    return fs::write_unshared_file(
        cards_dir(state) / fmt::format("{}.json", util::slugify(repo)), json::to_string(card));
}

} // namespace qlm::local
