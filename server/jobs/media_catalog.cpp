/*
 * Builds one JSON answer from a snapshot of the machine, the settings and what lies on disk. The
 * machine's memory sizes and copies of the media and speech settings go into one context, against
 * which the media module fits its model entries; the engine's state and the stored secrets are
 * then looked up separately. Nothing here can return a failure, so an unset choice or unknown GPU
 * memory shows as null, and secrets that cannot be loaded as false.
 */
#include "core/config/secrets.hpp"
#include "core/config/speech_settings.hpp"
#include "core/local/machine.hpp"
#include "core/json/json_number.hpp"
#include "core/media/media.hpp"
#include "core/runtime/runtime.hpp"
#include "server/jobs/jobs.hpp"

#include <cmath>
#include <system_error>

namespace qlm::api {

namespace {

json::Value finite_or_null(std::optional<float> value)
{
    // JSON has no numeral for NaN or infinity, so they become null just as an absent value does.
    if (!value || !std::isfinite(*value))
        return json::Value();
    // Widened to the float's exact double, as every float of an answer (0.08F is 0.07999999821186066).
    return static_cast<double>(*value);
}

json::Value text_or_null(std::optional<std::string> const& text)
{
    return text ? json::Value(*text) : json::Value();
}

std::vector<std::string> custom_media_repos(config::MediaConfig const& media)
{
    std::vector<std::string> repos;
    for (auto const& custom : media.custom)
        repos.push_back(custom.repo);
    return repos;
}

} // namespace

json::Value media_catalog(engine::Engine const& engine)
{
    auto const& root = engine.paths.data_root;
    auto const machine = local::machine_info(root);
    // Megabytes to gigabytes by 1024: 16384 MB gives 16.0.
    auto const ram_gb = static_cast<float>(machine.ram_mb) / 1024.0F;
    std::optional<float> gpu_gb;
    // Both tests must hold; otherwise the size stays empty, the models are fitted without GPU
    // memory, and "gpu_gb" is answered as null.
    if (machine.gpu && runtime::has_nvidia_gpu())
        gpu_gb = static_cast<float>(machine.gpu->vram_mb) / 1024.0F;

    config::MediaConfig media;
    config::SpeechConfig speech;
    {
        // The settings are held only while these two parts are copied; the disk lookups below work
        // on the copies, so they do not hold the settings meanwhile.
        auto const settings = engine.config.read();
        media = settings->media;
        speech = settings->speech;
    }
    // The two lookups in the context capture this by reference, so it has to outlive every use of
    // the context.
    auto const paths = engine.paths;
    media::CatalogContext context {
        .image_model = media.image_model,
        .video_model = media.video_model,
        .music_model = media.music_model,
        .vram_gb = gpu_gb,
        .ram_gb = ram_gb,
        .custom_repos = custom_media_repos(media),
        .hub_base = runtime::base_address(runtime::Base::Hub),
        .disk_size = [&](std::string_view repo) { return media::model_disk_size(paths, repo); },
        .has_stopped_download = [&](std::string_view repo) { return media::has_stopped_download(paths, repo); },
    };
    json::Array models;
    for (auto& entry : media::catalog_entries(media::model_catalog(media), context))
        models.push_back(std::move(entry));

    json::Object cloud;
    for (auto const& [kind, service] : media.cloud) {
        auto [name, value] = media::cloud_service_entry(kind, service, media);
        // Keyed by the name the entry gives, not by the kind: if two services gave the same name,
        // the later one would stay.
        cloud.insert_or_assign(name, std::move(value));
    }
    json::Array hearing;
    for (auto const& size : media::whisper_sizes()) {
        hearing.push_back(json::Object {
            {"id", size.id}, {"label", size.label}, {"size_gb", static_cast<double>(size.size_gb)}});
    }
    json::Array voices;
    for (auto const& voice : media::kokoro_voices())
        voices.push_back(json::Object {{"id", voice.id}, {"label", voice.label}});
    json::Array parts;
    for (auto const& part : runtime::engine_parts(root))
        parts.push_back(part);

    std::error_code error;
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // installed.
    bool const installed = std::filesystem::exists(runtime::engine_python(root), error);
    bool const build_ok = runtime::engine_variant(root);
    auto const secrets = config::load_secrets(engine.paths.account_dir);
    // Only whether the secret exists is answered, never its value.
    bool const hf_key = secrets && secrets->contains("huggingface_token");

    // A good build of recipe 1 answers "engine_build_ok" true but "engine_current" false; without
    // a good build the recipe is not even read.
    return json::Object {
        {"chosen",
            json::Object {
                {"hearing", text_or_null(media.hearing_model)},
                {"image", text_or_null(media.image_model)},
                {"music", text_or_null(media.music_model)},
                {"video", text_or_null(media.video_model)},
                {"voice", text_or_null(media.speaking_voice)},
            }},
        {"cloud", std::move(cloud)},
        {"engine_build_ok", build_ok},
        {"engine_current", build_ok && runtime::engine_recipe(root) >= 2},
        {"engine_installed", installed},
        {"engine_parts", std::move(parts)},
        {"free_disk_bytes", std::uint64_t {0}},
        {"hearing", std::move(hearing)},
        {"hf_key", hf_key},
        {"hw", json::Object {{"gpu_gb", finite_or_null(gpu_gb)}, {"ram_gb", finite_or_null(ram_gb)}}},
        {"models", std::move(models)},
        {"speech", config::speech_config_to_value(speech)},
        {"voices", std::move(voices)},
    };
}

} // namespace qlm::api
