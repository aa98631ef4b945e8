#pragma once

#include "core/base/result.hpp"
#include "core/account/nodes.hpp"
#include "core/engine/engine.hpp"
#include "core/sync/sync.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

// The sync round over the account's computers or the configured peers, the one guard every round
// goes through, and the loop that runs them on a schedule.
namespace qlm::sync {

inline constexpr char RELAY_SENT_PREFIX[] = "sync.relay.sent.";
// The files and rows near a peer's watermark that the delivery which set it carried, as a JSON list.
inline constexpr char RELAY_CARRIED_PREFIX[] = "sync.relay.carried.";

// A kv row holding a JSON array of texts; anything else reads as the empty list.
std::vector<std::string> stored_texts(std::optional<std::string> const& stored);
std::string texts_json(std::span<std::string const> texts);

// What a delivery to a peer leaves: the changes since its watermark, and the time taken before
// they were collected, the watermark once the delivery is complete.
struct Collected {
    std::string stamp;
    Changes changes;
};
Result<Collected> collect_for(engine::Engine const& engine, std::string const& peer_id);
// Moves the peer's watermark to the stamp and keeps what the next delivery passes over.
Result<> mark_delivered(engine::Engine const& engine, std::string const& peer_id, Collected const& collected);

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
