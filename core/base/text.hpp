#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 texts. A character is one Unicode scalar value; counting and cutting never split one.
// Ill-formed input is read the way a lossy conversion reads it: each maximal ill-formed subpart
// (the longest start of a valid sequence, or else one byte) counts as one U+FFFD.
namespace qlm::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

struct Decoded {
    char32_t scalar; // U+FFFD when the bytes are ill-formed
    std::size_t length; // bytes consumed, at least 1
    bool valid;
};

// Decodes the character that starts at `offset` (which must be below text.size()).
Decoded decode_at(std::string_view text, std::size_t offset);

// Whether the bytes are well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);

// The characters of a text, in order: `for (char32_t c : text::scalars(s))`.
class Scalars {
public:
    class Iterator {
    public:
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(std::string_view text, std::size_t offset);

        char32_t operator*() const { return m_current.scalar; }
        Iterator& operator++();
        Iterator operator++(int);
        bool operator==(Iterator const& other) const { return m_offset == other.m_offset; }

        // Where the current character starts, and how many bytes it takes.
        std::size_t offset() const { return m_offset; }
        std::size_t length() const { return m_current.length; }

    private:
        std::string_view m_text;
        std::size_t m_offset = 0;
        Decoded m_current {0, 0, true};
    };

    explicit Scalars(std::string_view text)
        : m_text(text)
    {
    }

    Iterator begin() const { return {m_text, 0}; }
    Iterator end() const { return {m_text, m_text.size()}; }

private:
    std::string_view m_text;
};

inline Scalars scalars(std::string_view text)
{
    return Scalars(text);
}

std::size_t char_count(std::string_view text);

// The first / last `count` characters (the whole text when it has fewer). Views into `text`.
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// Unicode properties and full case mappings through ICU; locale-independent (root locale).
bool is_white_space(char32_t c); // the White_Space property
bool is_alphabetic(char32_t c); // the Alphabetic property
bool is_numeric(char32_t c); // general categories Nd, Nl and No
bool is_lowercase(char32_t c); // the Lowercase property
// General category Cc: C0 (U+0000 to U+001F), DEL (U+007F) and C1 (U+0080 to U+009F).
bool is_control(char32_t c);
// Whether any character of the text is a control character. Ill-formed bytes are no character,
// so a lone 0x85 is not C1; only its UTF-8 form C2 85 is.
bool has_control_character(std::string_view text);
inline bool is_alphanumeric(char32_t c)
{
    return is_alphabetic(c) || is_numeric(c);
}

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text); // "ß" -> "SS"
// The first character replaced by its full upper-case mapping, the rest unchanged.
std::string upper_first(std::string_view text);

// The text without leading and trailing White_Space characters; a view into `text`.
std::string_view trim(std::string_view text);

} // namespace qlm::text
