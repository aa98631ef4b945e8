// Stripping works on the bytes at the ends of a text; its result must be the bytes that decoding
// the whole text to characters, stripping those and encoding them again gives, on any input,
// ill-formed UTF-8 included (an ill-formed part becomes U+FFFD either way).
#include "core/base/text.hpp"
#include "core/gguf/gguf.hpp"
#include "core/gguf/template_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace qlm;

std::string by_characters(std::string_view s, std::optional<std::string> const& chars, bool left, bool right)
{
    std::vector<char32_t> cs, set;
    for (char32_t c : text::scalars(s))
        cs.push_back(c);
    if (chars)
        for (char32_t c : text::scalars(*chars))
            set.push_back(c);
    auto strips = [&](char32_t c) {
        return chars ? std::find(set.begin(), set.end(), c) != set.end() : gguf::jinja::py_space(c);
    };
    std::size_t from = 0, to = cs.size();
    while (left && from < to && strips(cs[from]))
        ++from;
    while (right && to > from && strips(cs[to - 1]))
        --to;
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        text::append_utf8(out, cs[i]);
    return out;
}

// Texts made of the pieces that matter at a boundary: ASCII and wider white space, letters of
// every width, lone lead and continuation bytes, overlong and surrogate forms.
std::string random_text(std::mt19937& random)
{
    static char const* const PIECES[] = {" ", "\t", "\n", "\x0b", "\x1c", "a", "x", "\xc2\x85", "\xc2\xa0",
        "\xe1\x9a\x80", "\xe2\x80\x83", "\xe2\x80\xa8", "\xe2\x80\xaf", "\xe3\x80\x80", "\xc3\xa9",
        "\xe2\x82\xac", "\xf0\x9f\x99\x82", "\xc2", "\xe2\x80", "\x80", "\xa0", "\x85", "\xe3", "\xf0\x9f",
        "\xc0\xa0", "\xed\xa0\x80", "\xff"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1), length(0, 8);
    std::string out;
    for (std::size_t n = length(random); n > 0; --n)
        out += PIECES[piece(random)];
    return out;
}

TEST(TemplateStrip, GivesTheBytesThatStrippingTheCharactersGives)
{
    std::optional<std::string> const sets[] = {
        std::nullopt, std::string(" x"), std::string(""), std::string("\xc3\xa9 "), std::string("\xe2\x80")};
    std::mt19937 random(51);
    for (int i = 0; i < 4000; ++i) {
        auto s = random_text(random);
        for (auto const& chars : sets)
            for (auto [left, right] : {std::pair {true, true}, {true, false}, {false, true}}) {
                auto expected = by_characters(s, chars, left, right);
                auto got = gguf::jinja::py_strip(s, chars, left, right);
                ASSERT_EQ(got, expected) << "text of " << s.size() << " bytes, set "
                                         << (chars ? *chars : "(white space)") << ", " << left << right;
                if (auto span = gguf::jinja::py_strip_span(s, chars, left, right)) {
                    ASSERT_EQ(s.substr(span->first, span->second - span->first), expected)
                        << "text of " << s.size() << " bytes, set " << (chars ? *chars : "(white space)");
                }
            }
    }
}

// A piece cut anywhere from a text, well-formed or not, strips as its own bytes do, whatever was
// found about the text it was cut from.
TEST(TemplateStrip, APieceStripsAsItsOwnBytesDo)
{
    std::mt19937 random(52);
    for (int i = 0; i < 4000; ++i) {
        gguf::jinja::TextBytes whole(random_text(random) + random_text(random));
        std::uniform_int_distribution<std::size_t> at(0, whole.bytes.size());
        auto a = at(random), b = at(random);
        if (a > b)
            std::swap(a, b);
        std::string_view piece = std::string_view(whole.bytes).substr(a, b - a);
        auto expected = by_characters(piece, std::nullopt, true, true);
        for (int twice = 0; twice < 2; ++twice)
            if (auto span = gguf::jinja::py_strip_span(piece, std::nullopt, true, true, &whole)) {
                ASSERT_EQ(piece.substr(span->first, span->second - span->first), expected)
                    << "piece " << a << ".." << b << " of " << whole.bytes.size() << " bytes";
            }
    }
}

// The trim filter gives the bytes that stripping the characters gives, on texts and on pieces cut
// from them, whatever their ends hold: white space of any width, lone or overlong bytes.
TEST(TemplateStrip, TrimFilterGivesTheBytesThatStrippingTheCharactersGives)
{
    using gguf::jinja::Value;
    auto env = gguf::env();
    gguf::jinja::Renderer renderer(env, gguf::jinja::make_scope(nullptr));
    auto const& trim = *env.filter("trim");
    std::mt19937 random(53);
    for (int i = 0; i < 4000; ++i) {
        Value whole(random_text(random) + random_text(random));
        std::uniform_int_distribution<std::size_t> at(0, whole.str().size());
        auto a = at(random), b = at(random);
        if (a > b)
            std::swap(a, b);
        for (Value const& v : {whole, whole.piece(whole.str().substr(a, b - a))}) {
            gguf::jinja::Arguments none;
            auto trimmed = trim(renderer, v, none);
            ASSERT_TRUE(trimmed.has_value());
            ASSERT_EQ(trimmed->str(), by_characters(v.str(), std::nullopt, true, true))
                << "text of " << v.str().size() << " bytes, cut at " << a << ".." << b;
        }
    }
}

// Trimming or splitting a long message is work at its ends and separators: the results are pieces
// of the message's own bytes, not copies of them.
TEST(TemplateStrip, TrimAndSplitGivePiecesOfTheTextItself)
{
    using gguf::jinja::Value;
    std::string body(64 * 1024, 'x');
    body.replace(1000, 3, "\xc3\xa9.");
    Value message(" \n" + body + "\t\n ");
    std::string_view whole = message.str();
    auto inside = [&](Value const& v) {
        return v.is_string() && v.str().data() >= whole.data()
            && v.str().data() + v.str().size() <= whole.data() + whole.size();
    };
    auto env = gguf::env();
    gguf::jinja::Renderer renderer(env, gguf::jinja::make_scope(nullptr));
    gguf::jinja::Arguments none;
    auto trimmed = (*env.filter("trim"))(renderer, message, none);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->str(), body);
    EXPECT_TRUE(inside(*trimmed)) << "trim copied the text";

    auto split = gguf::jinja::method_of(message, "split");
    ASSERT_NE(split, nullptr);
    gguf::jinja::Arguments at_dot {{Value(".")}, {}};
    auto parts = split(renderer, "split", message, at_dot);
    ASSERT_TRUE(parts.has_value() && parts->is_list());
    ASSERT_EQ(parts->list().items.size(), 2u);
    for (auto const& part : parts->list().items)
        EXPECT_TRUE(inside(part)) << "split copied the text";

    auto strip = gguf::jinja::method_of(message, "rstrip");
    gguf::jinja::Arguments no_chars;
    auto stripped = strip(renderer, "rstrip", message, no_chars);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(stripped->str(), " \n" + body);
    EXPECT_TRUE(inside(*stripped)) << "rstrip copied the text";
}

} // namespace
