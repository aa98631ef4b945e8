#include "core/media/media.hpp"

namespace qlm::media {

namespace {

std::optional<std::string> const& model_setting(config::MediaConfig const& media, std::string_view kind)
{
    if (kind == "image")
        return media.image_model;
    if (kind == "video")
        return media.video_model;
    return media.music_model;
}

std::string_view service_label(std::string_view service)
{
    if (service == "fal")
        return "fal.ai";
    if (service == "openai")
        return "OpenAI";
    return "Another service";
}

} // namespace

bool uses_cloud_service(config::MediaConfig const& media, std::string_view kind)
{
    return model_setting(media, kind) == "cloud" && media.cloud.contains(std::string(kind));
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
