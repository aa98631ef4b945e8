// The TOML forms of the settings sections, each read and written through its record table.

#include "core/config/app_config.hpp"

#include "core/toml/toml.hpp"

namespace qlm::config {

namespace {

// Records without an unsigned 64-bit member always fit in TOML.
template <typename T>
toml::Value table_of_record(T const& value)
{
    // Goes to the codec directly, so the result is a plain value with no error to pass on. A
    // record that gains an unsigned 64-bit member must leave this helper for toml::encode, as
    // media_config_to_toml does.
    toml::Builder builder;
    return toml::Codec<T>::to_value(builder, value);
}

} // namespace

// A failed decode comes back as toml's own error, which still holds the place in the text, when
// known, and the key path, so the caller decides how much of it to show. The other section readers
// here work the same way.
toml::Decoded<NodeConfig> node_config_from_toml(toml::Value const& value)
{
    return toml::decode<NodeConfig>(value);
}

toml::Decoded<ServerConfig> server_config_from_toml(toml::Value const& value)
{
    return toml::decode<ServerConfig>(value);
}

toml::Decoded<ProviderConfig> provider_config_from_toml(toml::Value const& value)
{
    return toml::decode<ProviderConfig>(value);
}

toml::Decoded<McpServerConfig> mcp_server_config_from_toml(toml::Value const& value)
{
    return toml::decode<McpServerConfig>(value);
}

toml::Value mcp_server_config_to_toml(McpServerConfig const& server)
{
    return table_of_record(server);
}

toml::Decoded<SyncConfig> sync_config_from_toml(toml::Value const& value)
{
    return toml::decode<SyncConfig>(value);
}

toml::Decoded<PeerConfig> peer_config_from_toml(toml::Value const& value)
{
    return toml::decode<PeerConfig>(value);
}

toml::Decoded<RunnerConfig> runner_config_from_toml(toml::Value const& value)
{
    return toml::decode<RunnerConfig>(value);
}

toml::Value runner_config_to_toml(RunnerConfig const& runner)
{
    return table_of_record(runner);
}

toml::Decoded<OfficeConfig> office_config_from_toml(toml::Value const& value)
{
    return toml::decode<OfficeConfig>(value);
}

toml::Value office_config_to_toml(OfficeConfig const& office)
{
    return table_of_record(office);
}

toml::Decoded<ToolsConfig> tools_config_from_toml(toml::Value const& value)
{
    return toml::decode<ToolsConfig>(value);
}

toml::Decoded<MediaConfig> media_config_from_toml(toml::Value const& value)
{
    return toml::decode<MediaConfig>(value);
}

toml::Decoded<CloudMedia> cloud_media_from_toml(toml::Value const& value)
{
    return toml::decode<CloudMedia>(value);
}

toml::Decoded<CustomMedia> custom_media_from_toml(toml::Value const& value)
{
    return toml::decode<CustomMedia>(value);
}

// Hands on the error toml::encode may give, so callers have a failure to deal with that the
// writers built on table_of_record do not have.
Result<toml::Value> media_config_to_toml(MediaConfig const& media)
{
    return toml::encode(media);
}

toml::Decoded<SpeechConfig> speech_config_from_toml(toml::Value const& value)
{
    return toml::decode<SpeechConfig>(value);
}

toml::Value speech_config_to_toml(SpeechConfig const& speech)
{
    return table_of_record(speech);
}

toml::Decoded<PhoneConfig> phone_config_from_toml(toml::Value const& value)
{
    return toml::decode<PhoneConfig>(value);
}

toml::Decoded<PhoneRule> phone_rule_from_toml(toml::Value const& value)
{
    return toml::decode<PhoneRule>(value);
}

toml::Decoded<EmailAccount> email_account_from_toml(toml::Value const& value)
{
    return toml::decode<EmailAccount>(value);
}

toml::Decoded<CalendarAccount> calendar_account_from_toml(toml::Value const& value)
{
    return toml::decode<CalendarAccount>(value);
}

toml::Decoded<TriggerConfig> trigger_config_from_toml(toml::Value const& value)
{
    return toml::decode<TriggerConfig>(value);
}

toml::Value trigger_config_to_toml(TriggerConfig const& trigger)
{
    return table_of_record(trigger);
}

// A single string value rather than a table, spelled by the same enumeration table the codec uses.
toml::Value trigger_kind_to_toml(TriggerKind kind)
{
    return toml::Value::string(std::string(codec::enum_table_of<TriggerKind>.name_of(kind)));
}

toml::Value calendar_account_to_toml(CalendarAccount const& account)
{
    return table_of_record(account);
}

toml::Decoded<AccountConfig> account_config_from_toml(toml::Value const& value)
{
    return toml::decode<AccountConfig>(value);
}

toml::Decoded<LocalBackup> local_backup_from_toml(toml::Value const& value)
{
    return toml::decode<LocalBackup>(value);
}

AccountConfig default_account_config()
{
    return AccountConfig {};
}

// Brings media settings up to the current defaults once, and tells whether it changed anything.
// With defaults_fixed false, share false and timeout_secs 0, the first call sets all three and
// gives true; a second call gives false and touches nothing.
bool fix_media_defaults(MediaConfig& media)
{
    if (media.defaults_fixed)
        return false;
    // Set whatever it held before, which is why the flag is tested first: without that test, a
    // share turned off later would come back on at the next call.
    media.share = true;
    media.defaults_fixed = true;
    // Zero counts as not set, so a timeout of 45 is kept. A zero stored after the flag is set
    // stays zero.
    if (media.timeout_secs == 0)
        media.timeout_secs = DEFAULT_MEDIA_TIMEOUT_SECS;
    return true;
}

toml::Decoded<AppConfig> app_config_from_toml(toml::Value const& root)
{
    return toml::decode<AppConfig>(root);
}

// Gives the text of a whole document, where the section writers give values to place in one.
Result<std::string> app_config_to_toml(AppConfig const& config)
{
    return toml::encode_document(config);
}

// Gives a copy, with the declared defaults when the section is absent. Changing it does not alter
// `config`, and the absent section stays absent there.
ServerConfig server_config(AppConfig const& config)
{
    return config.server.value_or(ServerConfig {});
}

} // namespace qlm::config
