#include "core/sync/sync.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/store/store.hpp"

#include <unordered_map>

namespace qlm::sync {

records::HeldMessages held_messages(std::span<records::MessagePoint const> points)
{
    std::string ids;
    for (auto const& point : points) {
        ids += point.id;
        ids += '\n';
    }
    auto const digest = crypto::sha256(ids);
    return {.count = points.size(), .digest = encoding::hex_encode(digest)};
}

Result<records::MessagePiece> piece_to_ask(store::Store const& store, std::string_view chat)
{
    auto const points = QLM_TRY(store::message_points(store, chat, std::nullopt));
    records::MessagePiece piece {.id = std::string(chat), .after = std::nullopt, .held = std::nullopt};
    if (!points.empty()) {
        piece.after = points.back();
        piece.held = held_messages(points);
    }
    return piece;
}

Result<std::optional<records::MessagePoint>> piece_start(
    store::Store const& store, records::MessagePiece const& piece)
{
    if (!piece.after || !piece.held)
        return piece.after;
    auto const points = QLM_TRY(store::message_points(store, piece.id, piece.after));
    if (held_messages(points) == *piece.held)
        return piece.after;
    // The asker holds other messages up to its point: which of ours it lacks is not known.
    return std::optional<records::MessagePoint> {};
}

std::vector<records::MessagePiece> pieces_left(
    std::vector<records::MessagePiece> asked, std::span<records::PieceEnd const> ends)
{
    std::unordered_map<std::string_view, records::PieceEnd const*> ended;
    for (auto const& end : ends)
        ended.emplace(end.id, &end);
    std::vector<records::MessagePiece> left;
    for (auto& piece : asked) {
        auto const found = ended.find(piece.id);
        if (found == ended.end()) {
            left.push_back(std::move(piece));
        } else if (found->second->next) {
            // The answer started where its own check put it; the rest follows from its end.
            left.push_back({.id = std::move(piece.id), .after = found->second->next, .held = std::nullopt});
        }
    }
    return left;
}

} // namespace qlm::sync
