/*
 * Tables of inputs and expected results for the text helpers: cutting by characters, slugs, words,
 * lines, replacing, and escaping or checking URL path segments. Each test walks its own table and
 * shares no state with the others. Non-ASCII input is mostly spelled as UTF-8 bytes, which shows
 * where a character counts as one though it takes several bytes.
 */
#include "core/util/text_pieces.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilText, FirstChars)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::size_t n;
        std::string_view expected;
    };
    // n counts characters, not bytes: for n = 2 the first row keeps three bytes, since the second
    // character takes two. An n beyond the end gives the whole text.
    Case const cases[] = {
        {"cut after a two-byte character", "h\xc3\xa9llo", 2, "h\xc3\xa9"},
        {"exactly n comes back whole", "h\xc3\xa9llo", 5, "h\xc3\xa9llo"},
        {"longer n", "abc", 99, "abc"},
        {"zero", "abc", 0, ""},
        {"emoji is one character", "\xf0\x9f\x98\x80\xf0\x9f\x98\x81", 1, "\xf0\x9f\x98\x80"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::first_chars(c.text, c.n), c.expected);
    }
}

TEST(UtilText, LastCharsReversedAndBack)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::size_t n;
        std::vector<char32_t> reversed;
        std::string_view tail;
    };
    // The reversed list holds the last character first, and turning it into a string restores
    // reading order. In the first row n = 2 takes the three-byte U+65E5, then the two-byte U+00E9,
    // and the tail is those five bytes in their old order.
    Case const cases[] = {
        {"multi-byte counts once", "ab\xc3\xa9\xe6\x97\xa5", 2, {U'\u65e5', U'\u00e9'},
            "\xc3\xa9\xe6\x97\xa5"},
        {"more than the text", "ab", 5, {U'b', U'a'}, "ab"},
        {"zero", "abc", 0, {}, ""},
        {"empty", "", 3, {}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reversed = util::last_chars_reversed(c.text, c.n);
        EXPECT_EQ(reversed, c.reversed);
        // The list is moved away here, so it has to be compared before this line.
        EXPECT_EQ(util::chars_to_string_reversed(std::move(reversed)), c.tail);
    }
}

TEST(UtilText, AlnumPrefix)
{
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view expected;
    };
    // Dropped characters do not use up n: "team-4f9a-77b0-c1d2-e3f4" gives twelve characters after
    // its hyphens are skipped. Letters outside ASCII are dropped as well. The second literal is in
    // two parts because a hex escape takes in all hex digits that follow, and B and C are hex
    // digits.
    Case const cases[] = {
        {"a-b_c d", 12, "abcd"},
        {"\xc3\x84"
         "BC123",
            3, "BC1"},
        {"team-4f9a-77b0-c1d2-e3f4", 12, "team4f9a77b0"},
        {"!!!", 12, ""},
        {"abc", 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::alnum_prefix(c.text, c.n), c.expected);
    }
}

TEST(UtilText, HexLower)
{
    // Each byte gives two digits, so 0x00 and 0x0f keep their leading zero.
    std::vector<std::uint8_t> bytes = {0x00, 0xab, 0x0f};
    EXPECT_EQ(util::hex_lower(bytes), "00ab0f");
    EXPECT_EQ(util::hex_lower({}), "");
}

TEST(UtilText, TrimTrailingSlashes)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A text made only of slashes becomes empty, the root "/" included. A backslash is not a slash
    // here, and a leading slash stays when something follows it.
    Case const cases[] = {
        {"a/b//", "a/b"},
        {"https://relay.example/", "https://relay.example"},
        {"/", ""},
        {"///", ""},
        {"a\\", "a\\"},
        {"/a", "/a"},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::trim_trailing_slashes(c.text), c.expected);
    }
}

TEST(UtilText, Slugify)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A run of characters other than ASCII letters and digits becomes one hyphen, and none is left
    // at either end: ", " in "Hello, World!" gives a single hyphen and "!" gives nothing. Letters
    // outside ASCII are separators too, not transliterated, so a name written wholly in them would
    // have an empty slug.
    Case const cases[] = {
        {"Hello, World!", "hello-world"},
        {"  \xc3\x84rger  2x ", "rger-2x"},
        {"---A--B---", "a-b"},
        {"!!!", ""},
        {"", ""},
        {"Stra\xc3\x9f"
         "e",
            "stra-e"},
        {"My Agent 2", "my-agent-2"},
        {"already-a-slug", "already-a-slug"},
        {"caf\xc3\xa9", "caf"},
        {"a\xf0\x9f\x98\x80"
         "b",
            "a-b"},
        {"UPPER_case.Mixed", "upper-case-mixed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::slugify(c.text), c.expected);
    }
}

TEST(UtilText, Words)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::vector<std::string> expected;
    };
    // White space includes Unicode blanks such as U+00A0, U+3000 and U+2003, and a run of it
    // yields no empty words.
    Case const cases[] = {
        {"plain", "the quick  fox", {"the", "quick", "fox"}},
        {"leading and trailing", "\t one\ntwo \r\n", {"one", "two"}},
        {"unicode spaces split",
            "a\xc2\xa0"
            "b\xe3\x80\x80"
            "c",
            {"a", "b", "c"}},
        {"punctuation stays", "hi, there!", {"hi,", "there!"}},
        {"only white space", " \t\n\xe2\x80\x83 ", {}},
        {"empty", "", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::words(c.text), c.expected);
    }
}

TEST(UtilText, LinesWithoutMarks)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::vector<std::string> expected;
    };
    // Marks and the spaces among them are stripped from the front of a line until something else
    // appears; a tab stops this, so "\t- item" is unchanged. A line that held only marks stays as
    // an empty line, which keeps the line count. A final line feed ends the last line and does not
    // open another: "a\n" is one line, "\n" is one empty line and "" is none.
    Case const cases[] = {
        {"marks in front", "## - > word", {"word"}},
        {"tab is not a mark", "\t- item", {"\t- item"}},
        {"marks inside stay", "# a - b * c", {"a - b * c"}},
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
        {"carriage return only before a line feed", "a\rb\r", {"a\rb\r"}},
        {"lines made only of marks stay as empty", "# Title\n---\n\ntext", {"Title", "", "", "text"}},
        {"no empty last line", "a\n", {"a"}},
        {"a lone line feed", "\n", {""}},
        {"empty", "", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::lines_without_marks(c.text), c.expected);
    }
}

TEST(UtilText, ReplaceAllScansWithoutOverlaps)
{
    // The scan goes on after each match: in "aaa" the first two letters become "b" and the last
    // "a" has no partner left. An empty search text matches nothing and leaves the input as it is.
    EXPECT_EQ(util::replace_all("a **b** c", "**", ""), "a b c");
    EXPECT_EQ(util::replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(util::replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(util::replace_all("`x`", "`", "'"), "'x'");
}

TEST(UtilText, PercentEncodedSegmentStaysOneSegment)
{
    struct Case {
        char const* text;
        char const* segment;
    };
    // A slash, question mark or hash must be escaped, or the text would end the segment and start
    // another part of the URL. Dots are escaped only when they are the whole segment, as in "..",
    // because "..%2Fmessages" is no longer a dot segment. "%" becomes "%25", so text that is
    // already escaped gets escaped once more.
    Case const cases[] = {
        {"v3:abc-DEF_123", "v3:abc-DEF_123"},
        {"../messages", "..%2Fmessages"},
        {"a/b?c", "a%2Fb%3Fc"},
        {"x#y z", "x%23y%20z"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"50%", "50%25"},
        {"ü", "%C3%BC"},
        {"", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(util::percent_encode_segment(c.text), c.segment) << c.text;
}

TEST(UtilText, DotSegmentsAreFoundPlainOrEscaped)
{
    struct Case {
        char const* path;
        bool dots;
    };
    // A segment counts when it is exactly one or two dots, each plain or written as %2e in either
    // case. Escapes are read once, so "%252e" stands for the text "%2e" and not for a dot, and
    // "%2f" does not split a segment. The search ends at the question mark: "/api/x/.?y=1" has a
    // dot segment before it, while dots in a query do not count.
    Case const cases[] = {
        {"/api/../mcp", true},
        {"/api/./node", true},
        {"/api/%2e%2e/mcp", true},
        {"/api/%2E/via/x/api/node", true},
        {"/api/.%2E/mcp", true},
        {"/api/x/..", true},
        {"/api/x/.?y=1", true},
        {"..", true},
        {"/api/.../x", false},
        {"/api/..x/.y/x.", false},
        {"/api/%2e%2e%2fmcp", false},
        {"/api/%252e%252e/mcp", false},
        {"/api/x?path=/../mcp", false},
        {"/api//x/", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(util::has_dot_segment(c.path), c.dots);
    }
}

} // namespace
} // namespace qlm
