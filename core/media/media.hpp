#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Pictures, video and music: how the media section of config.toml is read, and the entries of
// the media screens.
namespace qlm::media {

// Whether the kind ("image", "video", any other text: music) is made by its cloud service: its
// model setting is exactly "cloud" and `cloud` has an entry for the kind.
bool uses_cloud_service(config::MediaConfig const& media, std::string_view kind);
// Whether a computer is named for the kind in `on`, or its model setting is present (any text).
bool kind_is_set_up(config::MediaConfig const& media, std::string_view kind);
// The model setting of the kind: `image_model`, `video_model`, and `music_model` for any other text.
std::optional<std::string> const& model_setting(config::MediaConfig const& media, std::string_view kind);

// The fal service's name as messages show it.
inline constexpr char FAL_NAME[] = "fal.ai";
// "OpenAI", FAL_NAME or "Another service".
std::string_view service_label(std::string_view service);
// The key of a cloud service: its `secret` resolved (never one of the node's own credentials), or
// the no-key text naming the service.
Result<std::string> cloud_key(config::CloudMedia const& entry, config::Secrets const& secrets);
// The request settings of the cloud services and ComfyUI: every request ends after `limit`.
http::Options cloud_client(std::chrono::milliseconds limit);
// This computer's media engine: the loopback address and its fixed port.
inline constexpr std::uint16_t ENGINE_PORT = 7792;
std::string engine_base_url();
// Every engine request carries the token of the engine's start in this header.
inline constexpr char ENGINE_TOKEN_HEADER[] = "x-qlm-engine-token";
// A whole copy of the media settings, for work done after the configuration lock is let go.
config::MediaConfig clone_media_config(config::MediaConfig const& media);
// A make's time limit in seconds: `timeout_secs`, with 0 as 1200 and 1 to 60 as 60.
std::uint64_t make_limit_secs(config::MediaConfig const& media);

// The next of `paths` (taken from its front) that lies at or under one of the allowed folders,
// "~" expanded; paths outside them are dropped. The decision is made on the paths with their links
// resolved, so neither ".." nor a link leads out of a folder. None once `paths` is used up.
std::optional<std::filesystem::path> collect_pictures_step(
    std::span<std::string const>& paths, std::span<std::filesystem::path const> allowed);
// Every such path, in order.
std::vector<std::filesystem::path> collect_pictures(
    std::span<std::string const> paths, std::span<std::filesystem::path const> allowed);

// One member of the cloud services object of the media catalogue: the kind, and
// {"chosen", "label", "model", "service", "url"}; the service's key is left out.
std::pair<std::string, json::Value> cloud_service_entry(
    std::string_view kind, config::CloudMedia const& service, config::MediaConfig const& media);

// One model of the media catalogue: what the local engine can run to make pictures, video or
// music.
struct MediaModel {
    std::string id;
    std::string kind; // "image", "video", "music"
    std::string label;
    std::string blurb;
    std::string repo; // the model hub repository
    std::string license;
    // The repository's files that make up the model: names, folder patterns ending in "/*", or the
    // single entry "none".
    std::vector<std::string> allow;
    float size_gb = 0; // as shown to the person
    float total_gb = 0; // the memory it needs while it runs
    float part_gb = 0; // its largest piece that must sit on the graphics card when the rest is offloaded
    bool cpu_ok = false;
    bool commercial = false;
    bool fp16_variant = false; // its weights are the repository's half-precision variant files
    bool legacy = false; // listed only while a setting still names it
};

// What the catalogue entries are made against.
struct CatalogContext {
    // The three model settings; a legacy model is listed only when one of them names it.
    std::optional<std::string> image_model;
    std::optional<std::string> video_model;
    std::optional<std::string> music_model;
    std::optional<float> vram_gb; // none without a usable graphics card
    float ram_gb = 0;
    std::vector<std::string> custom_repos; // the repositories the person added
    std::string hub_base; // the model hub's base address, without a final "/"
    // The bytes a model's files take on disk, and whether it has a stopped download.
    std::function<std::uint64_t(std::string_view repo)> disk_size;
    std::function<bool(std::string_view repo)> has_stopped_download;
};

// "gpu", "split", "offload", "ram" or "tight": how the model fits this computer.
std::string_view model_fit(MediaModel const& model, std::optional<float> vram_gb, float ram_gb);

// One entry per model of the catalogue, in its order, the legacy models that no setting names left
// out: the model's fields, "fit", "kept_bytes", "partial", "pictures", "gated", "custom" and
// "page".
std::vector<json::Value> catalog_entries(
    std::vector<MediaModel> const& catalogue, CatalogContext const& context);

// The fourteen models the engine offers out of the box, in their fixed order.
std::vector<MediaModel> const& builtin_catalog();

// The built-in models followed by the ones the person added (skipping a repository already
// listed), built afresh from the settings on every call.
std::vector<MediaModel> model_catalog(config::MediaConfig const& media);

// Whether a model name or repository is one of the person's own files or folders ("local/...").
bool is_local_model(std::string_view repo);

// A pattern ending in "/*" matches every path under that folder; any other pattern only itself.
bool pattern_matches(std::string_view pattern, std::string_view path);

struct WhisperSize {
    std::string_view id;
    std::string_view label;
    float size_gb;
};
// The hearing models of the local engine, smallest first.
std::span<WhisperSize const> whisper_sizes();

struct Voice {
    std::string_view id;
    std::string_view label;
};
// The local engine's speaking voices, in the order they are offered.
std::span<Voice const> kokoro_voices();

// models/media of the data root, created with its parents when missing (a failure is ignored).
std::filesystem::path media_dir(config::DataPaths const& paths);
// The model hub's download cache of a repository in the media folder.
std::filesystem::path hub_cache_dir(config::DataPaths const& paths, std::string_view repo);
// The copy of a catalogue model loaded from a folder on disk.
std::filesystem::path local_model_dir(config::DataPaths const& paths, std::string_view repo);
// local/paths.json of the media folder: where the person's own model files and folders are.
std::filesystem::path local_paths_file(config::DataPaths const& paths);
// Its content by model name; empty when it is missing, unreadable or not an object of texts.
std::map<std::string, std::string> read_local_paths(config::DataPaths const& paths);
// Replaces the file whole (one member a line, indented by two spaces), making its folder.
Result<> write_local_paths(config::DataPaths const& paths, std::map<std::string, std::string> const& places);
// Drops the name from the file when it is there; errors are ignored.
void forget_local_path(config::DataPaths const& paths, std::string_view name);
// What a picked checkpoint file or model folder is: {"ok", "is_file", "kind", "label", "size_gb",
// "part_gb", "class"}, or a message for the person.
Result<json::Value> inspect_local_model(std::string_view path);
// Records the picked path in local/paths.json and puts its entry into `custom` (replacing one of
// the same name); gives the model name "local/<slug>". Nothing changes on failure.
Result<std::string> add_local_model(std::vector<config::CustomMedia>& custom, config::DataPaths const& paths,
    std::string_view path, std::string_view kind, std::string_view label);
// models/voices of the data root: the speaking voices, where the engine is pointed to read them.
std::filesystem::path voices_dir(config::DataPaths const& paths);

// ComfyUI workflows: the workflows folder of the data root, shared by all accounts.
std::filesystem::path workflows_dir(config::DataPaths const& paths);
// Writes each default file (image.json, music.json, README.md) that is not there yet; best effort.
void write_default_workflows(config::DataPaths const& paths);
// The default files by name, as written.
std::span<std::pair<std::string_view, std::string_view> const> default_workflows();
// The ".json" files of the folder with their placeholders and descriptions, by name.
std::vector<MediaWorkflow> list_workflows(config::DataPaths const& paths);
// The workflow text with "{{name}}" and "{{ name }}" filled from the inputs over the defaults:
// texts JSON-escaped without their quotes, other values as compact JSON.
std::string fill_placeholders(std::string_view text, json::Object const& inputs, json::Object const& defaults);

// Whether the repository's download cache holds a file whose download stopped part-way.
bool has_stopped_download(config::DataPaths const& paths, std::string_view repo);
// The bytes a model takes on this computer: its download cache and local copy, or for one of the
// person's own models the file or folder recorded for it; 0 when it has nothing there.
std::uint64_t model_disk_size(config::DataPaths const& paths, std::string_view repo);

} // namespace qlm::media
