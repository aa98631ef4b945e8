/*
 * Answers questions about the media settings: which model a kind uses, whether a cloud service
 * makes it, and which key and time limit apply. The kind is passed as text, and both
 * uses_cloud_service and kind_is_set_up build on model_setting. Nothing is kept between calls.
 */
#include "core/media/media.hpp"

#include "core/config/secret_refs.hpp"

#include <fmt/format.h>

namespace qlm::media {

std::optional<std::string> const& model_setting(config::MediaConfig const& media, std::string_view kind)
{
    if (kind == "image")
        return media.image_model;
    if (kind == "video")
        return media.video_model;
    // A kind other than image or video lands here. The result refers into media and must not
    // outlive it.
    return media.music_model;
}

std::string_view service_label(std::string_view service)
{
    if (service == "fal")
        return FAL_NAME;
    if (service == "openai")
        return "OpenAI";
    return "Another service";
}

bool uses_cloud_service(config::MediaConfig const& media, std::string_view kind)
{
    // Both halves are needed: the setting "cloud" without an entry for this kind counts as no
    // service, and so does an entry that the setting does not choose.
    return model_setting(media, kind) == "cloud" && media.cloud.contains(std::string(kind));
}

bool kind_is_set_up(config::MediaConfig const& media, std::string_view kind)
{
    auto const on = media.on.find(std::string(kind));
    if (on != media.on.end() && !on->second.empty())
        return true;
    return model_setting(media, kind).has_value();
}

Result<std::string> cloud_key(config::CloudMedia const& entry, config::Secrets const& secrets)
{
    auto key = config::resolve_secret_ref(secrets, entry.secret);
    // An empty key becomes an error here, so make_fal stops before it sends a request.
    if (key.empty())
        return fail(fmt::format("No key is saved for the {} service. Paste it on the Picture, video, music page.",
                        service_label(entry.service)),
            ErrorKind::InvalidInput);
    return key;
}

http::Options cloud_client(std::chrono::milliseconds limit)
{
    http::Options options;
    options.total_timeout = limit;
    return options;
}

std::string engine_base_url()
{
    return fmt::format("http://127.0.0.1:{}", ENGINE_PORT);
}

config::MediaConfig clone_media_config(config::MediaConfig const& media)
{
    return media;
}

std::uint64_t make_limit_secs(config::MediaConfig const& media)
{
    std::uint64_t const secs = media.timeout_secs;
    if (secs == 0)
        return config::DEFAULT_MEDIA_TIMEOUT_SECS;
    // A saved 0 selects the default, 30 is raised to 60, and 600 stays 600.
    return secs < 60 ? 60 : secs;
}

std::pair<std::string, json::Value> cloud_service_entry(
    std::string_view kind, config::CloudMedia const& service, config::MediaConfig const& media)
{
    return {std::string(kind),
        json::Object {
            {"chosen", uses_cloud_service(media, kind)},
            {"label", std::string(service_label(service.service))},
            {"model", service.model},
            {"service", service.service},
            {"url", service.url},
        }};
}

} // namespace qlm::media
