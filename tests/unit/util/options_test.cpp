/*
 * Checks helpers on optional texts, where the main question is whether an empty text counts as
 * present. The answer differs by function: non_empty and text_if_different treat it as absent,
 * while text_or_copy, header_text and after_last_slash keep it.
 */
#include "core/util/options.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilOptions, NonEmpty)
{
    EXPECT_EQ(util::non_empty(std::nullopt), std::nullopt);
    EXPECT_EQ(util::non_empty(std::string()), std::nullopt);
    // Only a length of zero counts as empty; a blank is not trimmed away.
    EXPECT_EQ(util::non_empty(" "), " ");
    EXPECT_EQ(util::non_empty("relay"), "relay");
}

TEST(UtilOptions, TextIfDifferent)
{
    struct Case {
        char const* name;
        std::optional<std::string_view> text;
        std::string_view other;
        std::optional<std::string_view> expected;
    };
    // Emptiness is tested apart from equality: "" against "x" differs, yet gives nothing. The
    // comparison is exact, so a difference in case is enough to keep the text.
    Case const cases[] = {
        { "different", "gpt-4o", "llama3", "gpt-4o" },
        { "same", "llama3", "llama3", std::nullopt },
        { "empty although the other is empty too", "", "", std::nullopt },
        { "empty", "", "x", std::nullopt },
        { "absent", std::nullopt, "x", std::nullopt },
        { "case differs", "Llama3", "llama3", "Llama3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::text_if_different(c.text, c.other), c.expected);
    }
}

TEST(UtilOptions, TextOrCopy)
{
    EXPECT_EQ(util::text_or_copy("given", "fallback"), "given");
    // An empty text that was given must not be replaced by the fallback.
    EXPECT_EQ(util::text_or_copy(std::string(), "fallback"), "") << "present though empty";
    EXPECT_EQ(util::text_or_copy(std::nullopt, "fallback"), "fallback");
}

TEST(UtilOptions, HeaderText)
{
    struct Case {
        char const* name;
        std::optional<std::string_view> value;
        bool kept;
    };
    // Tab and printable ASCII, from space to tilde, are allowed. One other byte rejects the whole
    // value; nothing is stripped or replaced. The nul case passes its length of 3, since a view
    // made from the bare literal would end before the nul.
    Case const cases[] = {
        { "printable", "bytes 0-99/1234", true },
        { "tab", "a\tb", true },
        { "tilde and space", " ~ ", true },
        { "empty", "", true },
        { "byte 0x80", "caf\x80", false },
        { "utf-8", "caf\xc3\xa9", false },
        { "delete", "a\x7f", false },
        { "line feed", "a\nb", false },
        { "nul", std::string_view("a\0b", 3), false },
        { "absent", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = util::header_text(c.value);
        EXPECT_EQ(text.has_value(), c.kept);
        if (text) {
            EXPECT_EQ(*text, *c.value);
        }
    }
}

TEST(UtilOptions, AfterLastSlash)
{
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::string_view> expected;
    };
    // Without a slash the whole text comes back, so a result does not prove that there was one. A
    // slash at the end gives an empty text, not an absent one.
    Case const cases[] = {
        { "bytes 0-1023/4096", "4096" },
        { "bytes 0-1023/*", "*" },
        { "no slash", "no slash" },
        { "ends/", "" },
        { "a/b/c", "c" },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(util::after_last_slash(c.text), c.expected);
    }
}

} // namespace
} // namespace qlm
