// The JSON forms of the settings sections the interface edits, each driven by its record table.

#include "core/codec/codec.hpp"
#include "core/config/account_settings.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/node_settings.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/phone_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/speech_settings.hpp"
#include "core/config/trigger_settings.hpp"

namespace qlm::config {

Result<LocalBackup> local_backup_from_json(std::string_view text)
{
    return codec::from_json<LocalBackup>(text);
}

json::Value local_backup_to_value(LocalBackup const& backup)
{
    return codec::to_value(backup);
}

json::Value node_config_to_value(NodeConfig const& node)
{
    return codec::to_value(node);
}

Result<RunnerConfig> runner_config_from_json(std::string_view text)
{
    return codec::from_json<RunnerConfig>(text);
}

// Finished text, where runner_config_to_value gives a value that can still be placed in a larger
// document. Both follow the record table of RunnerConfig, as does the reader above, so a member
// added to that table reaches all three.
std::string runner_config_to_json(RunnerConfig const& runner)
{
    return codec::to_json(runner);
}

json::Value runner_config_to_value(RunnerConfig const& runner)
{
    return codec::to_value(runner);
}

Result<SpeechConfig> speech_config_from_json(std::string_view text)
{
    return codec::from_json<SpeechConfig>(text);
}

json::Value speech_config_to_value(SpeechConfig const& speech)
{
    return codec::to_value(speech);
}

std::string default_phone_provider()
{
    return DEFAULT_PHONE_PROVIDER;
}

std::string default_phone_voice()
{
    return DEFAULT_PHONE_VOICE;
}

std::string default_transcription_engine()
{
    return DEFAULT_TRANSCRIPTION_ENGINE;
}

Result<PhoneConfig> phone_config_from_json(std::string_view text)
{
    return codec::from_json<PhoneConfig>(text);
}

Result<PhoneRule> phone_rule_from_json(std::string_view text)
{
    return codec::from_json<PhoneRule>(text);
}

json::Value phone_config_to_value(PhoneConfig const& phone)
{
    return codec::to_value(phone);
}

json::Value phone_rule_to_value(PhoneRule const& rule)
{
    return codec::to_value(rule);
}

// Gives the whole section with each member at its declared default, not an address alone.
OfficeConfig default_office_address()
{
    return OfficeConfig {};
}

Result<OfficeConfig> office_config_from_json(std::string_view text)
{
    return codec::from_json<OfficeConfig>(text);
}

json::Value office_config_to_value(OfficeConfig const& office)
{
    return codec::to_value(office);
}

std::string default_email_auth()
{
    return DEFAULT_EMAIL_AUTH;
}

std::string default_calendar_kind()
{
    return DEFAULT_CALENDAR_KIND;
}

Result<EmailAccount> email_account_from_json(std::string_view text)
{
    return codec::from_json<EmailAccount>(text);
}

Result<CalendarAccount> calendar_account_from_json(std::string_view text)
{
    return codec::from_json<CalendarAccount>(text);
}

int calendar_account_field(std::string_view key)
{
    return codec::field_index<CalendarAccount>(key);
}

// For the id "work" this is "email_work_password". The id goes in unchanged, so an entry stored
// under this name is no longer found once the account's id changes. Names of this form are not
// node credentials to is_node_credential, so resolve_secret_ref can give such an entry out.
std::string email_password_secret(std::string_view account_id)
{
    return "email_" + std::string(account_id) + "_password";
}

// The leading word keeps a calendar account apart from a mail account with the same id:
// "calendar_work_password" beside "email_work_password".
std::string calendar_password_secret(std::string_view account_id)
{
    return "calendar_" + std::string(account_id) + "_password";
}

// The ending differs from the password's, so one account can have both entries at once:
// "email_work_google_refresh" and "email_work_password".
std::string email_google_secret(std::string_view account_id)
{
    return "email_" + std::string(account_id) + "_google_refresh";
}

std::string calendar_google_secret(std::string_view account_id)
{
    return "calendar_" + std::string(account_id) + "_google_refresh";
}

Result<TriggerConfig> trigger_config_from_json(std::string_view text)
{
    return codec::from_json<TriggerConfig>(text);
}

int trigger_config_field(std::string_view key)
{
    return codec::field_index<TriggerConfig>(key) + 1;
}

// Takes the bare name without quotes: wrapping it as a JSON value skips parsing, yet the codec
// still checks it as it would a string read from JSON.
Result<TriggerKind> trigger_kind_from_str(std::string_view text)
{
    return codec::from_value<TriggerKind>(json::Value(text));
}

} // namespace qlm::config

namespace qlm::office {

json::Value line_status_to_value(OfficeLineStatus const& status)
{
    return codec::to_value(status);
}

} // namespace qlm::office

namespace qlm::email {

json::Value mail_row_to_value(MailRow const& row)
{
    return codec::to_value(row);
}

} // namespace qlm::email

namespace qlm::triggers {

// Appends to what `out` already holds, so a caller can build a larger text in one buffer without a
// string for each trigger.
void trigger_config_to_json(std::string& out, config::TriggerConfig const& trigger)
{
    codec::append_json(out, trigger);
}

// Appends the value alone. The key, the colon and any comma are the caller's to write, unlike
// json_field_provider_kind, which writes them itself.
void trigger_kind_to_json(std::string& out, config::TriggerKind kind)
{
    codec::append_json(out, kind);
}

} // namespace qlm::triggers
