/*
 * Takes in media models, hearing models and the speaking voice. Each kind first settles which
 * files it will use, checks them at the source by name, JSON, size or leading bytes, and copies
 * only after that, so a refused pick has put nothing into the data folder. The first two copy a
 * whole folder through a name filter, and the voice is two single copies. What the person picked
 * may be named freely; the target comes from the catalogue entry, the hearing size or the fixed
 * voice names.
 */
#include "core/loadfile/kinds.hpp"

#include "core/engine/engine.hpp"
#include "core/media/media.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qlm::loadfile {

namespace {

namespace stdfs = std::filesystem;
using kinds::is_file;

// The voice files are stored under these two names, whatever the picked ones were called.
constexpr char VOICE_MODEL[] = "kokoro-v1.0.onnx";
constexpr char VOICES_FILE[] = "voices-v1.0.bin";

// The folder a model lies in: the picked one, or the first revision of a model hub cache.
Result<stdfs::path> model_folder(stdfs::path const& picked)
{
    std::error_code code;
    auto const snapshots = picked / "snapshots";
    // A folder without a "snapshots" folder inside is used as picked. With one, picking "m" that
    // holds "m/snapshots/abc" gives "m/snapshots/abc".
    if (!stdfs::is_directory(snapshots, code))
        return picked;
    auto const revisions = QLM_TRY(folder_entries(snapshots));
    for (auto const& revision : revisions) {
        // Links are not followed here, so a link to a folder is no revision, and an entry whose
        // status cannot be read is passed over. The first folder in listing order wins, and that
        // order is the file system's.
        auto const status = stdfs::symlink_status(revision, code);
        if (!code && stdfs::is_directory(status))
            return revision;
    }
    return fail("That cache folder holds no files yet.", ErrorKind::NotFound);
}

// Head and tail are captured as views, so their text must outlive the filter; the callers pass
// literals. There is no size test as in wildcard_match, because pairs such as "voices" and ".bin"
// cannot overlap.
NameFilter name_between(std::string_view head, std::string_view tail)
{
    return [head, tail](std::string_view name) { return name.starts_with(head) && name.ends_with(tail); };
}

} // namespace

namespace kinds {

Result<std::string> media_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    // What read() returns lives only until the end of this statement, so it is not held during the
    // long copy below.
    auto const settings = engine.config.read()->media;
    auto const catalogue = media::model_catalog(settings);
    auto const entry = std::ranges::find(catalogue, request.repo, &media::MediaModel::repo);
    if (entry == catalogue.end())
        return failf(ErrorKind::NotFound, "unknown model {}", request.repo);
    auto const picked = QLM_TRY(require_folder(path));
    auto const folder = QLM_TRY(model_folder(picked));
    auto const index = folder / "model_index.json";
    auto const config = folder / "config.json";
    // One of the two files is enough, but each one that is there must read as JSON.
    if (!is_file(index) && !is_file(config))
        return failf(ErrorKind::NotFound,
            "That folder is not a {} model: it has no model_index.json or config.json at the top.",
            entry->label);
    if (is_file(index))
        QLM_TRY(read_json_file(index));
    if (is_file(config))
        QLM_TRY(read_json_file(config));
    // "none" is dropped before the list serves both the missing-file test and the copy. A list
    // holding just "none" becomes empty, and pattern_filter then takes every file.
    std::vector<std::string> needed;
    std::ranges::copy_if(
        entry->allow, std::back_inserter(needed), [](std::string const& name) { return name != "none"; });
    for (auto const& name : needed) {
        // A name with "*" is no path that could be looked up, so only exact names are tested here.
        // Patterns come into play in the copy.
        if (name.find('*') == std::string::npos && !is_file(folder / name))
            return failf(
                ErrorKind::NotFound, "That folder is missing {}, which {} needs.", name, entry->label);
    }
    auto const target = media::local_model_dir(engine.paths, entry->repo);
    // The filter borrows `needed`, which lives until this method returns and so outlasts the copy.
    QLM_TRY(copy_folder(
        folder, target, fmt::format("Copying {}", entry->label), pattern_filter(needed), progress));
    return fmt::format("{} is ready.", entry->label);
}

Result<std::string> hearing(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    auto const sizes = media::whisper_sizes();
    auto const size = std::ranges::find(sizes, std::string_view(request.id), &media::WhisperSize::id);
    if (size == sizes.end())
        return failf(ErrorKind::NotFound, "unknown hearing size {}", request.id);
    auto const folder = QLM_TRY(require_folder(path));
    // Both files must lie directly in the folder, which is also the only level that
    // top_level_filter lets the copy take.
    for (char const* name : {"model.bin", "config.json"}) {
        if (!is_file(folder / name))
            return failf(ErrorKind::NotFound, "That folder is not a hearing model: {} is missing.", name);
    }
    QLM_TRY(read_json_file(folder / "config.json"));
    std::error_code code;
    auto const bytes = stdfs::file_size(folder / "model.bin", code);
    if (code)
        return fail(Error::from_error_code(code, "reading the size of model.bin"));
    // Sizes are counted in units of 1e9 bytes. For a size_gb of 1.5 the limits are 0.9 GB and 2.4
    // GB: a file of 1.2 GB passes, one of 3 GB is refused.
    double const expected = static_cast<double>(size->size_gb) * 1e9;
    double const actual = static_cast<double>(bytes);
    if (actual < 0.6 * expected || actual > 1.6 * expected) {
        // The label is cut before its first " —". When there is none, find gives npos and substr
        // keeps the whole label.
        auto const label = size->label.substr(0, size->label.find(" \u2014"));
        return failf(ErrorKind::InvalidInput,
            "That hearing model is {:.2f} GB, but {} is about {} GB. It is another accuracy or cut short; "
            "pick "
            "the matching one, or choose that accuracy first.",
            actual / 1e9, label, size->size_gb);
    }
    auto const target = media::media_dir(engine.paths) / "whisper" / std::string(size->id);
    QLM_TRY(copy_folder(folder, target, "Copying the hearing model", top_level_filter(), progress));
    return std::string("The hearing model is ready.");
}

Result<std::string> speaking(engine::Engine& engine, Path const& path, Progress const& progress)
{
    std::error_code code;
    bool const picked_folder = stdfs::is_directory(path, code);
    // A picked file stands for the folder it lies in, because the second file is looked for beside
    // it.
    auto const folder = picked_folder ? path : path.parent_path();
    auto const entries = QLM_TRY(folder_entries(folder));
    std::optional<stdfs::path> model;
    // A picked .onnx file is taken whatever its name. Otherwise the exact name is searched first,
    // and then the first entry that looks like "kokoro….onnx", so an exact match wins even when it
    // is listed later.
    if (!picked_folder && is_file(path) && util::file_name_text(path).ends_with(".onnx"))
        model = path;
    if (!model)
        model = first_matching(entries, voice_model_filter());
    if (!model)
        model = first_matching(entries, name_between("kokoro", ".onnx"));
    // The voices file is found by name in every case; picking a .bin file only says which folder
    // to search.
    auto voices = first_matching(entries, voices_file_filter());
    if (!voices)
        voices = first_matching(entries, name_between("voices", ".bin"));
    if (!model || !voices)
        return fail("The voice needs two files in one folder: kokoro-v1.0.onnx and voices-v1.0.bin.",
            ErrorKind::NotFound);
    // An empty file gives an empty head, which differs from the one byte expected and is refused
    // here. In the same way a voices file shorter than four bytes cannot pass the test below.
    auto const model_head = QLM_TRY(read_head(*model, 1));
    if (model_head != std::string_view("\x08", 1))
        return failf(
            ErrorKind::InvalidInput, "{} is not a voice model (ONNX) file.", util::file_name_text(*model));
    auto const voices_head = QLM_TRY(read_head(*voices, 4));
    if (voices_head != std::string_view("PK\x03\x04", 4))
        return failf(ErrorKind::InvalidInput, "{} is not the voices file.", util::file_name_text(*voices));
    auto const target = media::voices_dir(engine.paths);
    // Each file is replaced as a whole, but the pair is not: when the second copy fails, the new
    // model stays in place, and loading again copies both.
    QLM_TRY(copy_with_progress(*model, target / VOICE_MODEL, "Copying the voice", progress));
    QLM_TRY(copy_with_progress(*voices, target / VOICES_FILE, "Copying the voices file", progress));
    return std::string("The speaking voice is ready.");
}

} // namespace kinds

} // namespace qlm::loadfile
