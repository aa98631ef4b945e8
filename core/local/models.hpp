#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/local/local.hpp"
#include "core/local/local_state.hpp"
#include "core/records/local_model.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The models folder of the data root: model files, their meta records, partial downloads,
// variants, chat templates, picture parts and cached model cards. Every whole file written here
// goes through the atomic writer, so no reader ever meets half a record.
namespace qlm::local {

// A plain model file name, the one rule of every operation on the folder: no "/", "\" or ".."
// anywhere, no character that no file name may hold (`fs::has_forbidden_name_character`: a
// line break would split the log lines and labels it goes into), and the extension (after the
// last "." that is not the first character) exactly "gguf".
bool is_model_file_name(std::string_view name);
// The name with its extension replaced by "part", appended when it has none ("m.gguf" -> "m.part").
std::string with_part_extension(std::string_view name);

// Whether the file system tells anything about the path (links followed); a failing look-up is no.
bool path_exists(std::filesystem::path const& path);

// The paths. `models_dir` makes models/variants and models/templates first (failures ignored);
// the others create nothing.
std::filesystem::path models_dir(LocalState const& state);
std::filesystem::path image_part_path(LocalState const& state, std::string_view file);
std::filesystem::path template_path(LocalState const& state, std::string_view file);
std::filesystem::path meta_path(LocalState const& state, std::string_view file);
// The same inside a models folder that `models_dir` has given already: listings of many files make
// sure of the folder once.
std::filesystem::path image_part_path(std::filesystem::path const& models, std::string_view file);
std::filesystem::path template_path(std::filesystem::path const& models, std::string_view file);
// The name of that file in the folder "templates".
std::string template_file_name(std::string_view file);
std::filesystem::path meta_path(std::filesystem::path const& models, std::string_view file);
// models/cards, created when missing (a failure ignored).
std::filesystem::path cards_dir(LocalState const& state);

// The meta record, its header read from the model file (and the record rewritten) when it has
// none or an out-of-date one. A catalogue file without an origin of its own shows "catalog" and
// the entry's base repository in the answer only. Never fails; a name that is not a model file
// name gives the empty record without touching the disk. The state's form keeps the record while
// its stamp stays the same.
records::ModelMeta model_info(LocalState const& state, std::string_view file);
records::ModelMeta model_info(std::filesystem::path const& models, std::string_view file);
// The state's `model_info` as the state keeps it, for reading without a copy.
std::shared_ptr<records::ModelMeta const> kept_model_info(LocalState const& state, std::string_view file);
// The header of the state's `model_info`.
std::optional<records::GgufMeta> model_header(LocalState const& state, std::string_view file);
// The catalogue's name, else the record's display name, else one made from the file name.
std::string display_name(LocalState const& state, std::string_view file);
// The same with the file's record already read.
std::string display_name(std::string_view file, records::ModelMeta const& meta);

// One listing of the models folder: every name in it and the size of each model file.
struct ModelsListing {
    std::set<std::string, std::less<>> names;
    std::vector<InstalledFile> model_files;
};
ModelsListing list_models_folder(std::filesystem::path const& models);

// The complete model files, sorted by name: a split set as its first part with the summed size;
// a file with a partial download beside it is left out.
std::vector<InstalledFile> installed_files(LocalState const& state);
std::vector<InstalledFile> installed_files(ModelsListing const& listing);

inline constexpr char NOT_A_GGUF_FILE[] = "that is not a .gguf file";
inline constexpr char NOT_AN_INSTALLED_MODEL[] = "not an installed model file";
inline constexpr char NOT_A_MODEL_FILE_NAME[] = "not a model file name";

// "that file does not read as a model: {reader's text}"
Error not_a_model_error(Error const& reader_error);

// Copies a .gguf file that reads as a model into the folder under its own name, which must be a
// plain model file name (through "{file}.copying" and a rename, so a cut copy never lies there
// under the model's name), unless one of that name is there already, and records its origin as an
// import. Answers the model file name.
Result<std::string> import_model(LocalState& state, std::string_view path_text);
// Removes the model's variants, the served-model record if it is this file, the file and the
// rest of its split set, its meta record and its template. The picture part stays.
Result<> delete_model(LocalState& state, std::string_view file);
// Discards the partial downloads of the model and of its picture part, refused while running.
Result<> discard_partial(LocalState& state, std::string_view file);
// Replaces the record's origin, and its display name when one is given.
Result<> save_model_meta(LocalState const& state, std::string_view file, records::Origin const& origin,
    std::optional<std::string> const& display_name);

// When llama-server serves this file: forgets that and stops the runner "local-runtime" in the
// background, so that the next chat starts it again.
void stop_if_serving(LocalState& state, std::string_view file);
// The background task of `stop_if_serving`: stops "local-runtime", then lets the table go.
void stop_runner_task(std::shared_ptr<runners::RunnerTable> runners);
// The picture part's download address: the catalogue entry's, else the record's mmproj_url.
std::optional<std::string> picture_part_url(LocalState const& state, std::string_view file);
std::optional<std::string> picture_part_url(std::string_view file, records::ModelMeta const& meta);
// true when the runtime's llama-server program exists.
bool runtime_installed(LocalState const& state);

// Stores a card as compact JSON in models/cards/<slug of the repository id>.json.
Result<> save_card(LocalState const& state, std::string_view repo, json::Value const& card);

// Variants: models/variants/<slug>.json. `save_variant` answers the built-in prompt lines that
// could not be taken out of the template (empty unless `remove_builtin`).
Result<std::vector<std::string>> save_variant(LocalState const& state, records::Variant const& variant);
Result<> delete_variant(LocalState const& state, std::string_view name);
std::vector<records::Variant> list_variants(LocalState const& state);
// Writes models/templates/<file>.jinja: the model's own template without its built-in prompt.
Result<std::vector<std::string>> write_stripped_template(LocalState const& state, std::string_view file);

} // namespace qlm::local
