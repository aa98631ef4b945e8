#pragma once

#include "core/config/secrets.hpp"

#include <array>
#include <string>
#include <string_view>

// Settings values that stand for an entry of secrets.toml. Whoever writes the settings also picks
// where the key is sent, so the entries that are the node's own credentials are never given out.
namespace qlm::config {

inline constexpr std::string_view SECRET_REF_PREFIX = "secret:";

// Secrets whose name begins with this are the node's access keys.
inline constexpr std::string_view ACCESS_KEY_PREFIX = "api_key_";

// The account service's token while this device is signed in.
inline constexpr char ACCOUNT_TOKEN_SECRET[] = "account_token";
// The password's two keys.
inline constexpr char WRAP_KEY_SECRET[] = "wrap_key";
inline constexpr char BACKUP_KEY_SECRET[] = "backup_key";
inline constexpr char SYNC_TEAM_KEY_SECRET[] = "sync_team_key";
inline constexpr char PEOPLE_PRIVATE_KEY_SECRET[] = "people_private_key";
inline constexpr char PHONE_WEBHOOK_KEY_SECRET[] = "phone_webhook_key";

// The node's own credentials by exact name; every name beginning ACCESS_KEY_PREFIX is one too.
inline constexpr std::array<std::string_view, 6> NODE_CREDENTIAL_NAMES = {ACCOUNT_TOKEN_SECRET,
    WRAP_KEY_SECRET, BACKUP_KEY_SECRET, SYNC_TEAM_KEY_SECRET, PEOPLE_PRIVATE_KEY_SECRET,
    PHONE_WEBHOOK_KEY_SECRET};

// Whether a secrets entry of this name is one of the node's own credentials.
bool is_node_credential(std::string_view name);

// A value beginning "secret:" gives the entry named by the rest: the empty text when there is no
// such entry or it is one of the node's own credentials. Any other value is itself.
std::string resolve_secret_ref(Secrets const& secrets, std::string_view value);

} // namespace qlm::config
