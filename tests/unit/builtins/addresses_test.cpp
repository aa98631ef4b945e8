/*
 * Checks that repeated calls of address_list_step yield the trimmed pieces between commas, skip
 * blank ones, and keep giving nothing once the text is used up.
 */
#include "core/builtins/builtins.hpp"

#include <gtest/gtest.h>

namespace qlm::builtins {
namespace {

TEST(AddressList, TrimmedPiecesWithoutEmptyOnes)
{
    std::string_view rest = " ann@example.org , \t , bob@example.org,";
    std::vector<std::string> found;
    while (auto address = address_list_step(rest))
        found.push_back(*address);
    EXPECT_EQ(found, (std::vector<std::string> {"ann@example.org", "bob@example.org"}));
    EXPECT_FALSE(address_list_step(rest));
}

} // namespace
} // namespace qlm::builtins
