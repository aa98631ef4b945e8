#pragma once

#include "core/base/record_table.hpp"
#include "core/base/toml_io_error.hpp"
#include "core/base/toml_io_value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The media section of config.toml: which model or service makes pictures, video and music, the
// image services, the models the person added, and whether other computers may use this engine.
namespace qlm::config {

// The cloud service that makes one media kind.
struct CloudMedia {
    std::string service;
    std::string url;
    std::string model;
    // A secret reference ("secret:" and an entry name) or the key itself.
    std::string secret;

    friend bool operator==(CloudMedia const&, CloudMedia const&) = default;
};
QLM_RECORD(CloudMedia, field(&Self::service, "service", required), field(&Self::url, "url", defaulted),
    field(&Self::model, "model", defaulted), field(&Self::secret, "secret", defaulted));

// A model the person added to the media catalogue.
struct CustomMedia {
    std::string repo;
    std::string kind;
    std::string label;
    std::string license;
    float size_gb = 0;
    float part_gb = 0;
    bool gated = false;

    friend bool operator==(CustomMedia const&, CustomMedia const&) = default;
};
QLM_RECORD(CustomMedia, field(&Self::repo, "repo", required), field(&Self::kind, "kind", required),
    field(&Self::label, "label", required), field(&Self::license, "license", defaulted),
    field(&Self::size_gb, "size_gb", defaulted), field(&Self::part_gb, "part_gb", defaulted),
    field(&Self::gated, "gated", defaulted));

inline constexpr std::uint64_t DEFAULT_MEDIA_TIMEOUT_SECS = 1200;

// Every key has a default, so the record read from an empty table is the default record.
struct MediaConfig {
    std::optional<std::string> comfy_url;
    std::optional<std::string> images_url;
    std::optional<std::string> images_model;
    std::optional<std::string> images_secret;
    std::optional<std::string> image_checkpoint;
    std::uint64_t timeout_secs = DEFAULT_MEDIA_TIMEOUT_SECS;
    std::optional<std::string> image_model;
    std::optional<std::string> video_model;
    std::optional<std::string> music_model;
    std::optional<std::string> hearing_model;
    std::optional<std::string> speaking_voice;
    std::vector<CustomMedia> custom;
    // Media kind to the node id of the computer that makes it for this one.
    std::map<std::string, std::string> on;
    bool share = true;
    // Set once the one-time correction at load has run.
    bool defaults_fixed = false;
    std::map<std::string, CloudMedia> cloud;

    friend bool operator==(MediaConfig const&, MediaConfig const&) = default;
};
QLM_RECORD(MediaConfig, field(&Self::comfy_url, "comfy_url", defaulted),
    field(&Self::images_url, "images_url", defaulted), field(&Self::images_model, "images_model", defaulted),
    field(&Self::images_secret, "images_secret", defaulted),
    field(&Self::image_checkpoint, "image_checkpoint", defaulted),
    field(&Self::timeout_secs, "timeout_secs", defaulted(DEFAULT_MEDIA_TIMEOUT_SECS)),
    field(&Self::image_model, "image_model", defaulted), field(&Self::video_model, "video_model", defaulted),
    field(&Self::music_model, "music_model", defaulted),
    field(&Self::hearing_model, "hearing_model", defaulted),
    field(&Self::speaking_voice, "speaking_voice", defaulted), field(&Self::custom, "custom", defaulted),
    field(&Self::on, "on", defaulted), field(&Self::share, "share", defaulted(true)),
    field(&Self::defaults_fixed, "defaults_fixed", defaulted), field(&Self::cloud, "cloud", defaulted));

toml::Decoded<MediaConfig> media_config_from_toml(toml::Value const& value);
toml::Decoded<CloudMedia> cloud_media_from_toml(toml::Value const& value);
toml::Decoded<CustomMedia> custom_media_from_toml(toml::Value const& value);

// The one-time correction of a record read from disk: sharing on, a zero time limit replaced, and
// the mark set. Gives whether anything was to do.
bool fix_media_defaults(MediaConfig& media);

} // namespace qlm::config
