/*
 * Exercises the UTF-8 text helpers: validation, repair, iteration, counting, cutting, case
 * mapping, character classes and trimming. Most tests walk a table of exact byte strings,
 * well-formed and ill-formed, and name the failing row through a trace. The lossy conversion is
 * the reference for much of the rest: validity, counting and iteration are compared with what it
 * returns, and the block-wise validator is held against it over thousands of generated sequences.
 * For ASCII and for control characters the reference is ICU itself, called directly.
 */
#include "core/base/text.hpp"

#include "core/base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <vector>

namespace qlm {
namespace {

// Copies the lazy iteration into a vector, so that two texts can be compared scalar by scalar and
// a failure prints both sequences.
std::vector<char32_t> scalars_of(std::string_view s)
{
    std::vector<char32_t> out;
    for (char32_t c : text::scalars(s))
        out.push_back(c);
    return out;
}

TEST(Text, Utf8ValidityAndLossyConversion)
{
    std::string const fffd = "\xef\xbf\xbd";
    // `lossy` does double duty: it is the expected repair, and its equality with `input` says
    // whether the input counts as valid.
    struct Case {
        char const* name;
        std::string input;
        std::string lossy;
    };
    Case const cases[] = {
        { "ascii", "plain", "plain" },
        { "two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" },
        { "highest scalar", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },
        { "lone continuation", "a\x80z", "a" + fffd + "z" },
        { "cut two-byte sequence at the end", "a\xc3", "a" + fffd },
        { "cut three-byte sequence is one replacement", "\xe2\x82z", fffd + "z" },
        { "cut four-byte sequence is one replacement", "\xf0\x9f\x98", fffd },
        { "overlong two-byte", "\xc0\xaf", fffd + fffd },
        { "overlong three-byte", "\xe0\x80\x80", fffd + fffd + fffd },
        { "surrogate", "\xed\xa0\x80", fffd + fffd + fffd },
        { "above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd },
        { "byte never used", "\xf5\xff", fffd + fffd },
        // The example of the Unicode standard for maximal subparts.
        { "mixed",
            "a\xf1\x80\x80\xe1\x80\xc2"
            "b\x80"
            "c\x80\xbf"
            "d",
            "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No separate flag is needed: "\xf4\x8f\xbf\xbf" comes back unchanged and must be valid,
        // while "\xc0\xaf" becomes two replacements and must not be.
        EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.lossy);
        std::string lossy = text::to_valid_utf8(c.input);
        EXPECT_EQ(lossy, c.lossy);
        // Repair has to end in valid text, or a caller could not pass its result on without
        // checking it again.
        EXPECT_TRUE(text::is_valid_utf8(lossy));
        // Counting and iterating see ill-formed bytes exactly as the lossy conversion does.
        EXPECT_EQ(text::char_count(c.input), text::char_count(lossy));
        EXPECT_EQ(scalars_of(c.input), scalars_of(lossy));
    }
}

// The whole-text check runs sixteen or thirty-two bytes a step and carries what a block leaves open
// into the next: each short sequence, valid or not, is tried at the places around the blocks' edges,
// after ASCII and after other sequences, against the decoder's verdict one sequence at a time.
TEST(Text, TheWholeTextCheckAgreesWithTheDecoderAtEveryBlockEdge)
{
    // Each half of a byte picks a row of the check's tables: bytes from every row.
    unsigned const seconds[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xAF, 0xB0, 0xBF, 0xC0, 0xFF};
    std::vector<std::string> sequences;
    // Gives 128 x 12 = 1536 pairs, then 1536 three-byte and 3072 four-byte sequences, 6144 in all.
    // The loop starts at 0x80 because a lower first byte is plain ASCII and opens no sequence.
    for (unsigned first = 0x80; first <= 0xFF; ++first)
        for (unsigned second : seconds) {
            // The braces build the string from a list of characters, so a second byte of 0x00 is
            // kept as data and does not end the text.
            sequences.push_back({static_cast<char>(first), static_cast<char>(second)});
            // Below 0xE0 no byte leads a sequence longer than two, so further bytes would only
            // repeat other cases.
            if (first < 0xE0)
                continue;
            for (unsigned third : {0x3F, 0x80, 0xBF, 0xC0}) {
                std::string s {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)};
                // The three-byte form is kept even when a fourth byte follows below: for first
                // bytes from 0xF0 it stands for a sequence cut short.
                sequences.push_back(s);
                if (first >= 0xF0)
                    for (unsigned fourth : {0x20, 0x80, 0xBF, 0xF0})
                        sequences.push_back(s + static_cast<char>(fourth));
            }
        }
    struct Filler {
        char const* name;
        std::string before;
        std::string after;
    };
    Filler const fillers[] = {
        {"ASCII", "", ""},
        {"after a four-byte sequence", "\xf0\x9f\x98\x80", "\xc3\xa9"},
    };
    // Clustered around the edges at 16, 32 and 64. At offset 15 a pair is split between bytes 15
    // and 16; at 13 only the last byte of a four-byte sequence crosses over; at 63 just the first
    // byte lies before the edge.
    std::size_t const offsets[] = {0, 1, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 63};
    std::size_t wrong = 0;
    for (auto const& filler : fillers) {
        for (std::size_t offset : offsets) {
            for (auto const& sequence : sequences) {
                std::string text(offset, 'a');
                // The filler overwrites the last 'a's instead of being inserted, so the sequence
                // still starts exactly at `offset`. At offset 14 this gives ten 'a's, the filler
                // in bytes 10 to 13, then the sequence. At offsets 0 and 1 the four-byte filler
                // has no room and the 'a's stay.
                if (offset >= filler.before.size())
                    text.replace(offset - filler.before.size(), filler.before.size(), filler.before);
                text += sequence;
                text += filler.after;
                // Ending there, and with ASCII after it filling the rest of the block.
                for (std::size_t tail : {std::size_t {0}, std::size_t {40}}) {
                    std::string const whole = text + std::string(tail, 'z');
                    // The expected answer comes from the conversion, not from the check under
                    // test: text that passes through unchanged is valid.
                    bool const expected = text::to_valid_utf8(whole) == whole;
                    if (text::is_valid_utf8(whole) != expected || !text::every_width_agrees(whole)) {
                        // All disagreements are counted but only the first five are described.
                        // With 6144 sequences in 52 settings each, one broken table row could
                        // otherwise print many thousands of messages.
                        if (++wrong <= 5)
                            ADD_FAILURE() << filler.name << ", offset " << offset << ", tail " << tail
                                          << ", sequence of " << sequence.size() << " bytes from "
                                          << static_cast<unsigned>(static_cast<unsigned char>(sequence[0])) << ": "
                                          << (expected ? "valid" : "invalid");
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(Text, ScalarsAndEncoding)
{
    EXPECT_EQ(
        scalars_of("a\xc3\xa9\xf0\x9f\x98\x80"), (std::vector<char32_t> { U'a', U'\u00e9', U'\U0001F600' }));
    EXPECT_TRUE(scalars_of("").empty());

    // One string receives all six characters, which also shows that each call appends and leaves
    // earlier output alone.
    std::string out;
    for (char32_t c :
        { U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t { 0xd800 }, char32_t { 0x110000 } })
        text::append_utf8(out, c);
    EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd")
        << "surrogates and values past U+10FFFF are written as U+FFFD";
}

TEST(Text, CountingAndCutting)
{
    // `first` and `last` are the expected results of asking for `n` characters from either end of
    // the same text.
    struct Case {
        char const* name;
        std::string_view text;
        std::size_t n;
        std::string_view first;
        std::string_view last;
    };
    // In the last row "\xe2\x82" is a cut sequence that counts as one character, so the text has
    // three: 'a', the pair, 'z'. Two from the front end after the pair and two from the back begin
    // before it. The bytes come back as they were, not as U+FFFD.
    Case const cases[] = {
        { "multi-byte counts as one", "h\xc3\xa9llo", 2, "h\xc3\xa9", "lo" },
        { "cut at a four-byte character", "\xf0\x9f\x98\x80x\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80",
            "\xf0\x9f\x98\x80" },
        { "exactly n", "abc", 3, "abc", "abc" },
        { "more than the text", "ab", 10, "ab", "ab" },
        { "zero", "abc", 0, "", "" },
        { "empty", "", 4, "", "" },
        { "ill-formed bytes stay whole", "a\xe2\x82z", 2, "a\xe2\x82", "\xe2\x82z" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::first_chars(c.text, c.n), c.first);
        EXPECT_EQ(text::last_chars(c.text, c.n), c.last);
    }
    // Thirteen bytes but eight characters: five in the first word, one space and two of three
    // bytes each.
    EXPECT_EQ(text::char_count("h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac"), 8u);
}

TEST(Text, CaseMappingIsFullAndLocaleIndependent)
{
    struct Case {
        char const* name;
        char const* input;
        char const* upper;
        char const* lower;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\x9f"
    // directly followed by 'e' would be read as one longer escape. The sigma row depends on
    // context: at the end of a word the capital lowers to the final form, "\xcf\x82".
    Case const cases[] = {
        { "sharp s grows",
            "stra\xc3\x9f"
            "e",
            "STRASSE",
            "stra\xc3\x9f"
            "e" },
        { "ligature", "\xef\xac\x81x", "FIX", "\xef\xac\x81x" },
        { "accents", "\xc3\xa0\xc3\x89", "\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9" },
        { "greek final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",
            "\xce\xbf\xce\xb4\xce\xbf\xcf\x82" },
        { "dotless i stays a root-locale i", "i", "I", "i" },
        { "dotted capital I lowers to i and a combining dot", "\xc4\xb0", "\xc4\xb0", "i\xcc\x87" },
        { "empty", "", "", "" },
        { "ill-formed bytes become U+FFFD", "a\xff", "A\xef\xbf\xbd", "a\xef\xbf\xbd" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::to_upper(c.input), c.upper);
        EXPECT_EQ(text::to_lower(c.input), c.lower);
    }
    // U+0390 upper-cases to three characters, three times its bytes: more than the first buffer holds.
    std::string grows;
    // 500 rounds turn 1000 bytes of input into 3000 bytes of expected output.
    std::string grown;
    for (int i = 0; i < 500; ++i) {
        grows += "\xce\x90";
        grown += "\xce\x99\xcc\x88\xcc\x81";
    }
    EXPECT_EQ(text::to_upper(grows), grown);
}

// ASCII is answered without ICU's tables; the answers are still ICU's own.
TEST(Text, AsciiIsClassedAndMappedAsIcuDoes)
{
    // Holds all 128 ASCII characters, the zero byte first, so the mappings must go by length and
    // not stop at a terminator.
    std::string all;
    std::string lower;
    std::string upper;
    for (char32_t c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(text::is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))));
        all += static_cast<char>(c);
        // The cast back to char loses nothing, since ICU's simple mappings of ASCII letters stay
        // within ASCII.
        lower += static_cast<char>(u_tolower(static_cast<UChar32>(c)));
        upper += static_cast<char>(u_toupper(static_cast<UChar32>(c)));
    }
    EXPECT_EQ(text::to_lower(all), lower);
    EXPECT_EQ(text::to_upper(all), upper);
    // One character beyond ASCII sends the whole text to ICU.
    EXPECT_EQ(text::to_lower(all + "\xc3\x89"), lower + "\xc3\xa9");
    // The sharp s grows to two letters, which only a full mapping gives; a mapping of one
    // character to one could not.
    EXPECT_EQ(text::to_upper(all + "\xc3\x9f"), upper + "SS");
}

TEST(Text, UpperFirst)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    // Only the first character is mapped and the rest is left alone: "already Big" keeps its
    // second capital. The mapping is to upper case, not title case, hence "SSar" and not "Ssar".
    Case const cases[] = {
        { "", "" },
        { "a", "A" },
        { "\xc3\x9f"
          "ar",
            "SSar" },
        { "\xc3\xa9lan vital", "\xc3\x89lan vital" },
        { "already Big", "Already Big" },
        { "1st", "1st" },
        { "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text::upper_first(c.input), c.expected);
    }
}

TEST(Text, CharacterClasses)
{
    for (char32_t c :
        { U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u2028', U'\u3000' }) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(text::is_white_space(c));
        EXPECT_FALSE(text::is_alphanumeric(c));
    }
    // The zero width space and the byte order mark look like blanks by name or effect but do not
    // have the White_Space property.
    for (char32_t c : { U'a', U'\u200b', U'\ufeff', U'\u0000', U'_' })
        EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);

    for (char32_t c : { U'a', U'Z', U'\u00c4', U'\u0436', U'\u4e2d' }) {
        EXPECT_TRUE(text::is_alphabetic(c)) << static_cast<unsigned>(c);
        EXPECT_FALSE(text::is_numeric(c)) << static_cast<unsigned>(c);
    }
    // Decimal digits of other scripts, Roman numerals and fractions are numeric too.
    for (char32_t c : { U'0', U'7', U'\u0663', U'\u216b', U'\u00bd' }) {
        EXPECT_TRUE(text::is_numeric(c)) << static_cast<unsigned>(c);
        EXPECT_TRUE(text::is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : { U'-', U'.', U'_', U'\U0001F600', U'\ufffd' })
        EXPECT_FALSE(text::is_alphanumeric(c)) << static_cast<unsigned>(c);
}

TEST(Text, ControlCharactersAreCategoryCc)
{
    for (char32_t c = 0; c < 0x110000; ++c) {
        // Surrogates are not scalar values, so decoded text cannot yield them and the two answers
        // are not compared there.
        if (c >= 0xd800 && c < 0xe000)
            continue;
        // An assertion stops at the first mismatch; an expectation could report over a million of
        // them.
        ASSERT_EQ(text::is_control(c), u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR)
            << static_cast<unsigned>(c);
    }
    // The text is a std::string, not a char pointer, so that the row with a zero byte keeps all
    // three of its bytes.
    struct Case {
        std::string text;
        bool control;
    } const cases[] = {
        { "plain name.gguf", false },
        { "", false },
        { std::string("a\0b", 3), true },
        { "a\nb", true },
        { "a\rb", true },
        { "a\tb", true },
        { "a\x1f", true },
        { "a\x7f" "b", true },
        { "a\xc2\x80" "b", true }, // U+0080
        { "a\xc2\x85" "b", true }, // U+0085, the next line
        { "a\xc2\x9f" "b", true }, // U+009F
        { "a\xc2\xa0" "b", false }, // U+00A0, a blank but no control
        { "caf\xc3\xa9 \xe2\x80\xa8", false }, // U+2028 separates lines, yet is no Cc
        { "a\x85" "b", false }, // a stray byte, not the character U+0085
        { "~!@#$%^&*()[]{}|\\/:;\"'<>,.?`", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::has_control_character(c.text), c.control);
    }
}

TEST(Text, TrimByWhiteSpace)
{
    struct Case {
        char const* name;
        std::string_view input;
        std::string_view expected;
    };
    // Trimming works on whole characters: "\xc2\x85" goes as U+0085, while the cut sequence
    // "\xe2\x82" stops the trimming from both sides and is returned unrepaired. Blanks inside the
    // text stay, as in "hi there".
    Case const cases[] = {
        { "ascii", "  hi there \t\n", "hi there" },
        { "unicode spaces", "\xc2\xa0\xe3\x80\x80hi\xe2\x80\x83", "hi" },
        { "only spaces", " \r\n\xc2\x85 ", "" },
        { "empty", "", "" },
        { "zero width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx" },
        { "ill-formed bytes are kept", " \xe2\x82 ", "\xe2\x82" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::trim(c.input), c.expected);
    }
}

} // namespace
} // namespace qlm
