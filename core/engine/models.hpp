#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/providers/registry.hpp"
#include "core/records/message.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Model references ("provider/model", or "@node/provider/model" for a model on another computer),
// the default model choices of defaults.json, and the context window assumed for a model.
namespace qlm::engine {

class Engine;
using records::ModelRef;

// Split at the first "/"; none without one. Nothing is trimmed.
std::optional<ModelRef> parse_model_ref(std::string_view text);
// "pc-" and the first ten ASCII letters and digits of the node id, in lower case: the provider
// through which that computer's models are reached.
std::string node_provider_id(std::string_view node_id);
// A choice trimmed; "@{node}/{provider}/{model}" names this computer's model when the node is
// `own_node_id`, else the model is "{provider}/{model}" at that computer's provider.
std::optional<ModelRef> parse_device_model_ref(std::string_view text, std::string_view own_node_id);

// The first three entries, trimmed, with the empty ones at the end dropped.
std::vector<std::string> clean_choice_list(std::vector<std::string> const& list);

// defaults.json of an account folder: the default model choices of every computer of the account,
// and of single computers by node id. Each choice is a model reference in its text form.
struct Defaults {
    std::vector<std::string> all; // first choice first
    // By node id.
    std::map<std::string, std::vector<std::string>> devices;

    friend bool operator==(Defaults const&, Defaults const&) = default;
};
QLM_RECORD(Defaults, field(&Self::all, "all", defaulted), field(&Self::devices, "devices", defaulted));

inline constexpr char DEFAULTS_FILE_NAME[] = "defaults.json";

// The file's whole text; a node id given twice keeps its later list.
Result<Defaults> defaults_from_json(std::string_view text);
// Pretty, two spaces per level, devices in ascending key order.
std::string defaults_to_pretty_json(Defaults const& defaults);

// None when the file is missing, unreadable or not valid.
std::optional<Defaults> load_defaults(std::filesystem::path const& account_dir);
// What a change makes of the stored defaults (none when the file is missing or not valid): the
// defaults to save, or none to leave the file as it is.
using DefaultsChange = std::function<std::optional<Defaults>(std::optional<Defaults> stored)>;
// Reads, changes and saves defaults.json under the file's lock from the read to the write, so that
// two changes at once never lose one; every list is cleaned and devices whose list is then empty
// are left out. A file that cannot be read for another reason than its absence is left as it is
// and fails the change.
Result<> update_defaults(std::filesystem::path const& account_dir, DefaultsChange const& change);
// The device's own list when something of it is left after cleaning, else the shared one; without
// the empty entries.
std::vector<std::string> defaults_for_device(Defaults const& defaults, std::string_view node_id);

// One default choice checked against the providers of this node.
struct CheckedChoice {
    std::string choice;
    // Present only when the choice is usable here.
    std::optional<ModelRef> model;
    // Empty when usable.
    std::string note;

    friend bool operator==(CheckedChoice const&, CheckedChoice const&) = default;
};
std::vector<CheckedChoice> check_model_choices(std::vector<std::string> const& choices,
    std::string_view own_node_id, providers::ProviderRegistry const& registry);

// The usable default choices of this computer, in order; empty without defaults.json.
std::vector<ModelRef> default_choices(Engine const& engine);
// The first usable choice, else the configuration's default_model, else anthropic's
// claude-sonnet-4-5.
ModelRef default_model(Engine const& engine);
// The window in tokens; 0 when not known (models of other computers).
std::uint64_t context_window(Engine const& engine, std::string_view provider, std::string_view model);

} // namespace qlm::engine
