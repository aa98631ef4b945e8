// The JSON forms of the media section, and the time limit that config.toml can always hold.

#include "core/codec/codec.hpp"
#include "core/config/media_settings.hpp"

#include <string>

namespace qlm::config {

namespace {

// The limit itself passes: 9223372036854775807 is kept and 9223372036854775808 refused. Both JSON
// readers below use this check, so they refuse with the same text; `message` is written only on
// refusal.
bool timeout_fits(std::uint64_t secs, std::string& message)
{
    if (secs <= MAX_MEDIA_TIMEOUT_SECS)
        return true;
    message = json::invalid_value_message(
        json::Unexpected::of_unsigned(secs), "a number of seconds up to 9223372036854775807");
    return false;
}

} // namespace

Result<MediaConfig> media_config_from_json(std::string_view text)
{
    return codec::from_json<MediaConfig>(text);
}

Result<MediaConfig> media_config_from_value(json::Value const& value)
{
    return codec::from_value<MediaConfig>(value);
}

int media_config_field(std::string_view key)
{
    // The number follows the order of the QLM_RECORD list, so "timeout_secs", sixth there, gives
    // 5; moving a field changes it.
    return codec::field_index<MediaConfig>(key);
}

json::Value media_config_to_value(MediaConfig const& media)
{
    return codec::to_value(media);
}

Result<CloudMedia> cloud_media_from_json(std::string_view text)
{
    return codec::from_json<CloudMedia>(text);
}

Result<CustomMedia> custom_media_from_json(std::string_view text)
{
    return codec::from_json<CustomMedia>(text);
}

json::Value cloud_media_to_value(CloudMedia const& cloud)
{
    return codec::to_value(cloud);
}

json::Value custom_media_to_value(CustomMedia const& custom)
{
    return codec::to_value(custom);
}

} // namespace qlm::config

namespace qlm::media {

config::MediaConfig default_media_config()
{
    // An empty object leaves each field to its default. This must succeed, so a field made
    // required in the MediaConfig table would break it.
    return QLM_MUST(with_context(
        config::media_config_from_value(json::Value(json::Object {})), "every media setting has a default"));
}

json::Value workflow_to_value(MediaWorkflow const& workflow)
{
    return codec::to_value(workflow);
}

} // namespace qlm::media

namespace qlm::codec {

bool Codec<config::TimeoutSecs>::read(json::Reader& reader, config::TimeoutSecs& out)
{
    std::uint64_t secs = 0;
    // The plain unsigned codec runs first, so a value that is no unsigned 64-bit number fails
    // there and the limit check sees only real counts.
    if (!Codec<std::uint64_t>::read(reader, secs))
        return false;
    std::string message;
    if (!config::timeout_fits(secs, message)) {
        reader.fail_data(std::move(message));
        reader.fix_position();
        return false;
    }
    // TimeoutSecs converts from a number without a check, so the limit has to be tested before
    // this; after a failure `out` keeps its old value.
    out = secs;
    return true;
}

bool Codec<config::TimeoutSecs>::read_value(
    ValueReader& reader, json::Value const& value, config::TimeoutSecs& out)
{
    std::uint64_t secs = 0;
    if (!Codec<std::uint64_t>::read_value(reader, value, secs))
        return false;
    std::string message;
    // The same limit as in read(), for a value already parsed into a tree.
    if (!config::timeout_fits(secs, message))
        return reader.fail(std::move(message));
    out = secs;
    return true;
}

} // namespace qlm::codec

namespace qlm::toml {

// A TOML integer is never above the limit; a negative one is refused as for any unsigned count.
bool Codec<config::TimeoutSecs>::read(Reader& reader, Value const& value, config::TimeoutSecs& out)
{
    std::uint64_t secs = 0;
    if (!IntegerCodec<std::uint64_t>::read(reader, value, secs))
        return false;
    out = secs;
    return true;
}

} // namespace qlm::toml
