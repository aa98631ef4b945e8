#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The mail and calendar accounts of config.toml, each under its account id.
namespace qlm::config {

inline constexpr char DEFAULT_EMAIL_AUTH[] = "password";
inline constexpr char DEFAULT_CALENDAR_KIND[] = "caldav";

struct EmailAccount {
    std::optional<std::string> label;
    std::string address;
    std::string imap_host;
    std::uint16_t imap_port = 993;
    std::string smtp_host;
    std::uint16_t smtp_port = 465;
    std::string user;
    // A secret reference or the secret itself; with `auth` "google" a refresh token.
    std::string password;
    std::string auth = DEFAULT_EMAIL_AUTH;
    bool enabled = true;
    std::string display_name;

    friend bool operator==(EmailAccount const&, EmailAccount const&) = default;
};
QLM_RECORD(EmailAccount, field(&Self::label, "label", defaulted), field(&Self::address, "address", required),
    field(&Self::imap_host, "imap_host", required),
    field(&Self::imap_port, "imap_port", defaulted(std::uint16_t {993})),
    field(&Self::smtp_host, "smtp_host", required),
    field(&Self::smtp_port, "smtp_port", defaulted(std::uint16_t {465})),
    field(&Self::user, "user", required), field(&Self::password, "password", required),
    field(&Self::auth, "auth", defaulted(DEFAULT_EMAIL_AUTH)),
    field(&Self::enabled, "enabled", defaulted(true)), field(&Self::display_name, "display_name", defaulted));

struct CalendarAccount {
    std::optional<std::string> label;
    std::string kind = DEFAULT_CALENDAR_KIND;
    std::string url;
    std::string user;
    std::string password;
    std::string calendar;
    bool enabled = true;

    friend bool operator==(CalendarAccount const&, CalendarAccount const&) = default;
};
QLM_RECORD(CalendarAccount, field(&Self::label, "label", defaulted, skip_none),
    field(&Self::kind, "kind", defaulted(DEFAULT_CALENDAR_KIND)), field(&Self::url, "url", defaulted),
    field(&Self::user, "user", defaulted), field(&Self::password, "password", defaulted),
    field(&Self::calendar, "calendar", defaulted), field(&Self::enabled, "enabled", defaulted(true)));

toml::Decoded<EmailAccount> email_account_from_toml(toml::Value const& value);
toml::Decoded<CalendarAccount> calendar_account_from_toml(toml::Value const& value);
// The account's table, `label` only when present.
toml::Value calendar_account_to_toml(CalendarAccount const& account);

// The field of a key in declared order from 0, or -1 for a key to skip.
int calendar_account_field(std::string_view key);

std::string default_email_auth();
std::string default_calendar_kind();

// The `account` member of the mail and calendar bodies; the node never writes them as JSON.
Result<EmailAccount> email_account_from_json(std::string_view text);
Result<CalendarAccount> calendar_account_from_json(std::string_view text);

// The secrets.toml entries that hold an account's password once the API has stored it; the
// record keeps "secret:" and this name.
std::string email_password_secret(std::string_view account_id);
std::string calendar_password_secret(std::string_view account_id);
// The entries that hold an account's Google refresh token once the sign-in has stored it.
std::string email_google_secret(std::string_view account_id);
std::string calendar_google_secret(std::string_view account_id);

} // namespace qlm::config

namespace qlm::email {

// One message of a mailbox listing; written only.
struct MailRow {
    std::uint32_t uid = 0;
    std::string from;
    std::string subject;
    // RFC 3339, empty when the message has no readable date.
    std::string date;
    bool seen = false;

    friend bool operator==(MailRow const&, MailRow const&) = default;
};
QLM_RECORD(MailRow, field(&Self::uid, "uid", required), field(&Self::from, "from", required),
    field(&Self::subject, "subject", required), field(&Self::date, "date", required),
    field(&Self::seen, "seen", required));

json::Value mail_row_to_value(MailRow const& row);

} // namespace qlm::email
