#pragma once

#include "core/base/result.hpp"
#include "core/account/nodes.hpp"
#include "core/engine/engine.hpp"
#include "core/sync/sync.hpp"

#include <optional>
#include <string>
#include <vector>

// The sync round over the account's computers or the configured peers, the one guard every round
// goes through, and the loop that runs them on a schedule.
namespace qlm::sync {

inline constexpr char RELAY_SENT_PREFIX[] = "sync.relay.sent.";

// One round: housekeeping, own addresses, then the account's computers when the account lists
// them (their exchange comes with the mailbox), else each configured peer in turn. Always succeeds
// on the peer branch: each peer's outcome is kept in its route record.
Result<> sync_round(engine::SharedEngine const& engine);

// The account branch: takes in what waits in this computer's mailbox, then tries each other
// computer directly and leaves what it lacks in its mailbox in batches. Ends early only when the
// store or the collecting of changes fails.
Result<> relay_through_mailbox(
    engine::Engine& engine, std::vector<account::NodeEntry> nodes, TeamKey const& key, std::string const& own_id);

// The relay address without its trailing "/"; none stays none.
std::optional<std::string> relay_url_trimmed(std::optional<std::string> const& address);

// Rounds for the Engine, one sequence at a time (see run_rounds).
Result<> run_cycle(engine::SharedEngine const& engine);

// Starts the Engine's mDNS thread and its sync loop, each on a thread of its own; both end once
// the Engine is retired.
void start_background(engine::SharedEngine engine);

} // namespace qlm::sync
