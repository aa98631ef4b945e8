/*
 * Builds two JSON answers: a card summing up what a hub record says of a model, and the download
 * state of one file. The card is put together from whichever fields the record has; an absent or
 * mistyped field reads as an empty text or 0, so a sparse record gives a plainer card instead of a
 * failure. The download state joins the part file on disk with the entry that downloads holds
 * under the same file name.
 */
#include "core/local/model_hub.hpp"

#include "core/base/text.hpp"
#include "core/downloads/downloads.hpp"
#include "core/local/machine.hpp"
#include "core/util/paths.hpp"

#include <limits>

namespace qlm::local {

namespace {

// The result is a view into the object's own text, so the object must outlive it.
std::string_view text_member(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value ? value->as_string().value_or("") : "";
}

std::uint64_t count_member(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value ? value->as_u64().value_or(0) : 0;
}

// Without a slash, find gives npos and the whole text comes back.
std::string_view before_slash(std::string_view text)
{
    return text.substr(0, text.find('/'));
}

// The estimate takes 0.6 bytes per parameter, so 7'000'000'000 parameters give about 4'200'000'000
// bytes.
std::uint64_t bytes_of_params(std::uint64_t params)
{
    double const need = double(params) * 0.6;
    if (!(need > 0))
        return 0;
    if (need >= double(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(need);
}

} // namespace

json::Value model_card(std::string_view id, json::Value const& hub, records::MachineInfo const& machine)
{
    static json::Value const none;
    // The null value stands in when there is no gguf object, so the four lookups below need no
    // case of their own.
    json::Value const& gguf = hub.is_object() && hub["gguf"].is_object() ? hub["gguf"] : none;
    auto const chat_template = text::to_lower(text_member(gguf, "chat_template"));
    auto const arch = text::to_lower(text_member(gguf, "architecture"));
    auto const context = count_member(gguf, "context_length");
    auto const params = count_member(gguf, "total");

    // The tags are views into `hub`, as `base` may be further down, and hold only while it lives.
    // Tags that are not text are left out.
    std::vector<std::string_view> tags;
    if (auto const* list = hub.find("tags"); list && list->is_array())
        for (auto const& tag : list->array())
            if (auto text = tag.as_string())
                tags.push_back(*text);
    // Any one of three signs is enough: the pipeline tag, the same words among the tags, or a
    // picture part among the repository's files.
    bool vision = text_member(hub, "pipeline_tag") == "image-text-to-text"
        || std::ranges::find(tags, std::string_view("image-text-to-text")) != tags.end();
    if (auto const* siblings = hub.find("siblings"); siblings && siblings->is_array())
        for (auto const& sibling : siblings->array())
            if (auto const* file = sibling.find("rfilename"); file && file->is_string()) {
                auto const lower = text::to_lower(file->string());
                auto const slash = lower.rfind('/');
                // Only the last part of the path is compared: for "sub/mmproj-F16.gguf" the slash
                // is at 3, and the text from 4 on begins with "mmproj".
                if (std::string_view(lower)
                        .substr(slash == std::string::npos ? 0 : slash + 1)
                        .starts_with("mmproj"))
                    vision = true;
            }

    auto const lower_id = text::to_lower(id);
    bool const moe = arch.contains("moe") || is_moe(id);

    // The base model is looked for in the card data first, as a text or as the first item of a
    // list, and then in the tags. With neither, the model counts as its own base.
    std::string_view base = id;
    bool found_base = false;
    if (auto const* card_data = hub.find("cardData"); card_data && card_data->is_object()) {
        auto const& base_model = (*card_data)["base_model"];
        if (auto text = base_model.as_string()) {
            base = *text;
            found_base = true;
        } else if (base_model.is_array() && !base_model.array().empty()
            && base_model.array()[0].is_string()) {
            base = base_model.array()[0].string();
            found_base = true;
        }
    }
    // A tag with a second colon, such as "base_model:quantized:owner/name", is passed over,
    // because the text after the first colon is then not a plain owner/name.
    if (!found_base)
        for (auto tag : tags)
            if (tag.starts_with("base_model:") && !tag.substr(11).contains(":")) {
                base = tag.substr(11);
                break;
            }
    // For id "unsloth/Qwen3.5-4B-GGUF" with base "Qwen/Qwen3.5-4B" the maker is "Qwen" and the
    // packager "unsloth". When both owners are the same, the packager stays empty.
    auto const maker = before_slash(base);
    auto const owner = before_slash(id);

    std::string license;
    for (auto tag : tags)
        if (tag.starts_with("license:")) {
            license = tag.substr(8);
            break;
        }

    // A parameter count of 0 means unknown and leaves fit_about empty instead of judging a model
    // of no size. A context is long from 131'072 tokens, which is 128 * 1024, so 128'000 is not.
    return json::Object {
        {"architecture", arch},
        {"code",
            lower_id.contains("coder") || lower_id.contains("-code") || lower_id.contains("devstral")
                || lower_id.contains("codestral")},
        {"context", context},
        {"fit_about", params == 0 ? std::string() : fit_class(machine, bytes_of_params(params), moe)},
        {"license", license},
        {"long", context >= 131'072},
        {"maker", maker},
        {"moe", moe},
        {"packager", owner != maker ? owner : std::string_view()},
        {"params", params},
        {"thinking",
            chat_template.contains("<think>") || chat_template.contains("enable_thinking")
                || chat_template.contains("reasoning")},
        {"tools", chat_template.contains("tools")},
        {"vision", vision},
    };
}

json::Value hub_file_state(std::filesystem::path const& part_path)
{
    std::error_code code;
    auto const status = std::filesystem::status(part_path, code);
    // No value means there is no part file; 0 also covers a file whose size could not be read.
    std::optional<std::uint64_t> size;
    if (std::filesystem::exists(status)) {
        auto const bytes = std::filesystem::file_size(part_path, code);
        size = code ? 0 : std::uint64_t(bytes);
    }
    auto const key = util::file_name_text(part_path);
    if (auto entry = downloads::get(key)) {
        auto const& progress = entry->progress;
        // While the download runs, its own count is used. Once it has stopped, the size on disk
        // tells how much is there, or 0 when the file is gone.
        return json::Object {
            {"completed", entry->running() ? progress.completed : size.value_or(0)},
            {"error", progress.error ? json::Value(*progress.error) : json::Value()},
            {"key", progress.key},
            {"speed", progress.speed},
            {"state", progress.state},
            {"total", progress.total},
        };
    }
    // Bytes on disk without a download entry are shown as a paused download. Its full size is not
    // known here, so total is 0.
    if (size && *size > 0)
        return json::Object {
            {"completed", *size}, {"key", key}, {"speed", 0}, {"state", "paused"}, {"total", 0}};
    // With neither an entry nor any bytes, the answer is a null value.
    return {};
}

} // namespace qlm::local
