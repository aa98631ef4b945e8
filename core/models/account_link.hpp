#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/models/nodes.hpp"
#include "core/services/services.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace qlm::engine {
class Engine;
}

// What the model routes need of this computer's account: its state, the other computers and their
// models, and the account's key for the services shared with them.
namespace qlm::models {

struct AccountState {
    bool signed_in = false;
    // Waiting for approval on another of the account's devices.
    bool pending = false;
    // Holds the account's keys (its password was entered here once).
    bool linked = false;
};

struct AccountLink {
    std::function<AccountState()> state;
    Computers computers;
    // The account service's answer of "nodes": {"nodes": [{node_id, name, kind, wrapped_key}, ...]}.
    std::function<Result<json::Value>()> fetch_nodes;
    // Makes the next listing of the computers ask the account service again.
    std::function<void()> clear_nodes_cache;
    // Adds the provider that reaches that computer's models.
    std::function<Result<>(std::string_view node_id, std::string_view name)> use_node_models;
    // None when the account's key is not on this computer (signed out or locked).
    std::function<std::optional<services::KeySeal>()> key_seal;
};

// A computer that is not signed in: no other computers, no account key.
AccountLink signed_out_link();

// The account of the Engine's folder: its token, its cached node list, the interface calls to the
// other computers and the wrap key. The caller keeps the Engine while it uses the link.
AccountLink account_link(engine::Engine const& engine);

} // namespace qlm::models
