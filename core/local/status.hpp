#pragma once

#include "core/json/json_value.hpp"
#include "core/local/catalog.hpp"
#include "core/local/local.hpp"
#include "core/local/local_state.hpp"
#include "core/records/machine.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The answer of the local-models page (GET /api/local): the runtime, this computer, the installed
// models, the downloads, the variants and the catalogue with one model recommended.
namespace qlm::local {

// The runtime parts' side of the answer, from the runtime module.
struct RuntimeFacts {
    json::Value components = json::Array {};
    json::Value engine_parts = json::Array {};
};

RuntimeFacts runtime_facts(LocalState const& state);

// The whole answer, members in key order. Never fails: what cannot be read counts as empty.
json::Value status(LocalState& state);
// The same with the machine facts and the runtime parts given.
json::Value status(LocalState& state, records::MachineInfo const& machine, RuntimeFacts const& runtime);

// The id of the recommended entry among `entries`: the largest model that runs on the card ("gpu"
// or "moe"), the later of equals; else the largest that runs from memory, the earlier of equals.
std::optional<std::string> recommended_id(
    std::span<CatalogEntry const> entries, records::MachineInfo const& machine);

// One element per catalogue entry and per installed file, in the order given.
json::Array catalog_entries(LocalState const& state, std::span<CatalogEntry const> entries,
    std::span<InstalledFile const> installed, std::optional<std::string> const& best_id,
    records::MachineInfo const& machine);
json::Array installed_entries(
    LocalState const& state, std::span<InstalledFile const> installed, records::MachineInfo const& machine);

// The repository of a catalogue address: after the hub's base address and "/", up to "/resolve/".
std::string catalog_repo(std::string_view url);

} // namespace qlm::local
