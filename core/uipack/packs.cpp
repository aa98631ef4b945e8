/*
 * Picks an app's newest pack entry in one pass, keeping a pointer to the best item so far and
 * copying only the winner.
 */
#include "core/uipack/uipack.hpp"

#include <cstdint>

namespace qlm::uipack {

std::optional<json::Value> latest_pack_entry(std::span<json::Value const> items, std::string_view app)
{
    json::Value const* best = nullptr;
    std::uint64_t best_seq = 0;
    for (auto const& item : items) {
        if (!item.is_object())
            continue;
        auto const* item_app = item.find("app");
        if (item_app == nullptr || item_app->as_string() != app)
            continue;
        auto const* seq_value = item.find("seq");
        auto const seq = seq_value != nullptr ? seq_value->as_u64().value_or(0) : 0;
        // With >= a tie goes to the later entry: seqs 5, 3, 5 end with the third.
        if (best == nullptr || seq >= best_seq) {
            best = &item;
            best_seq = seq;
        }
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

} // namespace qlm::uipack
