/*
 * Lets a person use model files and folders from their own disk. inspect_local_model decides
 * between folder and file and describes what it finds as JSON; add_local_model builds on that,
 * picks a free "local/..." name, saves the path in the paths file and then updates the caller's
 * list of custom models. The paths file is read whole, changed in memory and written back whole.
 */
#include "core/media/media.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/util/numbers.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace qlm::media {

namespace stdfs = std::filesystem;

namespace {

constexpr double BYTES_PER_GB = 1e9;
// Equals 0.05 GB; a folder below this is taken to hold descriptions without weights.
constexpr std::uint64_t FEWEST_FOLDER_BYTES = 50'000'000;

std::string label_of(stdfs::path const& path)
{
    // A path ending in a separator has no filename and gives an empty label, which add_local_model
    // later replaces. "my_model-v1.safetensors" becomes "my model v1".
    auto label = path.filename().empty() ? std::string() : path.stem().string();
    std::ranges::replace(label, '-', ' ');
    std::ranges::replace(label, '_', ' ');
    return label;
}

// The walk follows no links: a picked folder cannot make a file elsewhere count as its part.
std::uint64_t largest_file(stdfs::path const& folder)
{
    std::uint64_t largest = 0;
    std::error_code error;
    stdfs::recursive_directory_iterator entries(folder, stdfs::directory_options::skip_permission_denied, error);
    // An error while stepping ends the walk, and the largest size seen so far is returned.
    for (; !error && entries != stdfs::recursive_directory_iterator(); entries.increment(error)) {
        std::error_code status_error;
        // is_regular_file looks through a link to its target, so links to files need the second
        // test. The separate error code keeps one unreadable entry from ending the walk.
        if (!entries->is_regular_file(status_error) || entries->is_symlink(status_error))
            continue;
        auto const size = entries->file_size(status_error);
        if (!status_error)
            largest = std::max<std::uint64_t>(largest, size);
    }
    return largest;
}

// Gives the lower-case class name from a description file, trying "_class_name", then
// "model_type", then the first of "architectures". An unreadable or unparsable file gives an empty
// name, which kind_of_class counts as "image".
std::string model_class(stdfs::path const& description)
{
    auto text = fs::read_file(description);
    auto value = json::parse(text ? *text : std::string());
    if (!value)
        return {};
    std::string found;
    if (auto name = (*value)["_class_name"].as_string())
        found = *name;
    else if (auto type = (*value)["model_type"].as_string())
        found = *type;
    else if (auto const* list = (*value)["architectures"].as_array(); list && !list->empty() && (*list)[0].is_string())
        found = (*list)[0].string();
    // kind_of_class compares with lower-case words, so the name must be lowered here.
    return text::to_lower(found);
}

// Looks for words anywhere in the name: "wanpipeline" is video and "musicgen" is music. The video
// words are tried first, so a name with words from both lists is video. The name must already be
// in lower case.
std::string_view kind_of_class(std::string_view model_class)
{
    auto holds = [&](std::string_view word) { return model_class.find(word) != std::string_view::npos; };
    if (std::ranges::any_of(std::array<std::string_view, 5> {"video", "wan", "ltx", "cog", "hunyuan"}, holds))
        return "video";
    if (std::ranges::any_of(std::array<std::string_view, 4> {"music", "audio", "ace", "stable_audio"}, holds))
        return "music";
    return "image";
}

Result<json::Value> inspect_folder(stdfs::path const& folder, std::string label)
{
    std::optional<stdfs::path> description;
    // The first name found wins, so a config.json counts only when neither index file is there.
    for (auto const* name : {"model_index.json", "modular_model_index.json", "config.json"}) {
        std::error_code error;
        if (stdfs::is_regular_file(folder / name, error)) {
            description = folder / name;
            break;
        }
    }
    if (!description)
        return fail("That folder is not a model the engine can read. A model folder holds a model_index.json (or "
                    "config.json) with the model's parts beside it. A single checkpoint file works too.",
            ErrorKind::InvalidInput);
    auto const model = model_class(*description);
    auto const size = fs::folder_size(folder);
    // The whole folder is weighed, not just the weights, so the limit leaves room for tokenizers
    // and other small files.
    if (size < FEWEST_FOLDER_BYTES)
        return fail(fmt::format("That folder holds a description of a model but not its weights ({} in all). The "
                                "engine needs the whole model.",
                        util::human_size(size)),
            ErrorKind::InvalidInput);
    // The largest single file serves as "part_gb", the piece that model_fit wants on the graphics
    // card when the rest is offloaded.
    return json::Value(json::Object {
        {"ok", true},
        {"is_file", false},
        {"kind", std::string(kind_of_class(model))},
        {"label", std::move(label)},
        {"size_gb", static_cast<float>(static_cast<double>(size) / BYTES_PER_GB)},
        {"part_gb", static_cast<float>(static_cast<double>(largest_file(folder)) / BYTES_PER_GB)},
        {"class", model},
    });
}

Result<json::Value> inspect_file(stdfs::path const& file, std::string label)
{
    auto const name = file.filename().string();
    // Lowered so that ".CKPT" is accepted like ".ckpt".
    auto const extension = text::to_lower(file.extension().string());
    bool const checkpoint
        = extension == ".safetensors" || extension == ".ckpt" || extension == ".bin" || extension == ".pt";
    if (!checkpoint)
        return fail(fmt::format(
                        "The engine reads model folders and checkpoint files (.safetensors or .ckpt). {} is neither.", name),
            ErrorKind::InvalidInput);
    std::error_code error;
    auto const bytes = stdfs::file_size(file, error);
    if (error)
        return fail(Error::from_error_code(error, file.string()));
    auto const gb = static_cast<float>(static_cast<double>(bytes) / BYTES_PER_GB);
    // Both limits are themselves accepted. In units of 1e9 bytes, a 2.1 GB file passes and a 12 GB
    // one is refused with the advice to add its folder.
    if (gb < 1.5F || gb > 9.0F)
        return fail(fmt::format("That file is {} and is not a whole model: a checkpoint the engine can run on its own is "
                                "a Stable Diffusion 1.5 (about 2 to 4 GB) or XL (about 6 to 7 GB) file. A bigger file "
                                "is one part of a model; its other parts live in a folder, so add the folder instead.",
                        util::human_size(bytes)),
            ErrorKind::InvalidInput);
    // Only the size tells the class: 2.1 GB gives 1.5 and 6.9 GB gives XL, with the line at 4.5
    // GB. The file is one piece, so "part_gb" equals "size_gb".
    return json::Value(json::Object {
        {"ok", true},
        {"is_file", true},
        {"kind", "image"},
        {"label", std::move(label)},
        {"size_gb", gb},
        {"part_gb", gb},
        {"class", gb > 4.5F ? "stable-diffusion-xl" : "stable-diffusion-1.5"},
    });
}

// A member that is missing or not a number reads as 0, which added_model takes for part_gb as
// unknown.
float gb_member(json::Value const& inspected, std::string_view name)
{
    auto number = inspected[name].as_f64();
    return number ? static_cast<float>(*number) : 0.0F;
}

} // namespace

Result<> write_local_paths(config::DataPaths const& paths, std::map<std::string, std::string> const& places)
{
    auto const file = local_paths_file(paths);
    QLM_TRY(fs::create_folders(file.parent_path()));
    std::string text = "{";
    bool first = true;
    for (auto const& [name, place] : places) {
        text += first ? "\n  " : ",\n  ";
        first = false;
        // Both texts go through the JSON writer so that quotes and the backslashes of Windows
        // paths are escaped.
        text += json::to_string(json::Value(name)) + ": " + json::to_string(json::Value(place));
    }
    // An empty map gives "{}" on one line; otherwise the closing brace gets its own line.
    text += places.empty() ? "}" : "\n}";
    return fs::replace_file(file, text);
}

void forget_local_path(config::DataPaths const& paths, std::string_view name)
{
    // A name that is not listed causes no write.
    auto places = read_local_paths(paths);
    if (places.erase(std::string(name)) > 0)
        // A place that cannot be forgotten stays listed and can be removed again.
        (void)write_local_paths(paths, places);
}

Result<json::Value> inspect_local_model(std::string_view path_text)
{
    stdfs::path const path(path_text);
    std::error_code error;
    // status follows links, so a link to a folder is inspected as a folder. A path that cannot be
    // examined is reported as not found too.
    auto const status = stdfs::status(path, error);
    if (error || !stdfs::exists(status))
        return fail(fmt::format("{} was not found.", path_text), ErrorKind::NotFound);
    auto label = label_of(path);
    if (stdfs::is_directory(status))
        return inspect_folder(path, std::move(label));
    return inspect_file(path, std::move(label));
}

Result<std::string> add_local_model(std::vector<config::CustomMedia>& custom, config::DataPaths const& paths,
    std::string_view path_text, std::string_view kind_text, std::string_view label)
{
    auto const inspected = QLM_TRY(inspect_local_model(path_text));
    // The caller's choice counts here, not the kind that the inspection found; any text other than
    // "video" or "music" means "image".
    std::string const kind = kind_text == "video" ? "video" : kind_text == "music" ? "music" : "image";
    if (inspected["is_file"].as_bool() == true && kind != "image")
        return fail("A single checkpoint file is read as a picture model. For video or music, add the model's folder.",
            ErrorKind::InvalidInput);

    auto places = read_local_paths(paths);
    stdfs::path const path(path_text);
    auto slug = path.filename().empty() ? std::string() : util::slugify(path.stem().string());
    if (slug.empty())
        slug = "model";
    auto name = "local/" + slug;
    // Ends at a free name or at the one already held by this same path, so adding a path twice
    // reuses its name. If "local/sdxl" belongs to another path, "local/sdxl-2" is tried next, then
    // "local/sdxl-3". Paths are compared as text, so another spelling of the same place gets a new
    // name.
    for (int number = 2;; ++number) {
        auto const held = places.find(name);
        if (held == places.end() || held->second == path_text)
            break;
        name = fmt::format("local/{}-{}", slug, number);
    }
    places[name] = std::string(path_text);
    // Written before `custom` is touched, so a failed write leaves the caller's list as it was.
    QLM_TRY(write_local_paths(paths, places));

    std::string shown(text::trim(label));
    // The label given by the person comes first, then the one made from the path, then a fixed
    // text.
    if (shown.empty())
        shown = std::string(inspected["label"].as_string().value_or(""));
    if (shown.empty())
        shown = "Your model";
    // Removing the old entry first keeps one entry per name when a path is added again.
    std::erase_if(custom, [&](config::CustomMedia const& entry) { return entry.repo == name; });
    custom.push_back(config::CustomMedia {
        .repo = name,
        .kind = kind,
        .label = std::move(shown),
        .license = "Your own copy",
        .size_gb = gb_member(inspected, "size_gb"),
        .part_gb = gb_member(inspected, "part_gb"),
        .gated = false,
    });
    return name;
}

std::filesystem::path voices_dir(config::DataPaths const& paths)
{
    return paths.data_root / "models" / "voices";
}

} // namespace qlm::media
