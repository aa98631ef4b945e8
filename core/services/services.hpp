#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/provider_settings.hpp"

// services.json of an account folder: the model services this computer shares with the account's
// other computers, one entry per provider id. The file travels between computers.
namespace qlm::services {

// One shared provider. A removed entry keeps only changed and removed.
struct Entry {
    std::int64_t changed = 0; // milliseconds since 1970-01-01 UTC
    bool removed = false;
    std::optional<config::ProviderConfig> config;
    std::optional<std::string> key_sealed; // base64 of nonce, ciphertext and tag

    friend bool operator==(Entry const&, Entry const&) = default;
};
// clang-format off
QLM_RECORD(Entry,
    field(&Self::changed, "changed", required),
    field(&Self::removed, "removed", defaulted),
    field(&Self::config, "config", defaulted, skip_none),
    field(&Self::key_sealed, "key_sealed", defaulted, skip_none));
// clang-format on

// The whole file.
struct File {
    std::map<std::string, Entry> services; // by provider id

    friend bool operator==(File const&, File const&) = default;
};
QLM_RECORD(File, field(&Self::services, "services", defaulted));

// Each reads a whole text: only whitespace may follow the record. A bad entry fails the file.
Result<File> file_from_json(std::string_view text);

// Pretty, two spaces per level, providers in ascending id order; config and key_sealed only when
// there are some.
std::string file_to_pretty_json(File const& file);
std::string entry_to_pretty_json(Entry const& entry);

} // namespace qlm::services

// Reading, writing and sharing services.json.
namespace qlm::services {

inline constexpr char SERVICES_FILE_NAME[] = "services.json";
inline constexpr char LOG_TARGET[] = "zk_core::services";

// services.json is read, changed and written whole; its writers (removal, sharing, the merge and
// the import) hold this, so that within the process one change runs at a time and no save drops
// another's entries.
std::unique_lock<std::mutex> lock_services_file();

// The file of an account folder; a missing, unreadable or invalid file is an empty list.
File load_services(std::filesystem::path const& folder);
// Replaces the file whole, pretty.
Result<> save_services(File const& file, std::filesystem::path const& folder);

// Marks the provider's entry as removed (dropping its settings and key), so that the other
// computers remove it too. No entry, or one already removed: nothing. True when the file changed.
Result<bool> remove_service(std::filesystem::path const& folder, std::string_view id, std::int64_t now_ms);

// The host of a base address, lower-cased: after "://", up to the port, path, query or fragment;
// an IPv6 address without its brackets. None when there is no host, or when the address carries a
// user name (whose "@" would send a request elsewhere than the host it seems to name).
std::optional<std::string> address_host(std::string_view base_url);

// Whether the other computers of the account could reach the provider too: a cloud service that is
// not Ollama, not one of this computer's own providers ("local", "starter", "pc-..."), and whose
// address does not name this computer or the local network.
bool is_public_address(std::string_view id, config::ProviderConfig const& config);

// Both settings written alike.
bool same_config(config::ProviderConfig const& a, config::ProviderConfig const& b);

// Where a provider that names no `secret` keeps its key: "{id}_api_key".
std::string default_secret_name(std::string_view id);

// Another computer's list merged into this one's, entry by entry: the later `changed` wins, a tie
// keeps the current entry, and a removal travels like any change. A text that does not read counts
// as an empty list. Pretty.
std::string merge_services_text(std::string_view current, std::string_view incoming);
// Merges an arriving services.json into the folder's file, as one of its writers. True when the
// file changed.
Result<bool> merge_services_file(std::filesystem::path const& folder, std::string_view incoming);

// Seals a provider's key under the account's key for the other computers, and opens it again.
struct KeySeal {
    std::function<Result<std::string>(std::string_view key)> seal;
    std::function<Result<std::string>(std::string_view sealed)> open;
};

// Brings the entry of every public provider up to date: its settings and its key (named by its
// `secret`, looked up in `secrets`), sealed. Entries that already hold the same settings and a key
// that opens to the same bytes are left alone, as are entries of other providers. Writes the file
// only when something changed; true then.
Result<bool> share_providers(std::filesystem::path const& folder,
    std::map<std::string, config::ProviderConfig> const& providers,
    std::map<std::string, std::string> const& secrets, KeySeal const& seal, std::int64_t now_ms);

} // namespace qlm::services
