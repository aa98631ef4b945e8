#pragma once

#include "core/codec/record_table.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/phone_settings.hpp"
#include "server/bodies/decoder.hpp"
#include "server/bodies/secret_text.hpp"

#include <optional>
#include <string>

// The bodies of the connection routes: the RO Zezozo line and its waiting list, the phone line,
// calls and texts, Google sign-in, and the calendar and e-mail accounts. Keys and passwords are
// SecretText: the route stores them among the secrets, nothing repeats them.
namespace qlm::bodies {

// POST /api/office/notify: false joins the waiting list, true leaves it.
struct NotifyBody {
    bool leave = false;

    friend bool operator==(NotifyBody const&, NotifyBody const&) = default;
};
QLM_RECORD(NotifyBody, field(&Self::leave, "leave", defaulted));

// POST /api/office.
struct OfficeBody {
    config::OfficeConfig config;
    // Stored as office_line_key; null or blank keeps the stored one.
    std::optional<SecretText> key;
    // Removes the stored key; `key` is then not stored.
    bool clear_key = false;

    friend bool operator==(OfficeBody const&, OfficeBody const&) = default;
};
QLM_RECORD(OfficeBody, field(&Self::config, "config", required), field(&Self::key, "key", defaulted),
    field(&Self::clear_key, "clear_key", defaulted));

// POST /api/phone/config.
struct PhoneBody {
    config::PhoneConfig config;
    // The carrier's key, stored as telnyx_api_key; null or blank keeps the stored one.
    std::optional<SecretText> api_key;

    friend bool operator==(PhoneBody const&, PhoneBody const&) = default;
};
QLM_RECORD(PhoneBody, field(&Self::config, "config", required), field(&Self::api_key, "api_key", optional));

// POST /api/phone/call: an agent speaks on a call to `to`.
struct CallBody {
    std::string to;
    // What the agent is to say or find out.
    std::string purpose;
    // None: the phone line's agent.
    std::optional<std::string> agent;
    // None: the line's first number.
    std::optional<std::string> from;

    friend bool operator==(CallBody const&, CallBody const&) = default;
};
QLM_RECORD(CallBody, field(&Self::to, "to", required), field(&Self::purpose, "purpose", required),
    field(&Self::agent, "agent", optional), field(&Self::from, "from", optional));

// POST /api/phone/sms.
struct SmsBody {
    std::string to;
    std::string text;
    std::optional<std::string> from;

    friend bool operator==(SmsBody const&, SmsBody const&) = default;
};
QLM_RECORD(SmsBody, field(&Self::to, "to", required), field(&Self::text, "text", required),
    field(&Self::from, "from", optional));

// POST /api/oauth/google/config.
struct GoogleCfgBody {
    std::string client_id;
    // Stored as google_client_secret; null or blank keeps the stored one.
    std::optional<SecretText> client_secret;

    friend bool operator==(GoogleCfgBody const&, GoogleCfgBody const&) = default;
};
QLM_RECORD(GoogleCfgBody, field(&Self::client_id, "client_id", required),
    field(&Self::client_secret, "client_secret", optional));

// POST /api/oauth/google/start: a saved e-mail account's id.
struct GoogleStartBody {
    std::string account;

    friend bool operator==(GoogleStartBody const&, GoogleStartBody const&) = default;
};
QLM_RECORD(GoogleStartBody, field(&Self::account, "account", required));

// POST /api/calendars. An empty id makes a new entry.
struct UpsertCalendar {
    std::string id;
    config::CalendarAccount account;
    std::optional<SecretText> password;

    friend bool operator==(UpsertCalendar const&, UpsertCalendar const&) = default;
};
QLM_RECORD(UpsertCalendar, field(&Self::id, "id", defaulted), field(&Self::account, "account", required),
    field(&Self::password, "password", defaulted));

// POST /api/email and /api/email/test-settings.
struct UpsertEmail {
    std::string id;
    config::EmailAccount account;
    std::optional<SecretText> password;

    friend bool operator==(UpsertEmail const&, UpsertEmail const&) = default;
};
QLM_RECORD(UpsertEmail, field(&Self::id, "id", required), field(&Self::account, "account", required),
    field(&Self::password, "password", defaulted));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::NotifyBody);
QLM_BODY_DECODER(qlm::bodies::OfficeBody);
QLM_BODY_DECODER(qlm::bodies::PhoneBody);
QLM_BODY_DECODER(qlm::bodies::CallBody);
QLM_BODY_DECODER(qlm::bodies::SmsBody);
QLM_BODY_DECODER(qlm::bodies::GoogleCfgBody);
QLM_BODY_DECODER(qlm::bodies::GoogleStartBody);
QLM_BODY_DECODER(qlm::bodies::UpsertCalendar);
QLM_BODY_DECODER(qlm::bodies::UpsertEmail);
