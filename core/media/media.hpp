#pragma once

#include "core/config/media_settings.hpp"
#include "core/json/json_value.hpp"

#include <string>
#include <string_view>
#include <utility>

// Pictures, video and music: how the media section of config.toml is read, and the entries of
// the media screens.
namespace qlm::media {

// Whether the kind ("image", "video", any other text: music) is made by its cloud service: its
// model setting is exactly "cloud" and `cloud` has an entry for the kind.
bool uses_cloud_service(config::MediaConfig const& media, std::string_view kind);

// One member of the cloud services object of the media catalogue: the kind, and
// {"chosen", "label", "model", "service", "url"}; the service's key is left out.
std::pair<std::string, json::Value> cloud_service_entry(
    std::string_view kind, config::CloudMedia const& service, config::MediaConfig const& media);

} // namespace qlm::media
