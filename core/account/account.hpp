#pragma once

#include "core/account/client.hpp"
#include "core/account/nodes.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/accounts.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/sync/sync.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// This computer's side of the account: what it knows of the sign-in from its own settings, without
// asking the account service.
namespace qlm::account {

// The secret that holds the account service's token while this device is signed in.
inline constexpr auto& ACCOUNT_TOKEN_SECRET = config::ACCOUNT_TOKEN_SECRET;
// The password's two keys, as 64 lower-case hexadecimal digits.
inline constexpr auto& WRAP_KEY_SECRET = config::WRAP_KEY_SECRET;
inline constexpr auto& BACKUP_KEY_SECRET = config::BACKUP_KEY_SECRET;
// This computer's access key for the account's other computers.
inline constexpr char ACCOUNT_KEY_SECRET[] = "api_key_account";

// The threads of the account's work that no caller waits for: a status poll, a refresh of a kept
// answer, an op given a time limit, a request that came through the tunnel.
inline constexpr char STATUS_POLL_THREAD[] = "account-status";
inline constexpr char ANSWER_REFRESH_THREAD[] = "account-refresh";
inline constexpr char LIMITED_OP_THREAD[] = "account-op";
inline constexpr char TUNNEL_SERVE_THREAD[] = "tunnel-serve";
inline constexpr std::array<std::string_view, 4> DETACHED_THREADS {
    STATUS_POLL_THREAD, ANSWER_REFRESH_THREAD, LIMITED_OP_THREAD, TUNNEL_SERVE_THREAD};

// What every routine that needs the wrap key fails with while it is not on this computer.
inline constexpr char LOCKED[] = "locked";
Error locked_error();

using Key = std::array<std::uint8_t, 32>;
enum class KeyPurpose { Wrap, Backup };

// PBKDF2-HMAC-SHA-256, 600,000 rounds, over the password with a salt made of the account id and
// the purpose: every computer of the account arrives at the same keys.
Key derive_key(std::string_view password, std::string_view account_id, KeyPurpose purpose);
// The stored keys: "locked" without a usable wrap key; the backup key's own texts.
Result<Key> wrap_key(engine::Engine const& engine);
Result<Key> backup_key(engine::Engine const& engine);

// The two refusals of unlocking this computer with the account password: the key was opened but
// the service did not take this computer's registration (its cause told); the password is wrong
// (its cause dropped).
Error key_not_taken_error(Error const& cause);
Error wrong_password_error(Error const& cause);

// Sealed text: base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext and its tag.
Result<std::string> seal(Key const& key, std::span<std::uint8_t const> plain);
Result<std::string> seal(Key const& key, std::string_view plain);
// White space around the text is ignored; another key or an altered text fails.
Result<std::vector<std::uint8_t>> open_sealed(Key const& key, std::string_view sealed);

// The stored api_key_account, made and saved on first need.
Result<std::string> account_api_key(engine::Engine const& engine);

// The status poll: at most once per 60 s for the process, only with a token, never waited for. It
// asks the eleven read-only ops the interface reads, so that the answer cache holds them.
inline constexpr std::chrono::seconds STATUS_POLL_EVERY {60};
// True when a poll was started.
bool start_status_poll(engine::Engine const& engine);
void status_poll(OpTarget const& target, std::string const& node_id);
// The account's web-hook address, asked once per account token.
std::optional<std::string> hook_url(engine::Engine const& engine);
// "me" and "notify_status" within a time limit (ErrorKind::Timeout after it).
Result<json::Value> fetch_me(engine::Engine const& engine, std::chrono::milliseconds limit);
Result<json::Value> fetch_notify_status(engine::Engine const& engine, std::chrono::milliseconds limit);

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

// Records a signed-in account in accounts/index.json; the folder to switch to, none for the current
// one or the single-folder layout. It does not fail.
std::optional<std::string> register_local_account(
    config::DataPaths const& paths, std::string_view id, std::string_view email, std::string_view name);
// The guest folder to switch to after a sign-out, none to stay.
std::optional<std::string> guest_folder_name(config::DataPaths const& paths);
void remove_from_index(config::DataPaths const& paths, std::string_view id);

// Sign-in, approval and sign-out on the Engine of the account's folder.
Result<json::Value> handle_sign_in_answer(
    engine::SharedEngine const& engine, json::Value const& answer, std::string_view password);
void complete_approval(engine::SharedEngine const& engine);
// `op` is sent first when not empty ("logout"); its failure does not stop the sign-out.
Result<> sign_out_local(engine::SharedEngine const& engine, std::string_view op);
// Gives every file under the folder the time 1970-01-01 00:00:01 UTC.
void backdate_files(std::filesystem::path const& folder);
// The services exchange that a sign-in starts once the account's keys are saved: the task lives
// above this module, so the node installs it at start; until then nothing is started.
using ServicesExchange = std::function<void(engine::SharedEngine const&)>;
void install_services_exchange(ServicesExchange exchange);
void start_services_exchange(engine::SharedEngine const& engine);
// Forgets the list of the account's computers and starts a sync cycle at once, detached, through
// the function the node installed (the sync rounds sit above the account); a failure is logged as
// "sync after sign-in: {}".
void sync_after_sign_in(engine::SharedEngine const& engine);
void install_sync_start(std::function<Result<>(engine::SharedEngine const&)> start);

// The feedback texts as they may leave this computer: e-mail addresses, runs of ten or more digits,
// phone numbers and each name of three or more characters (in the order given) become "[email]",
// "[number]", "[phone]" and "[name]". It does not fail.
std::string redact_text(std::string_view text, std::vector<std::string> const& names);
// The names redact_text masks for the account's name: the whole name trimmed, then its words.
std::vector<std::string> redaction_names(std::optional<std::string> const& account_name);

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
