/*
 * Covers three list helpers that cut or filter without changing their input. first_n_refs returns
 * a view, while the other two are compared with whole lists of texts.
 */
#include "core/util/lists.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

using Texts = std::vector<std::string>;

TEST(UtilLists, FirstNRefsViewsTheHead)
{
    std::vector<int> list = { 1, 2, 3, 4 };
    auto head = util::first_n_refs(list, 2);
    ASSERT_EQ(head.size(), 2u);
    // Equal data pointers prove that nothing was copied, so the list must outlive the view and
    // must not reallocate while it is in use.
    EXPECT_EQ(head.data(), list.data()) << "a view, not a copy";
    EXPECT_EQ(head[1], 2);
    EXPECT_EQ(util::first_n_refs(list, 10).size(), 4u);
    EXPECT_TRUE(util::first_n_refs(list, 0).empty());
    EXPECT_TRUE(util::first_n_refs(std::vector<int> {}, 3).empty());
}

TEST(UtilLists, LastNReversed)
{
    struct Case {
        char const* name;
        Texts list;
        std::size_t n;
        Texts expected;
    };
    // n is capped at the length of the list: 5 of two entries gives both, reversed.
    Case const cases[] = {
        { "tail, newest first", { "a", "b", "c", "d" }, 2, { "d", "c" } },
        { "more than the list", { "a", "b" }, 5, { "b", "a" } },
        { "zero", { "a" }, 0, {} },
        { "empty", {}, 3, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::last_n_reversed(c.list, c.n), c.expected);
    }
}

TEST(UtilLists, TrimmedNonEmpty)
{
    struct Case {
        char const* name;
        Texts list;
        Texts expected;
    };
    // Trimming comes before the test for emptiness, so "  " is dropped as well as "". White space
    // beyond ASCII is trimmed too, and an entry made only of it disappears.
    Case const cases[] = {
        { "blank entries dropped", { " 1.2.3.4 ", "", "  " }, { "1.2.3.4" } },
        { "order kept", { "b", " a", "c\t" }, { "b", "a", "c" } },
        { "unicode white space", { "\xc2\xa0+4930123\xe2\x80\x83", "\xe3\x80\x80" }, { "+4930123" } },
        { "inner spaces stay", { " a b " }, { "a b" } },
        { "empty", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::trimmed_non_empty(c.list), c.expected);
    }
}

} // namespace
} // namespace qlm
