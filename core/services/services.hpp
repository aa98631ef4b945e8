#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/record_table.hpp"
#include "core/base/result.hpp"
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
Result<Entry> entry_from_json(std::string_view text);

// Pretty, two spaces per level, providers in ascending id order; config and key_sealed only when
// there are some.
std::string file_to_pretty_json(File const& file);
std::string entry_to_pretty_json(Entry const& entry);

} // namespace qlm::services
