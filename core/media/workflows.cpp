/*
 * Keeps ComfyUI workflow templates as files in the workflows folder and turns them into text ready
 * to run. write_default_workflows puts the built-in ones there, list_workflows reads the folder
 * back with the placeholder names found in each file, and fill_placeholders swaps values in for
 * those names. Templates are handled as plain text until they are filled, because a bare {{seed}}
 * is not valid JSON. The folder is the only state the functions share, so a file a user adds there
 * is listed like a built-in one.
 */
#include "core/media/media.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace qlm::media {

namespace stdfs = std::filesystem;

namespace {

// Text placeholders stand inside quotes and number placeholders stand bare, which matches what
// replacement_of produces: escaped text without quotes, or a plain number. Inputs such as ["4", 1]
// name another node and one of its outputs, so renumbering a node means changing each reference to
// it.
constexpr std::string_view IMAGE_WORKFLOW = R"WF({
  "_description": "Text to image, SDXL/SD1.5 style checkpoint. Placeholders: prompt, negative, width, height, steps, cfg, seed, ckpt.",
  "3": {"class_type": "KSampler", "inputs": {"seed": {{seed}}, "steps": {{steps}}, "cfg": {{cfg}}, "sampler_name": "euler", "scheduler": "normal", "denoise": 1, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "{{ckpt}}"}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": {{width}}, "height": {{height}}, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}", "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{negative}}", "clip": ["4", 1]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "qlm", "images": ["8", 0]}}
})WF";

// Here cfg and the checkpoint file are fixed in the graph, so they are not placeholders and cannot
// be set through the inputs.
constexpr std::string_view MUSIC_WORKFLOW = R"WF({
  "_description": "Music with ACE-Step 1 (ComfyUI native nodes). Placeholders: tags (style words), lyrics, seconds, seed, steps. Checkpoint file ace_step_v1_3.5b.safetensors in models/checkpoints. Node names follow ComfyUI's ACE-Step example; if your ComfyUI reports an unknown node, export its ACE-Step template in API format and replace this file.",
  "40": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "ace_step_v1_3.5b.safetensors"}},
  "14": {"class_type": "TextEncodeAceStepAudio", "inputs": {"tags": "{{tags}}", "lyrics": "{{lyrics}}", "lyrics_strength": 0.99, "clip": ["40", 1]}},
  "44": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": ["14", 0]}},
  "17": {"class_type": "EmptyAceStepLatentAudio", "inputs": {"seconds": {{seconds}}, "batch_size": 1}},
  "52": {"class_type": "LatentOperationTonemapReinhard", "inputs": {"multiplier": 1.0}},
  "50": {"class_type": "LatentApplyOperationCFG", "inputs": {"model": ["40", 0], "operation": ["52", 0]}},
  "51": {"class_type": "ModelSamplingSD3", "inputs": {"shift": 5.0, "model": ["50", 0]}},
  "3": {"class_type": "KSampler", "inputs": {"seed": {{seed}}, "steps": {{steps}}, "cfg": 5.0, "sampler_name": "euler", "scheduler": "simple", "denoise": 1.0, "model": ["51", 0], "positive": ["14", 0], "negative": ["44", 0], "latent_image": ["17", 0]}},
  "18": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["3", 0], "vae": ["40", 2]}},
  "59": {"class_type": "SaveAudio", "inputs": {"filename_prefix": "audio/qlm", "audio": ["18", 0]}}
})WF";

constexpr std::string_view WORKFLOWS_README = R"WF(# Workflows

Each `.json` here is a ComfyUI workflow in **API format** (in ComfyUI: Workflow → Export (API)).
Put `{{placeholders}}` where the agent should fill values; the placeholder names become the tool's
inputs. Known defaults: seed, negative, width, height, steps, cfg, ckpt, seconds, lyrics, tags, prompt.
An optional top-level `"_description"` string is shown to agents.

Agents call them as `builtin__media__run` with `{"workflow": "<file name without .json>", "inputs": {...}}`.
`image.json` and `music.json` are the shorthands behind `builtin__media__image` and `builtin__media__music`.
Video: export your Wan or LTX workflow in API format as `video.json` with a `{{prompt}}` placeholder and
the agent gets `builtin__media__video`.
)WF";

// The names are file names within the workflows folder. README.md is written with the others but
// never listed, as list_workflows takes .json files only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> DEFAULT_WORKFLOWS {{
    {"image.json", IMAGE_WORKFLOW},
    {"music.json", MUSIC_WORKFLOW},
    {"README.md", WORKFLOWS_README},
}};

// Collects the names between "{{" and "}}" in order of first use, trimmed and without repeats:
// "{{seed}} {{ steps }} {{seed}}" gives seed, steps. An opening without a closing ends the scan
// and keeps the names found so far.
std::vector<std::string> placeholders_of(std::string_view text)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (true) {
        auto const open = text.find("{{", at);
        if (open == std::string_view::npos)
            break;
        auto const close = text.find("}}", open + 2);
        if (close == std::string_view::npos)
            break;
        std::string name(text::trim(text.substr(open + 2, close - open - 2)));
        if (std::ranges::find(names, name) == names.end())
            names.push_back(std::move(name));
        at = close + 2;
    }
    return names;
}

// Gives the text that takes a placeholder's place. A string is encoded as JSON for its escapes and
// then loses its outer quotes, since the template already has them: a "b" becomes a \"b\". Other
// values keep their JSON form, so 20 stays 20.
std::string replacement_of(json::Value const& value)
{
    if (value.is_string()) {
        auto quoted = json::to_string(value);
        return quoted.substr(1, quoted.size() - 2);
    }
    return json::to_string(value);
}

} // namespace

std::filesystem::path workflows_dir(config::DataPaths const& paths)
{
    return paths.data_root / "workflows";
}

std::span<std::pair<std::string_view, std::string_view> const> default_workflows()
{
    return DEFAULT_WORKFLOWS;
}

void write_default_workflows(config::DataPaths const& paths)
{
    auto const folder = workflows_dir(paths);
    if (!fs::create_folders(folder))
        return;
    for (auto const& [name, text] : DEFAULT_WORKFLOWS) {
        std::error_code error;
        // Only a name that is plainly absent is written, which keeps a user's edits to a default.
        // symlink_status does not follow links, so even a link with no target counts as present,
        // and a failed check skips the file as well.
        if (stdfs::symlink_status(folder / name, error).type() != stdfs::file_type::not_found)
            continue;
        // A default workflow that cannot be written is written at the next start.
        (void)fs::write_unshared_file(folder / name, text);
    }
}

std::vector<MediaWorkflow> list_workflows(config::DataPaths const& paths)
{
    std::vector<MediaWorkflow> workflows;
    std::error_code error;
    stdfs::directory_iterator entries(workflows_dir(paths), error);
    for (; !error && entries != stdfs::directory_iterator(); entries.increment(error)) {
        auto const& path = entries->path();
        if (path.extension() != ".json" || path.stem().empty())
            continue;
        auto text = fs::read_file(path);
        // Unreadable files and files that are not UTF-8 are left out without an error.
        if (!text || !text::is_valid_utf8(*text))
            continue;
        auto parsed = json::parse(*text);
        std::string description;
        // A file that does not parse is still listed, with an empty description.
        if (parsed)
            description = std::string((*parsed)["_description"].as_string().value_or(""));
        workflows.push_back(MediaWorkflow {path.stem().string(), placeholders_of(*text), std::move(description)});
    }
    // Directory order is unspecified, so sorting by name keeps the list the same from call to
    // call.
    std::ranges::sort(workflows, {}, &MediaWorkflow::name);
    return workflows;
}

std::string fill_placeholders(std::string_view text, json::Object const& inputs, json::Object const& defaults)
{
    // Defaults go in first and inputs replace them, so with a default of 20 steps and an input of
    // 30, the template gets 30.
    json::Object values = defaults;
    for (auto const& member : inputs)
        values.insert_or_assign(member.key.view(), member.value);
    std::string filled(text);
    for (auto const& member : values) {
        auto const replacement = replacement_of(member.value);
        auto const name = member.key.view();
        // The name is replaced both without spaces and with one space on each side, wherever it
        // occurs. A placeholder that has no value in either object stays in the text as it is.
        util::replace_all(filled, "{{" + std::string(name) + "}}", replacement);
        util::replace_all(filled, "{{ " + std::string(name) + " }}", replacement);
    }
    return filled;
}

} // namespace qlm::media
