/*
 * Reads small JSON documents and checks the exact outcome: the value written back as compact text,
 * or the error's text with its line and column. Tables of cases go through outcome(), which turns
 * either result into one string. Other tests move a byte sequence, an escape or a digit around the
 * lengths at which the reader changes its way of working, and compare UTF-8 handling with a plain
 * checker written here. Some drive a Reader by hand, to look at its error object, to interleave
 * two readers or to skip a value without building it.
 */
#include "core/base/text.hpp"
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlm::json {
namespace {

// Shared by several tables. SkipCases uses expected differently: the bare error text without the
// prefix, and an empty string for success.
struct Case {
    char const* name;
    // A view built from a literal ends at the first NUL, so an input that holds one must be given
    // with its length.
    std::string_view input;
    // The compact text of the value read, or "error: " and the error's text.
    char const* expected;
};

// Value text and error text can share one string without being confused, since no JSON text begins
// with the letter e.
std::string outcome(Result<Value> const& result)
{
    if (!result)
        return "error: " + result.error().message();
    return to_string(*result);
}

// Documents read as text: each error text of the reader with its line and column.
TEST(JsonRead, TextCases)
{
    Case const cases[] = {
        {"empty document", "", "error: EOF while parsing a value at line 1 column 0"},
        {"whitespace only", " \n\t\r ", "error: EOF while parsing a value at line 2 column 3"},
        {"trailing characters", "[1] x", "error: trailing characters at line 1 column 5"},
        {"trailing whitespace is fine", "[1] \n", "[1]"},
        {"byte order mark",
            "\xef"
            "\xbb"
            "\xbf"
            "[]",
            "error: expected value at line 1 column 1"},
        {"comment", "// x\n1", "error: expected value at line 1 column 1"},
        {"misspelt null", "nul", "error: EOF while parsing a value at line 1 column 3"},
        {"misspelt true", "trux", "error: expected ident at line 1 column 4"},
        {"misspelt false", "fals", "error: EOF while parsing a value at line 1 column 4"},
        {"eof in list", "[1", "error: EOF while parsing a list at line 1 column 2"},
        {"eof after comma in list", "[1,", "error: EOF while parsing a value at line 1 column 3"},
        {"list trailing comma", "[1,]", "error: trailing comma at line 1 column 4"},
        {"list missing comma", "[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"list leading comma", "[,1]", "error: expected value at line 1 column 2"},
        {"eof in object", "{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
        {"eof after key", "{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
        {"eof after colon", "{\"a\":", "error: EOF while parsing a value at line 1 column 5"},
        {"object trailing comma", "{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        {"object missing comma", "{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        {"missing colon", "{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"key not a string", "{1:2}", "error: key must be a string at line 1 column 2"},
        {"object leading comma", "{,}", "error: key must be a string at line 1 column 2"},
        {"eof in string", "\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"invalid escape", "\"a\\x\"", "error: invalid escape at line 1 column 4"},
        {"bad hex digit", "\"\\u12G4\"", "error: invalid escape at line 1 column 6"},
        {"short hex escape", "\"\\u12", "error: EOF while parsing a string at line 1 column 5"},
        {"high surrogate then quote", "\"\\ud800\"",
            "error: unexpected end of hex escape at line 1 column 8"},
        {"high surrogate then other escape", "\"\\ud800\\n\"",
            "error: unexpected end of hex escape at line 1 column 9"},
        {"high surrogate then plain u escape", "\"\\ud800\\u0041\"",
            "error: lone leading surrogate in hex escape at line 1 column 13"},
        {"lone low surrogate", "\"\\udc00\"",
            "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"surrogate pair", "\"\\ud83d\\ude00\"",
            "\"\xf0"
            "\x9f"
            "\x98"
            "\x80"
            "\""},
        {"escapes decoded", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"",
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3"
            "\xa9"
            "\""},
        {"control byte in string",
            "\"a\x01"
            "b\"",
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"line feed in string", "\"a\nb\"",
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"leading zero", "01", "error: invalid number at line 1 column 2"},
        {"minus alone", "-", "error: EOF while parsing a value at line 1 column 1"},
        {"minus then letter", "-a", "error: invalid number at line 1 column 2"},
        {"point without digits", "1.x", "error: invalid number at line 1 column 3"},
        {"point at end", "1.", "error: EOF while parsing a value at line 1 column 2"},
        {"exponent without digits", "1ex", "error: invalid number at line 1 column 3"},
        {"exponent at end", "1e", "error: EOF while parsing a value at line 1 column 2"},
        {"exponent sign at end", "1e+", "error: EOF while parsing a value at line 1 column 3"},
        {"minus zero is a float", "-0", "-0.0"},
        {"number too large", "1e309", "error: number out of range at line 1 column 5"},
        {"negative too large", "-1e309", "error: number out of range at line 1 column 6"},
        {"tiny number is zero", "1e-400", "0.0"},
        {"largest u64", "18446744073709551615", "18446744073709551615"},
        {"past u64 is a float", "18446744073709551616", "1.8446744073709552e+19"},
        {"smallest i64", "-9223372036854775808", "-9223372036854775808"},
        {"below i64 is a float", "-9223372036854775809", "-9.223372036854776e+18"},
        {"huge exponent", "1e99999999999", "error: number out of range at line 1 column 12"},
        {"zero with huge exponent", "0e99999999999", "0.0"},
        {"plus sign", "+1", "error: expected value at line 1 column 1"},
        {"bare point", ".5", "error: expected value at line 1 column 1"},
        {"unknown byte", "x", "error: expected value at line 1 column 1"},
        {"keys sorted, last duplicate wins", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"error on line three", "[1,\n  2,\n x]", "error: expected value at line 3 column 2"},
        {"error after carriage return", "[1,\r\n x]", "error: expected value at line 2 column 2"},
        {"error deep inside", "{\"a\":{\"b\":[1,{\"c\":tru}]}}", "error: expected ident at line 1 column 22"},
        {"twelfth byte", "[1,2,3,4,5,x]", "error: expected value at line 1 column 12"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(parse(c.input)), c.expected);
    }
}

// Documents read as bytes: strings must be valid UTF-8, checked once the closing quote is read.
TEST(JsonRead, ByteCases)
{
    Case const cases[] = {
        {"invalid byte", "\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
        {"cut sequence", "\"a\xc3\"", "error: invalid unicode code point at line 1 column 4"},
        {"encoded surrogate", "\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 5"},
        {"overlong form", "\"\xc0\xaf\"", "error: invalid unicode code point at line 1 column 4"},
        {"invalid key", "{\"\xff\":1}", "error: invalid unicode code point at line 1 column 4"},
        {"cut before an escape", "\"\xc3\\u0041\"", "error: invalid unicode code point at line 1 column 9"},
        {"on line two", "[\n\"ab\xfe\"]", "error: invalid unicode code point at line 2 column 5"},
        {"refused, then a broken escape", "\"\xff\\x\"", "error: invalid escape at line 1 column 4"},
        {"cut at the end of the input", "[\"ab\xe2\x82",
            "error: EOF while parsing a string at line 1 column 6"},
        {"lead before a control byte", "\"\xc3\x01\"",
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"never a lead, before NUL", std::string_view("\"\xc0\x00\"", 4),
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"four bytes cut by a control byte", "\"\xf4\x8f\xbf\x01\"",
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"valid accent", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
        {"long valid text",
            "\"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
            "\"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(parse_bytes(c.input)), c.expected);
    }
}

// UTF-8 by its definition, one character at a time: the oracle of the reader's faster check.
bool plainly_valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[at]);
        // The high bits of the lead give the length. 0 marks a byte that cannot lead: a
        // continuation byte such as 0x80, or 0xF8 and above.
        std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6         ? 2
            : (lead >> 4) == 0xE         ? 3
            : (lead >> 3) == 0x1E        ? 4
                                         : 0;
        // Tested before the loop below reads further, so bytes[at + i] stays inside the text; a
        // sequence cut off by the end is refused here.
        if (length == 0 || at + length > bytes.size())
            return false;
        // The mask keeps the payload bits of the lead: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
        // For c3 a9 the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            auto const next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by length, so that overlong forms are
        // refused: c0 af decodes to 0x2F, below 0x80. The entry at 0 just fills the place.
        std::uint32_t const least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The other two tests refuse f4 90 80 80, which decodes to 0x110000, and ed a0 80, which
        // decodes to the surrogate 0xD800.
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

// Every sequence at every place around the eight-, sixteen- and sixty-four-byte steps of the
// checks, inside a string and inside a key: accepted exactly when it is UTF-8.
TEST(JsonRead, Utf8AroundTheAsciiSteps)
{
    // Several stand on the two sides of a limit: ed 9f bf (0xD7FF) is valid and ed a0 80 (0xD800)
    // is not. A sequence added here must hold no quote, backslash or control byte, or the quoted
    // forms below would fail for reasons other than UTF-8.
    std::string_view const sequences[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
        "\xff", "\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf",
        "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf0\x8f\xbf\xbf",
        "\xc3\x28", "\xee\x80\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xf0\x90\x80\x80", "\xc3\xa9\xa9",
        "\xc3\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xf0\x9f\x98\xc3\xa9", "\xbf\xe2\x82\xac"};
    int accepted = 0;
    int refused = 0;
    for (auto const sequence : sequences) {
        // Going from 0 to 80 puts the sequence at every offset within a step, across its edges and
        // past the first sixty-four bytes. With after at 0 the closing quote, or the end of the
        // bare text, follows it directly.
        for (std::size_t before = 0; before <= 80; ++before) {
            for (std::size_t after : {0U, 1U, 7U, 8U, 15U, 16U, 17U, 63U, 64U, 65U}) {
                auto const text = std::string(before, 'a') + std::string(sequence) + std::string(after, 'z');
                bool const valid = plainly_valid_utf8(text);
                SCOPED_TRACE(testing::Message()
                    << "sequence " << testing::PrintToString(std::string(sequence)) << " after " << before
                    << " bytes, " << after << " after it");
                EXPECT_EQ(parse_bytes("\"" + text + "\"").has_value(), valid);
                EXPECT_EQ(parse_bytes("{\"" + text + "\":1}").has_value(), valid);
                EXPECT_EQ(parse_bytes("[\"\\n" + text + "\"]").has_value(), valid) << "after an escape";
                EXPECT_EQ(text::is_valid_utf8(text), valid) << "the bare bytes";
                ++(valid ? accepted : refused);
            }
        }
    }
    // Both outcomes were tried.
    EXPECT_GT(accepted, 0);
    // If the reader and plainly_valid_utf8() both gave one constant answer, the comparisons above
    // would still agree; these counts would not.
    EXPECT_GT(refused, 0);
}

TEST(JsonRead, ErrorKinds)
{
    // A document cut short, a syntax fault and a number out of range share one ErrorKind; the
    // finer category is looked at on the Reader's own error below.
    EXPECT_TRUE(parse("[1,").error().is(ErrorKind::Parse));
    EXPECT_TRUE(parse("[1,]").error().is(ErrorKind::Parse));
    EXPECT_TRUE(parse("1e999").error().is(ErrorKind::Parse));

    Reader reader("[1,");
    Value value;
    ASSERT_FALSE(reader.parse_value(value));
    auto error = reader.take_error();
    EXPECT_EQ(error.category, ErrorCategory::Eof);
    EXPECT_EQ(error.line, 1u);
    EXPECT_EQ(error.column, 3u);
    EXPECT_EQ(error.text(), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonRead, NumbersKeepTheirKind)
{
    auto value = parse(R"([0, 7, -7, 7.0, -0, 1e2, 18446744073709551615, -9223372036854775808])");
    ASSERT_TRUE(value) << value.error().message();
    auto const& array = value->array();
    ASSERT_EQ(array.size(), 8u);
    // A non-negative integer is U64 and a negative one I64, while a point or an exponent makes a
    // number F64 even when it is whole, as 7.0 and 1e2 are. -0 is F64 too, as an integer could not
    // hold its sign.
    EXPECT_EQ(array[0].kind(), Kind::U64);
    EXPECT_EQ(array[1].u64(), 7u);
    EXPECT_EQ(array[2].kind(), Kind::I64);
    EXPECT_EQ(array[2].i64(), -7);
    EXPECT_EQ(array[3].kind(), Kind::F64);
    EXPECT_EQ(array[4].kind(), Kind::F64);
    // -0.0 == 0.0 holds, so an equality check would miss a lost sign.
    EXPECT_TRUE(std::signbit(array[4].f64()));
    EXPECT_EQ(array[5].f64(), 100.0);
    EXPECT_EQ(array[6].u64(), 18446744073709551615u);
    EXPECT_EQ(array[7].i64(), INT64_MIN);
}

TEST(JsonRead, FloatsAreCorrectlyRounded)
{
    // value is the same number as a C++ literal, so the reader must round as the compiler does, to
    // the last bit; a tolerance would hide the very errors looked for. The rows take in the ends
    // of the double range and a number with more digits than a 64-bit integer holds.
    struct FloatCase {
        char const* text;
        double value;
    } const cases[] = {
        {"0.1", 0.1},
        {"6e78", 6e78},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"0.000000000000000000000000000000000000000000001", 1e-45},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = parse(c.text);
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(value->f64(), c.value);
    }
}

TEST(JsonRead, NestingLimit)
{
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    // The limit is met at the opening bracket that would be level 128, so the column equals the
    // level. The unclosed run below stops at the same bracket rather than at the end of the input.
    EXPECT_EQ(parse(nested(128)).error().message(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(
        parse(std::string(200, '[')).error().message(), "recursion limit exceeded at line 1 column 128");

    // A body of two mebibytes of brackets is refused at the limit, not read to its end.
    auto brackets = std::string(2 * 1024 * 1024, '[');
    EXPECT_EQ(parse_bytes(brackets).error().message(), "recursion limit exceeded at line 1 column 128");
}

// Readers on one thread share their working stacks: one read inside another's, a read after a
// failed one and a read after a large one each get the whole right value.
TEST(JsonRead, ReadsOnOneThreadDoNotDisturbEachOther)
{
    // outer is made before inner but reads after it and while it still exists, so anything inner
    // left behind in shared state would show in first.
    Reader outer(R"({"a":[1,2,{"b":"x"}],"c":true})");
    Value first;
    {
        Reader inner(R"([3,{"d":4}])");
        Value value;
        ASSERT_TRUE(inner.parse_value(value));
        EXPECT_EQ(to_string(value), R"([3,{"d":4}])");
        ASSERT_TRUE(outer.parse_value(first));
    }
    EXPECT_EQ(to_string(first), R"({"a":[1,2,{"b":"x"}],"c":true})");

    // Fails with an object, an array and another object still open. What had been gathered for
    // them must not turn up in the reads below.
    EXPECT_FALSE(parse(R"({"a":[1,2,{"b":)"));
    std::string large = "[";
    for (int i = 0; i < 100'000; ++i)
        large += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + "}";
    large += "]";
    auto big = parse(large);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->array().size(), 100'000u);
    EXPECT_EQ(outcome(parse(R"({"z":[{"y":[]}],"x":1})")), R"({"x":1,"z":[{"y":[]}]})");
}

// Strings taken at once when they end within sixteen plain bytes, and scanned otherwise: a quote,
// an escape, a control byte or a high byte at each place around that step, with the document
// ending right after the string or going on.
TEST(JsonRead, StringsAroundTheSixteenByteStep)
{
    struct Piece {
        std::string_view written;
        std::string_view read; // empty for a piece that is refused
        // Empty for a piece that is accepted. The checks below go by this and not by read, which
        // is empty for the first piece too, although that one is accepted.
        std::string_view error;
    } const pieces[] = {
        {"", "", ""},
        {"\\n", "\n", ""},
        {"\\\"", "\"", ""},
        {"\\u00e9", "\xc3\xa9", ""},
        {"\xc3\xa9", "\xc3\xa9", ""},
        {"\xff", "", "invalid unicode code point"},
        {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (auto const& piece : pieces) {
        for (std::size_t before = 0; before <= 80; ++before) {
            for (std::size_t after : {0U, 1U, 14U, 15U, 16U, 17U}) {
                // With no tail little more than the closing bracket follows the string, so near
                // its end there are not sixteen bytes left to look at; the spaces provide them.
                for (std::string_view tail : {"", "                "}) {
                    std::string plain_before(before, 'a');
                    std::string plain_after(after, 'z');
                    std::string text = plain_before + std::string(piece.written) + plain_after;
                    SCOPED_TRACE(testing::Message()
                        << testing::PrintToString(text) << " then " << tail.size() << " spaces");
                    auto value = parse_bytes("[\"" + text + "\"]" + std::string(tail));
                    // The same text as a key. The two bytes before it match the two of the array
                    // form, so a fault falls at the same column in both documents and the two
                    // messages can be compared whole.
                    auto member = parse_bytes("{\"" + text + "\":0}" + std::string(tail));
                    if (piece.error.empty()) {
                        std::string read = plain_before + std::string(piece.read) + plain_after;
                        ASSERT_TRUE(value) << value.error().message();
                        EXPECT_EQ(value->array()[0].string(), read);
                        ASSERT_TRUE(member) << member.error().message();
                        EXPECT_EQ(member->object().begin()->key.view(), read);
                    } else {
                        ASSERT_FALSE(value);
                        // The column moves with before, so the check covers just the start of the
                        // message.
                        EXPECT_TRUE(value.error().message().starts_with(piece.error))
                            << value.error().message();
                        ASSERT_FALSE(member);
                        EXPECT_EQ(member.error().message(), value.error().message());
                    }
                }
            }
        }
    }
    // A string cut short at each length, ending the document.
    for (std::size_t size = 0; size <= 34; ++size) {
        SCOPED_TRACE(size);
        // The opening quote counts as well: size 0 fails at column 1 and size 16 at column 17.
        EXPECT_EQ(outcome(parse("\"" + std::string(size, 'a'))),
            "error: EOF while parsing a string at line 1 column " + std::to_string(size + 1));
    }
}

// Integers of up to 19 digits are read without an overflow check; longer ones with it.
TEST(JsonRead, IntegersAroundTheQuickDigits)
{
    // Nineteen nines are below the u64 maximum of 18446744073709551615, so no integer of 19 digits
    // can overflow; one of twenty may fit or not, as the rows on either side of that maximum show.
    // Negative numbers must also stay within i64: -9999999999999999999 has 19 digits and is still
    // a float.
    struct IntegerCase {
        char const* text;
        Kind kind;
        char const* written;
    } const cases[] = {
        {"999999999999999999", Kind::U64, "999999999999999999"},
        {"1000000000000000000", Kind::U64, "1000000000000000000"},
        {"9999999999999999999", Kind::U64, "9999999999999999999"},
        {"10000000000000000000", Kind::U64, "10000000000000000000"},
        {"18446744073709551615", Kind::U64, "18446744073709551615"},
        {"18446744073709551616", Kind::F64, "1.8446744073709552e+19"},
        {"99999999999999999999", Kind::F64, "1e+20"},
        {"-9223372036854775807", Kind::I64, "-9223372036854775807"},
        {"-9223372036854775808", Kind::I64, "-9223372036854775808"},
        {"-9223372036854775809", Kind::F64, "-9.223372036854776e+18"},
        {"-9999999999999999999", Kind::F64, "-1e+19"},
        {"1234567890123456789.5", Kind::F64, "1.2345678901234568e+18"},
        {"1234567890123456789e1", Kind::F64, "1.2345678901234567e+19"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Alone, the number is ended by the end of the input; in brackets, by the byte after it.
        for (std::string const& document : {std::string(c.text), "[" + std::string(c.text) + "]"}) {
            auto value = parse(document);
            ASSERT_TRUE(value) << value.error().message();
            Value const& number = value->is_array() ? value->array()[0] : *value;
            EXPECT_EQ(number.kind(), c.kind);
            EXPECT_EQ(to_string(number), c.written);
        }
    }
    EXPECT_EQ(outcome(parse("12345678901234567890x")), "error: trailing characters at line 1 column 21");
    EXPECT_EQ(outcome(parse("[1234567890123456789")), "error: EOF while parsing a list at line 1 column 20");
}

// Skipping checks well-formedness without the nesting limit and without recursion.
TEST(JsonRead, SkipHasNoDepthLimit)
{
    // A call for each level would exhaust an ordinary stack at this depth.
    std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    Reader reader(deep);
    EXPECT_TRUE(reader.skip_value());
    EXPECT_TRUE(reader.end_document());

    std::string cut = std::string(1'000'000, '[');
    Reader cut_reader(cut);
    EXPECT_FALSE(cut_reader.skip_value());
    // At the end of the input the skipper still knows that the innermost open container is a list.
    EXPECT_EQ(cut_reader.take_error().text(), "EOF while parsing a list at line 1 column 1000000");
}

// The skipper has texts of its own for a few faults, as the reader of values has.
TEST(JsonRead, SkipCases)
{
    // Set against TextCases: for [1,] the value reader says trailing comma where the skipper says
    // expected value, and for 1. it reports the end of the input where the skipper reports an
    // invalid number. A control byte is placed one column earlier, 2 against 3. 1e999 and a lone
    // low surrogate, both errors for the value reader, are accepted here.
    Case const cases[] = {
        {"comma before bracket", "[1,]", "expected value at line 1 column 4"},
        {"comma before brace", "{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"control byte", "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"lone surrogate is not checked", "\"\\udc00\"", ""},
        {"point at end", "1.", "invalid number at line 1 column 2"},
        {"minus at end", "-", "invalid number at line 1 column 1"},
        {"huge number is fine", "1e999", ""},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"eof in object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader(c.input);
        // take_error() is called just after a failure; success becomes the empty string. Bytes
        // after the value are not looked at, as end_document() is not called.
        std::string got = reader.skip_value() ? "" : reader.take_error().text();
        EXPECT_EQ(got, c.expected);
    }
}

} // namespace
} // namespace qlm::json
