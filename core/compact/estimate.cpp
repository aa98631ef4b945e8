/*
 * Measures how much text a history holds and finds how far its newest summary reaches. The history
 * totals leave summaries out, while message_bytes measures whatever message it is given. Attached
 * data counts by its JSON length up to DATA_BYTES_CAP: estimate_tokens serializes it for this,
 * live_bytes reads lengths stored beside the messages.
 */
#include "core/compact/compact.hpp"

#include "core/json/json.hpp"
#include "core/store/store.hpp"

#include <algorithm>

namespace qlm::compact {

namespace {

bool is_summary(StoreMessage const& message)
{
    return message.kind == "summary";
}

} // namespace

std::uint64_t message_bytes(StoreMessage const& message)
{
    std::uint64_t bytes = message.content.size();
    if (message.data)
        bytes += std::min<std::uint64_t>(json::to_string(*message.data).size(), DATA_BYTES_CAP);
    return bytes;
}

std::uint64_t live_bytes(store::LiveHistory const& live)
{
    std::uint64_t bytes = 0;
    // The same index reads both lists, so data_bytes needs an entry for each message.
    for (std::size_t i = 0; i < live.messages.size(); ++i) {
        if (!is_summary(live.messages[i]))
            bytes += live.messages[i].content.size() + std::min(live.data_bytes[i], DATA_BYTES_CAP);
    }
    return bytes;
}

std::uint64_t estimate_tokens(std::span<StoreMessage const> messages)
{
    std::uint64_t bytes = 0;
    for (auto const& message : messages) {
        if (!is_summary(message))
            bytes += message_bytes(message);
    }
    // Divided once after summing: three messages of 3 bytes give 9 / 4 = 2, where dividing each
    // would give 0.
    return bytes / 4;
}

Coverage summary_covers(std::span<StoreMessage const> messages)
{
    auto newest = std::ranges::find_if(messages.rbegin(), messages.rend(), is_summary);
    if (newest == messages.rend())
        return {};
    Coverage coverage {.summary = &*newest, .covered = 0};
    // An id found at index 4 gives covered = 5, a count that includes that message. An id not in
    // the span leaves 0 with the summary still set.
    auto covered = std::ranges::find(messages, store::covered_up_to(*newest), &StoreMessage::id);
    if (covered != messages.end())
        coverage.covered = static_cast<std::size_t>(covered - messages.begin()) + 1;
    return coverage;
}

std::vector<StoreMessage const*> non_summary_messages(std::span<StoreMessage const> messages)
{
    std::vector<StoreMessage const*> kept;
    for (auto const& message : messages) {
        if (!is_summary(message))
            kept.push_back(&message);
    }
    return kept;
}

} // namespace qlm::compact
