#pragma once

#include "core/codec/record_table.hpp"
#include "core/config/accounts.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"

#include <optional>
#include <string>
#include <vector>

// This computer's side of the account: what it knows of the sign-in from its own settings, without
// asking the account service.
namespace qlm::account {

// The secret that holds the account service's token while this device is signed in.
inline constexpr char ACCOUNT_TOKEN_SECRET[] = "account_token";

// Facts the account service told this process, shared by every account folder it opens. Each
// access holds the lock for one read or one assignment.
struct AccountStatus {
    // The last failure to register this computer with the account; none after a success.
    std::optional<std::string> link_error;
    // This computer's sign-in waits for approval by another device of the account.
    bool approval_pending = false;
    // The service said that this computer's sign-in was ended from another device.
    bool signed_out_elsewhere = false;
};

AccountStatus account_status();
void set_link_error(std::optional<std::string> error);
void set_approval_pending(bool pending);
void set_signed_out_elsewhere(bool signed_out);

// An account recorded on this computer, as a person choosing one sees it.
struct AccountHere {
    std::string name;
    std::string email;
    std::string last_used;

    friend bool operator==(AccountHere const&, AccountHere const&) = default;
};
QLM_RECORD(AccountHere, field(&Self::name, "name", required), field(&Self::email, "email", required),
    field(&Self::last_used, "last_used", required));

// The accounts of accounts/index.json that have an e-mail, the most recently used first (times
// compared as texts; equal times keep the file's order). Ids and folders are not shown.
std::vector<AccountHere> accounts_here(config::DataPaths const& paths);

// The answer of GET /api/account.
struct AccountSummary {
    bool signed_in = false;
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool share_chats = false;
    bool report_errors = false;
    std::string service_url;
    bool backup = false;
    std::optional<std::string> last_backup;
    bool linked = false;
    bool pending = false;
    std::string node_id;
    std::string node_name;
    bool signed_out_elsewhere = false;
    std::optional<std::string> link_error;
    std::vector<AccountHere> accounts_here;

    friend bool operator==(AccountSummary const&, AccountSummary const&) = default;
};
QLM_RECORD(AccountSummary, field(&Self::signed_in, "signed_in", required),
    field(&Self::name, "name", optional), field(&Self::email, "email", optional),
    field(&Self::share_chats, "share_chats", required),
    field(&Self::report_errors, "report_errors", required),
    field(&Self::service_url, "service_url", required), field(&Self::backup, "backup", required),
    field(&Self::last_backup, "last_backup", optional), field(&Self::linked, "linked", required),
    field(&Self::pending, "pending", required), field(&Self::node_id, "node_id", required),
    field(&Self::node_name, "node_name", required),
    field(&Self::signed_out_elsewhere, "signed_out_elsewhere", required),
    field(&Self::link_error, "link_error", optional), field(&Self::accounts_here, "accounts_here", required));

// This computer's account state from its settings, its secrets and the process's AccountStatus.
// The caller holds the settings' read lock for the whole call. It does not fail.
AccountSummary account_summary(
    config::AppConfig const& config, config::Secrets const& secrets, config::DataPaths const& paths);

// The same for an Engine: secrets.toml read afresh (a sign-in writes the token there; a file that
// cannot be read counts as signed out), then the settings under their read lock.
AccountSummary account_summary(engine::Engine const& engine);

} // namespace qlm::account
