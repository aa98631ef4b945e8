#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_codec.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_codec.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// TOML integers are signed 64-bit: a longer time limit could never be saved in config.toml.
inline constexpr std::uint64_t MAX_MEDIA_TIMEOUT_SECS = std::numeric_limits<std::int64_t>::max();

// A media job's time limit in seconds, used as the number it holds. Its readers refuse a limit
// above MAX_MEDIA_TIMEOUT_SECS, so a stored section can always be written back.
struct TimeoutSecs {
    std::uint64_t value = DEFAULT_MEDIA_TIMEOUT_SECS;

    constexpr TimeoutSecs() = default;
    constexpr TimeoutSecs(std::uint64_t secs) noexcept
        : value(secs)
    {
    }
    constexpr operator std::uint64_t() const noexcept { return value; }
};

// Every key has a default, so the record read from an empty table is the default record.
struct MediaConfig {
    std::optional<std::string> comfy_url;
    std::optional<std::string> images_url;
    std::optional<std::string> images_model;
    std::optional<std::string> images_secret;
    std::optional<std::string> image_checkpoint;
    TimeoutSecs timeout_secs;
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
    field(&Self::timeout_secs, "timeout_secs", defaulted(TimeoutSecs {})),
    field(&Self::image_model, "image_model", defaulted), field(&Self::video_model, "video_model", defaulted),
    field(&Self::music_model, "music_model", defaulted),
    field(&Self::hearing_model, "hearing_model", defaulted),
    field(&Self::speaking_voice, "speaking_voice", defaulted), field(&Self::custom, "custom", defaulted),
    field(&Self::on, "on", defaulted), field(&Self::share, "share", defaulted(true)),
    field(&Self::defaults_fixed, "defaults_fixed", defaulted), field(&Self::cloud, "cloud", defaulted));

toml::Decoded<MediaConfig> media_config_from_toml(toml::Value const& value);
toml::Decoded<CloudMedia> cloud_media_from_toml(toml::Value const& value);
toml::Decoded<CustomMedia> custom_media_from_toml(toml::Value const& value);
// Fails only for a time limit beyond what TOML holds, which the readers never give.
Result<toml::Value> media_config_to_toml(MediaConfig const& media);

// An object, or an array of the values in declared order; every field may be left out.
Result<MediaConfig> media_config_from_json(std::string_view text);
Result<MediaConfig> media_config_from_value(json::Value const& value);
// The field of a key, 0 to 15 in declared order, or -1 for a key to skip.
int media_config_field(std::string_view key);
// All sixteen members, absent texts as null.
json::Value media_config_to_value(MediaConfig const& media);

Result<CloudMedia> cloud_media_from_json(std::string_view text);
Result<CustomMedia> custom_media_from_json(std::string_view text);
json::Value cloud_media_to_value(CloudMedia const& cloud);
json::Value custom_media_to_value(CustomMedia const& custom);

// The one-time correction of a record read from disk: sharing on, a zero time limit replaced, and
// the mark set. Gives whether anything was to do.
bool fix_media_defaults(MediaConfig& media);

} // namespace qlm::config

namespace qlm::media {

// The record an empty object reads as, so defaults live in one place.
config::MediaConfig default_media_config();

// One ComfyUI workflow file of the workflows folder; written only.
struct MediaWorkflow {
    std::string name;
    std::vector<std::string> placeholders;
    std::string description;

    friend bool operator==(MediaWorkflow const&, MediaWorkflow const&) = default;
};
QLM_RECORD(MediaWorkflow, field(&Self::name, "name", required),
    field(&Self::placeholders, "placeholders", required), field(&Self::description, "description", required));

json::Value workflow_to_value(MediaWorkflow const& workflow);

} // namespace qlm::media

namespace qlm::codec {

template <>
struct Codec<config::TimeoutSecs> {
    static constexpr bool may_fail = false;
    static bool read(json::Reader& reader, config::TimeoutSecs& out);
    static bool read_value(ValueReader& reader, json::Value const& value, config::TimeoutSecs& out);
    template <typename Writer>
    static void write(Writer& writer, config::TimeoutSecs value)
    {
        writer.u64(value.value);
    }
    static json::Value to_value(ValueBuilder&, config::TimeoutSecs value) { return json::Value(value.value); }
};

} // namespace qlm::codec

namespace qlm::toml {

template <>
struct Codec<config::TimeoutSecs> {
    static bool read(Reader& reader, Value const& value, config::TimeoutSecs& out);
    static Value to_value(Builder& builder, config::TimeoutSecs value)
    {
        return IntegerCodec<std::uint64_t>::to_value(builder, value.value);
    }
};

} // namespace qlm::toml
