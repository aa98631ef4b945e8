#pragma once

#include "core/codec/record_table.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/provider_settings.hpp"
#include "server/bodies/decoder.hpp"
#include "server/bodies/secret_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies of the settings routes: secrets, model providers, default models, access keys, the
// server's own settings, sync, and the MCP servers. The decoders check the JSON form only.
namespace qlm::bodies {

// POST /api/secrets.
struct SetSecret {
    std::string name;
    SecretText value;

    friend bool operator==(SetSecret const&, SetSecret const&) = default;
};
QLM_RECORD(SetSecret, field(&Self::name, "name", required), field(&Self::value, "value", required));

// POST /api/providers. An empty id makes one from the provider's kind.
struct UpsertProvider {
    std::string id;
    config::ProviderConfig config;
    std::optional<SecretText> key;

    friend bool operator==(UpsertProvider const&, UpsertProvider const&) = default;
};
QLM_RECORD(UpsertProvider, field(&Self::id, "id", defaulted), field(&Self::config, "config", required),
    field(&Self::key, "key", defaulted));

// POST /api/providers/test: a provider tried before it is saved.
struct DraftTest {
    std::string id;
    config::ProviderConfig config;
    std::optional<SecretText> key;

    friend bool operator==(DraftTest const&, DraftTest const&) = default;
};
QLM_RECORD(DraftTest, field(&Self::id, "id", defaulted), field(&Self::config, "config", required),
    field(&Self::key, "key", defaulted));

// POST /api/config/default-model.
struct DefaultModel {
    std::string model;

    friend bool operator==(DefaultModel const&, DefaultModel const&) = default;
};
QLM_RECORD(DefaultModel, field(&Self::model, "model", required));

// POST /api/defaults: either every device's choices (`all`, first choice first), or one device's
// (`device` and `choices`; an empty list clears them).
struct DefaultsSet {
    std::optional<std::vector<std::string>> all;
    std::optional<std::string> device;
    std::optional<std::vector<std::string>> choices;

    friend bool operator==(DefaultsSet const&, DefaultsSet const&) = default;
};
QLM_RECORD(DefaultsSet, field(&Self::all, "all", defaulted), field(&Self::device, "device", defaulted),
    field(&Self::choices, "choices", defaulted));

// POST /api/auth/keys: a new access key's label.
struct CreateKey {
    std::string label;

    friend bool operator==(CreateKey const&, CreateKey const&) = default;
};
QLM_RECORD(CreateKey, field(&Self::label, "label", required));

// POST /api/config/server; none leaves a setting as it is.
struct ServerSettings {
    std::optional<std::string> bind;
    std::optional<std::uint16_t> port;
    std::optional<std::uint8_t> compact_at;
    std::optional<bool> require_auth;

    friend bool operator==(ServerSettings const&, ServerSettings const&) = default;
};
QLM_RECORD(ServerSettings, field(&Self::bind, "bind", optional), field(&Self::port, "port", optional),
    field(&Self::compact_at, "compact_at", optional), field(&Self::require_auth, "require_auth", optional));

// POST /api/sync/join.
struct JoinBody {
    std::string code;

    friend bool operator==(JoinBody const&, JoinBody const&) = default;
};
QLM_RECORD(JoinBody, field(&Self::code, "code", required));

// POST /api/sync/config; none leaves a setting as it is.
struct SyncConfigBody {
    std::optional<bool> enabled;
    std::optional<std::string> relay_url;
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::string> node_name;

    friend bool operator==(SyncConfigBody const&, SyncConfigBody const&) = default;
};
QLM_RECORD(SyncConfigBody, field(&Self::enabled, "enabled", optional),
    field(&Self::relay_url, "relay_url", optional), field(&Self::interval_secs, "interval_secs", optional),
    field(&Self::node_name, "node_name", optional));

// POST /api/mcp.
struct UpsertMcp {
    std::string id;
    config::McpServerConfig config;

    friend bool operator==(UpsertMcp const&, UpsertMcp const&) = default;
};
QLM_RECORD(UpsertMcp, field(&Self::id, "id", required), field(&Self::config, "config", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::SetSecret);
QLM_BODY_DECODER(qlm::bodies::UpsertProvider);
QLM_BODY_DECODER(qlm::bodies::DraftTest);
QLM_BODY_DECODER(qlm::bodies::DefaultModel);
QLM_BODY_DECODER(qlm::bodies::DefaultsSet);
QLM_BODY_DECODER(qlm::bodies::CreateKey);
QLM_BODY_DECODER(qlm::bodies::ServerSettings);
QLM_BODY_DECODER(qlm::bodies::JoinBody);
QLM_BODY_DECODER(qlm::bodies::SyncConfigBody);
QLM_BODY_DECODER(qlm::bodies::UpsertMcp);
