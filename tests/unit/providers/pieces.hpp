/*
 * Supplies stream readers with test input: a text is cut into random pieces, the pieces are
 * replayed through a ByteSource, and a reader is drained into plain strings that can be compared.
 */
#pragma once

#include "core/providers/sse.hpp"

#include <random>
#include <string>
#include <vector>

// Test bodies: a text cut into random pieces, optionally broken after them.
namespace qlm::providers::testing {

inline std::vector<std::string> random_pieces(std::string const& text, std::mt19937& random)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        // A size of at least 1 makes each round advance; substr clips the last piece.
        std::size_t const size = std::uniform_int_distribution<std::size_t>(1, 7)(random);
        pieces.push_back(text.substr(at, size));
        at += size;
    }
    return pieces;
}

inline ByteSource pieces_source(std::vector<std::string> pieces, bool broken = false)
{
    return [pieces = std::move(pieces), at = std::size_t(0),
               broken]() mutable -> Result<std::optional<std::string>> {
        if (at < pieces.size())
            return std::optional<std::string>(pieces[at++]);
        // The index stays at the end, so later calls repeat this error.
        if (broken)
            return fail("connection reset", ErrorKind::Network);
        return std::optional<std::string>();
    };
}

template <typename Reader>
std::vector<std::string> read_all_items(Reader reader)
{
    std::vector<std::string> items;
    while (auto item = reader.next())
        items.push_back(*item ? **item : "ERR " + item->error().message());
    return items;
}

} // namespace qlm::providers::testing
