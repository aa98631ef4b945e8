/*
 * Declares the sync settings as plain records, each followed by the field table that ties its
 * members to their keys. A member added to a struct needs an entry in its table too. Peers are
 * nested in the sync record, so their table comes first.
 */
#pragma once

#include "core/codec/record_table.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The sync section of config.toml: the switch, a relay, the pause between rounds and the peers
// paired by a pairing code.
namespace qlm::config {

struct PeerConfig {
    std::string id;
    std::string name;
    std::vector<std::string> addresses;

    friend bool operator==(PeerConfig const&, PeerConfig const&) = default;
};
// Only the id must be given: a peer without a name or addresses has empty ones.
QLM_RECORD(PeerConfig, field(&Self::id, "id", required), field(&Self::name, "name", defaulted),
    field(&Self::addresses, "addresses", defaulted));

inline constexpr std::uint64_t DEFAULT_SYNC_INTERVAL_SECS = 30;

struct SyncConfig {
    bool enabled = true;
    std::optional<std::string> relay_url;
    std::uint64_t interval_secs = DEFAULT_SYNC_INTERVAL_SECS;
    std::vector<PeerConfig> peers;

    friend bool operator==(SyncConfig const&, SyncConfig const&) = default;
};
// Defaults stand in the struct and again here, and the two must agree.
QLM_RECORD(SyncConfig, field(&Self::enabled, "enabled", defaulted(true)),
    field(&Self::relay_url, "relay_url", defaulted),
    field(&Self::interval_secs, "interval_secs", defaulted(DEFAULT_SYNC_INTERVAL_SECS)),
    field(&Self::peers, "peers", defaulted));

toml::Decoded<SyncConfig> sync_config_from_toml(toml::Value const& value);
toml::Decoded<PeerConfig> peer_config_from_toml(toml::Value const& value);

} // namespace qlm::config
