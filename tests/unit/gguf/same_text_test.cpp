// same_text compares short texts a word at a time; it must say what comparing their bytes one by
// one says, at every length around its word sizes and with a difference at every place.
#include "core/gguf/template_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qlm::gguf::jinja::same_text;

TEST(TemplateText, SameTextIsByteEquality)
{
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        // Non-ASCII bytes and NUL among letters, so that no byte is special to the comparison.
        std::string base;
        for (std::size_t i = 0; i < n; ++i)
            base += "a\xc3\xa9\x00z\xff\x80"[i % 7];
        std::string const copy = base; // other bytes in memory, the same text
        EXPECT_TRUE(same_text(base, copy));
        for (std::size_t at = 0; at < n; ++at) {
            std::string other = base;
            other[at] = char(other[at] ^ 0x01);
            EXPECT_FALSE(same_text(base, other)) << "differs at " << at;
            EXPECT_FALSE(same_text(other, base)) << "differs at " << at;
        }
        EXPECT_FALSE(same_text(base, base + "a"));
        EXPECT_FALSE(same_text(base + "a", base));
        if (n > 0) {
            EXPECT_FALSE(same_text(base, std::string_view(base).substr(1)));
        }
    }
    EXPECT_TRUE(same_text("", ""));
    EXPECT_FALSE(same_text("", std::string_view("\0", 1)));
}

} // namespace
