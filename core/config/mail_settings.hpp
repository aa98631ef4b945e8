#pragma once

#include "core/base/record_table.hpp"
#include "core/base/toml_io_error.hpp"
#include "core/base/toml_io_value.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The mail and calendar accounts of config.toml, each under its account id.
namespace qlm::config {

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
    std::string auth = "password";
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
    field(&Self::auth, "auth", defaulted("password")), field(&Self::enabled, "enabled", defaulted(true)),
    field(&Self::display_name, "display_name", defaulted));

struct CalendarAccount {
    std::optional<std::string> label;
    std::string kind = "caldav";
    std::string url;
    std::string user;
    std::string password;
    std::string calendar;
    bool enabled = true;

    friend bool operator==(CalendarAccount const&, CalendarAccount const&) = default;
};
QLM_RECORD(CalendarAccount, field(&Self::label, "label", defaulted),
    field(&Self::kind, "kind", defaulted("caldav")), field(&Self::url, "url", defaulted),
    field(&Self::user, "user", defaulted), field(&Self::password, "password", defaulted),
    field(&Self::calendar, "calendar", defaulted), field(&Self::enabled, "enabled", defaulted(true)));

toml::Decoded<EmailAccount> email_account_from_toml(toml::Value const& value);
toml::Decoded<CalendarAccount> calendar_account_from_toml(toml::Value const& value);

} // namespace qlm::config
