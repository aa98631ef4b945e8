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
#include <vector>

// The account section of config.toml: the account service, who is signed in on this account
// folder, and the backup settings. No key holds a secret; those live in secrets.toml.
namespace qlm::config {

// The base address of the maker's account service.
inline constexpr char DEFAULT_ACCOUNT_SERVICE_URL[] = "https://account.tarnwick.com/account/";

struct LocalBackup {
    bool enabled = false;
    std::optional<std::string> folder;
    std::uint32_t every_minutes = 1440;
    std::vector<std::string> include;
    std::uint32_t keep = 5;
    std::optional<std::string> last_run;
    std::optional<std::string> last_error;

    friend bool operator==(LocalBackup const&, LocalBackup const&) = default;
};
QLM_RECORD(LocalBackup, field(&Self::enabled, "enabled", defaulted),
    field(&Self::folder, "folder", defaulted),
    field(&Self::every_minutes, "every_minutes", defaulted(std::uint32_t {1440})),
    field(&Self::include, "include", defaulted), field(&Self::keep, "keep", defaulted(std::uint32_t {5})),
    field(&Self::last_run, "last_run", defaulted), field(&Self::last_error, "last_error", defaulted));

struct AccountConfig {
    std::string service_url = DEFAULT_ACCOUNT_SERVICE_URL;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    bool share_chats = false;
    bool report_errors = false;
    bool pending = false;
    bool skipped = false;
    std::optional<std::string> wrapped_key;
    bool backup = false;
    std::optional<std::string> last_backup;
    LocalBackup local_backup;

    friend bool operator==(AccountConfig const&, AccountConfig const&) = default;
};
QLM_RECORD(AccountConfig, field(&Self::service_url, "service_url", defaulted(DEFAULT_ACCOUNT_SERVICE_URL)),
    field(&Self::name, "name", defaulted), field(&Self::email, "email", defaulted),
    field(&Self::account_id, "account_id", defaulted), field(&Self::share_chats, "share_chats", defaulted),
    field(&Self::report_errors, "report_errors", defaulted), field(&Self::pending, "pending", defaulted),
    field(&Self::skipped, "skipped", defaulted), field(&Self::wrapped_key, "wrapped_key", defaulted),
    field(&Self::backup, "backup", defaulted), field(&Self::last_backup, "last_backup", defaulted),
    field(&Self::local_backup, "local_backup", defaulted));

AccountConfig default_account_config();

toml::Decoded<AccountConfig> account_config_from_toml(toml::Value const& value);
toml::Decoded<LocalBackup> local_backup_from_toml(toml::Value const& value);

// The body of POST /api/account/backup/local: every key may be left out.
Result<LocalBackup> local_backup_from_json(std::string_view text);
// All seven members, absent texts as null.
json::Value local_backup_to_value(LocalBackup const& backup);

} // namespace qlm::config
