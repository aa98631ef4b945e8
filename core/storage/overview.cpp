/*
 * Assembles the storage report as JSON from five groups of lines, with sizes measured on disk
 * during the call. One helper per group looks below the data root or the account folder and, where
 * a line can be removed, adds a "remove" object that says what to remove. When the groups stand,
 * one walk copies out the stale partial lines and another adds up the sizes. Both walks find their
 * values by the JSON keys the helpers write, so a key such as "bytes", "own", "partial" or
 * "age_days" must change on both sides at once.
 */
#include "core/base/text.hpp"
#include "core/local/models.hpp"
#include "core/media/media.hpp"
#include "core/storage/storage.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace qlm::storage {

namespace stdfs = std::filesystem;

bool is_listed_path(stdfs::path const& folder, std::vector<stdfs::path> const& listed)
{
    // canonical needs the path to exist; one that cannot be resolved is compared as written, so a
    // missing folder still matches an identical spelling in the list.
    auto const canonical_or_written = [](stdfs::path const& path) {
        std::error_code error;
        auto canonical = stdfs::canonical(path, error);
        return error ? path : canonical;
    };
    auto const wanted = canonical_or_written(folder);
    return std::ranges::any_of(
        listed, [&](auto const& path) { return canonical_or_written(path) == wanted; });
}

std::uint64_t line_bytes(std::uint64_t sum, json::Value const& entry)
{
    if (entry.is_object()) {
        // The user's own files are shown with their size but stay out of the total.
        if (auto const* own = entry.find("own"); own && own->as_bool() == true)
            return sum;
        if (auto const* bytes = entry.find("bytes")) {
            if (auto const value = bytes->as_u64())
                return sum + *value;
            // Second try for a number that does not read as unsigned; a negative one falls through
            // and leaves the sum as it was.
            if (auto const value = bytes->as_i64(); value && *value >= 0)
                return sum + static_cast<std::uint64_t>(*value);
        }
    }
    return sum;
}

namespace {

using json::Array;
using json::Object;

// File names on disk may hold arbitrary bytes, while JSON text has to be UTF-8.
std::string entry_name(stdfs::path const& path)
{
    return text::to_valid_utf8(path.filename().native());
}

// The entries of a folder in listing order; none when it cannot be listed, an unreadable entry
// left out.
std::vector<stdfs::path> folder_entries(stdfs::path const& folder)
{
    std::vector<stdfs::path> entries;
    std::error_code error;
    stdfs::directory_iterator it(folder, error);
    for (; !error && it != stdfs::directory_iterator(); it.increment(error))
        entries.push_back(it->path());
    return entries;
}

// An error while looking reads as absent instead of throwing.
bool path_exists(stdfs::path const& path)
{
    std::error_code error;
    return stdfs::exists(path, error);
}

bool is_folder(stdfs::path const& path)
{
    std::error_code error;
    return stdfs::is_directory(path, error);
}

// Sets the two keys is_stale_partial reads, so a line built here turns stale once its path has
// gone unmodified for STALE_DAYS.
Object partial_line(std::string name, std::string detail, stdfs::path const& path, Object remove)
{
    return Object {
        {"age_days", age_days(path)},
        {"bytes", path_size(path)},
        {"detail", std::move(detail)},
        {"name", std::move(name)},
        {"partial", true},
        {"remove", std::move(remove)},
    };
}

Object group(std::string_view id, std::string_view title, Array lines, std::string_view page = {})
{
    Object value {{"id", id}, {"lines", std::move(lines)}, {"title", title}};
    // Without a page the key is left out altogether, as for the caches and account groups.
    if (!page.empty())
        value.insert_or_assign("page", page);
    return value;
}

Array text_lines(config::DataPaths const& paths, local::LocalState const& local)
{
    auto const installed = local::installed_files(local);
    // The array is moved out of the temporary JSON value, so the stopped downloads can be appended
    // to the same list without copying the entries.
    auto lines = std::move(text_model_entries(installed, [&](std::string_view file) {
        return local::display_name(local, file);
    }).array());
    for (auto const& entry : folder_entries(paths.data_root / "models")) {
        auto const name = entry_name(entry);
        if (!name.ends_with(".part"))
            continue;
        // Cuts the five characters of ".part": "m.gguf.part" gives "m.gguf", the name used both
        // for the display name and in the remove object.
        auto const file = name.substr(0, name.size() - 5);
        lines.push_back(partial_line(local::display_name(local, file), "part of a stopped download", entry,
            Object {{"file", file}, {"kind", "text-part"}}));
    }
    return lines;
}

Array media_lines(config::DataPaths const& paths, config::MediaConfig const& media)
{
    Array lines;
    for (auto const& model : media::model_catalog(media)) {
        // The catalog also names models that are not on disk; a size of 0 drops them here.
        auto const bytes = media::model_disk_size(paths, model.repo);
        if (bytes == 0)
            continue;
        // A local model gets "own" and no "remove", so line_bytes skips it and the line offers no
        // deletion.
        if (media::is_local_model(model.repo)) {
            lines.push_back(Object {
                {"bytes", bytes},
                {"detail", "your own file or folder; the app never deletes it"},
                {"name", model.label},
                {"own", true},
            });
            continue;
        }
        bool const stopped = media::has_stopped_download(paths, model.repo);
        // Only a stopped download gets a real age. A complete model carries 0 and "partial" false,
        // so it never counts as stale however old it is.
        lines.push_back(Object {
            {"age_days", stopped ? age_days(media::hub_cache_dir(paths, model.repo)) : std::uint64_t {0}},
            {"bytes", bytes},
            {"detail", stopped ? std::string("part of a stopped download") : model.repo},
            {"name", model.label},
            {"partial", stopped},
            {"remove", Object {{"kind", "media-model"}, {"repo", model.repo}}},
        });
    }
    auto const models = paths.data_root / "models";
    auto const media_folder = models / "media";
    // The speech lines below are found by folder rather than through the catalog, and none of them
    // carries a "remove" object.
    if (is_folder(media_folder / "whisper")) {
        for (auto const& entry : folder_entries(media_folder / "whisper")) {
            lines.push_back(Object {
                {"bytes", path_size(entry)},
                {"detail", "speech to text"},
                {"name", "Hearing: " + entry_name(entry)},
            });
        }
    }
    if (is_folder(media_folder / "kokoro")) {
        lines.push_back(Object {
            {"bytes", path_size(media_folder / "kokoro")}, {"detail", "text to speech"}, {"name", "Speaking voice"}});
    }
    if (is_folder(models / "voices")) {
        // Unlike the speaking voice above, an existing but empty voices folder gives no line.
        if (auto const bytes = path_size(models / "voices"); bytes > 0)
            lines.push_back(Object {{"bytes", bytes}, {"detail", "voice files"}, {"name", "Voices"}});
    }
    return lines;
}

// Holds views only, so the texts must outlive the tables; the string literals used below last for
// the whole program.
struct Labelled {
    std::string_view folder;
    std::string_view label;
    std::string_view detail = {};
};

// No detail is given here because runtime_lines shows the folder name in its place.
constexpr std::array RUNTIME_PARTS = {
    Labelled {"llama", "Text model runtime"},
    Labelled {"engine", "Training, media and voice engine"},
    Labelled {"python", "Python"},
    Labelled {"uv", "Python runner"},
    Labelled {"node", "Node.js (for tool servers)"},
};

Array runtime_lines(config::DataPaths const& paths)
{
    Array lines;
    auto const runtime = paths.data_root / "runtime";
    for (auto const& part : RUNTIME_PARTS) {
        if (path_exists(runtime / part.folder)) {
            lines.push_back(
                Object {{"bytes", path_size(runtime / part.folder)}, {"detail", part.folder}, {"name", part.label}});
        }
    }
    // Second pass over the same folder; no name in RUNTIME_PARTS has one of these endings, so
    // nothing is listed twice.
    for (auto const& entry : folder_entries(runtime)) {
        auto const name = entry_name(entry);
        // The same two endings remove_leftover accepts; a further one has to be added in both
        // places.
        if (!name.ends_with(".part") && !name.ends_with(".unpack"))
            continue;
        lines.push_back(partial_line(
            name, "left by a stopped install", entry, Object {{"kind", "runtime-leftover"}, {"name", name}}));
    }
    return lines;
}

constexpr std::array CACHE_FOLDERS = {
    Labelled {"tmp", "Scratch files", "pictures and files in the making; safe to clear"},
    Labelled {"hf-cache", "Library cache", "downloaded by the engines; fetched again when needed"},
    Labelled {"ui-pack", "Interface updates", "the newest interface, kept between versions"},
    Labelled {"logs", "Logs", "the app's own record of what happened"},
};

Array cache_lines(config::DataPaths const& paths)
{
    Array lines;
    for (auto const& cache : CACHE_FOLDERS) {
        // Missing and empty folders both measure 0, so a cache that has just been emptied
        // disappears from the list.
        auto const bytes = path_size(paths.data_root / cache.folder);
        if (bytes == 0)
            continue;
        // Must name the same folders clear accepts; the other caches get a null "remove".
        bool const clearable = cache.folder == "tmp" || cache.folder == "hf-cache";
        lines.push_back(Object {
            {"bytes", bytes},
            {"detail", cache.detail},
            {"name", cache.label},
            {"remove", clearable ? json::Value(Object {{"dir", cache.folder}, {"kind", "clear"}}) : json::Value()},
        });
    }
    return lines;
}

Array account_lines(config::DataPaths const& paths)
{
    Array lines;
    auto const& account = paths.account_dir;
    auto const add = [&](std::string_view name, std::string_view detail, std::uint64_t bytes) {
        lines.push_back(Object {{"bytes", bytes}, {"detail", detail}, {"name", name}});
    };
    if (path_exists(account / "sessions"))
        add("Chat files", "files attached to chats and made by agents", path_size(account / "sessions"));
    if (path_exists(account / "training"))
        add("Training", "training work folders and results", path_size(account / "training"));
    if (path_exists(account / "koltrane.db"))
        add("Chats and memory", "the database", path_size(account / "koltrane.db"));
    if (path_exists(account / "agents")) {
        // Skills share the agents' line, and a missing skills folder simply adds 0.
        add("Agents", "instructions, memory and skills",
            path_size(account / "agents") + path_size(account / "skills"));
    }
    return lines;
}

} // namespace

std::uint64_t sum_line_bytes(json::Array const& groups)
{
    std::uint64_t total = 0;
    for (auto const& each : groups) {
        auto const* lines = each["lines"].as_array();
        // A group without a "lines" array adds nothing.
        if (lines == nullptr)
            continue;
        for (auto const& line : *lines)
            total = line_bytes(total, line);
    }
    return total;
}

bool is_stale_partial(json::Value const& line)
{
    // A missing or unreadable age counts as 0, hence not stale; 6 days is not stale, 7 is.
    return line.is_object() && line["partial"].as_bool() == true && line["age_days"].as_u64().value_or(0) >= STALE_DAYS;
}

// The caller keeps the position between calls and starts from a zero one. The returned pointer
// leads into groups, so they must not be changed or moved while it is in use.
json::Value const* first_stale_partial(json::Array const& groups, LinePosition& position)
{
    auto const all = std::span<json::Value const>(groups.begin(), groups.end());
    // The loop has no start step, so a repeated call resumes inside the group it left; the line
    // index returns to 0 only on moving to the next group.
    for (; position.group < all.size(); ++position.group, position.line = 0) {
        auto const* lines = all[position.group].is_object() ? all[position.group]["lines"].as_array() : nullptr;
        if (lines == nullptr)
            continue;
        auto const each = std::span<json::Value const>(lines->begin(), lines->end());
        while (position.line < each.size()) {
            auto const& line = each[position.line++];
            if (is_stale_partial(line))
                return &line;
        }
    }
    return nullptr;
}

Result<json::Value> overview(
    config::DataPaths const& paths, local::LocalState const& local, config::MediaConfig const& media)
{
    auto const root_text = paths.data_root.native();
    // Checked before any measuring, since this text goes into the answer as "shared_dir".
    if (!text::is_valid_utf8(root_text))
        return fail("path contains invalid UTF-8 characters", ErrorKind::InvalidInput);
    Array groups {
        group("text", "Text models", text_lines(paths, local), "models"),
        group("media", "Picture, video, music and voice models", media_lines(paths, media), "media"),
        group("runtime", "Engines and runners", runtime_lines(paths), "engines"),
        group("caches", "Caches and scratch", cache_lines(paths)),
        group("account", "Your agents and chats", account_lines(paths)),
    };
    Array stale;
    LinePosition position;
    // Each stale line is copied, so it appears both in its group and in the separate list.
    while (auto const* line = first_stale_partial(groups, position))
        stale.push_back(*line);
    // Has to be summed before the groups are moved into the result below. Stale lines are counted
    // once, through their groups, as the separate list is not part of the sum.
    auto const total = sum_line_bytes(groups);
    return json::Value(Object {
        {"free_bytes", std::uint64_t {0}},
        {"groups", std::move(groups)},
        {"keep_free", KEEP_FREE},
        {"shared_dir", root_text},
        {"stale_partials", std::move(stale)},
        {"total_bytes", total},
    });
}

} // namespace qlm::storage
