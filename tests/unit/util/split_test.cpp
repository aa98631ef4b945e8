/*
 * Drains a comma-separated text through split_next and compares the pieces collected with those
 * expected.
 */
#include "core/util/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::util {
namespace {

std::vector<std::string> all_pieces(std::string_view text)
{
    std::vector<std::string> pieces;
    // Each call moves text past the piece it gives, and an empty optional ends the loop; text is
    // this function's own view, so the caller's stays whole.
    while (auto piece = split_next(text, ','))
        pieces.emplace_back(*piece);
    return pieces;
}

TEST(SplitNext, SkipsBlankPiecesAndTrims)
{
    // In " a, ,b ," the blank second piece and the empty last one vanish. The no-break space
    // U+00A0 is trimmed like an ASCII blank.
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {" a, ,b ,", {"a", "b"}},
        {"", {}},
        {",,,", {}},
        {"x@y.z", {"x@y.z"}},
        {"\u00a0one\u00a0,two", {"one", "two"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(all_pieces(c.text), c.pieces);
    }
}

} // namespace
} // namespace qlm::util
