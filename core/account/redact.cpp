/*
 * Replaces e-mail addresses, long digit runs, phone numbers and given names in a text with
 * bracketed marks such as [email]. redact_text works on a UTF-16 copy: the fixed masks run first,
 * then one pattern for each name, and each pass reads what the one before it left. redaction_names
 * turns an account's name into a list that redact_text can take.
 */
#include "core/account/account.hpp"

#include "core/base/text.hpp"
#include "core/util/text_pieces.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace qlm::account {

namespace {

// The second mask needs at least ten digits, with at most one space or hyphen between two of them:
// 555-123-4567 becomes [number], while the dots in 555.123.4567 leave it to the phone mask.
struct Mask {
    char const* pattern;
    char const* replacement;
};

// In this order: a digit run inside an address is gone with the address, and a long run that also
// has a phone number's shape counts as a number.
constexpr Mask MASKS[] = {
    {R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", "[email]"},
    {R"(\b(?:\d[ -]?){9,}\d\b)", "[number]"},
    {R"((?:\+?\d{1,3}[\s.-]?)?(?:\(\d{3}\)|\d{3})[\s.-]?\d{3}[\s.-]?\d{4}\b)", "[phone]"},
};

// Null when ICU rejects the pattern, so callers test the result before use.
std::unique_ptr<icu::RegexPattern> compile(icu::UnicodeString const& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where {};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, where, status));
    if (U_FAILURE(status))
        return nullptr;
    return compiled;
}

// Compiled once; a RegexPattern is shared by matchers of any thread.
std::vector<std::unique_ptr<icu::RegexPattern>> const& fixed_patterns()
{
    // The vector is never destroyed, so the patterns stay valid while the program exits. A pattern
    // that failed keeps its slot as null, because redact_text pairs both lists by index.
    static auto const& patterns = *[] {
        auto* made = new std::vector<std::unique_ptr<icu::RegexPattern>>;
        for (auto const& mask : MASKS)
            made->push_back(compile(icu::UnicodeString::fromUTF8(mask.pattern)));
        return made;
    }();
    return patterns;
}

void replace_all(icu::UnicodeString& text, icu::RegexPattern const& pattern, char const* replacement)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status))
        return;
    // The matcher reads `text` in place, so the result is built apart and assigned only after a
    // full success.
    auto replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
    if (U_SUCCESS(status))
        text = replaced;
}

// The name as a pattern of its own: every ASCII sign is escaped, so it only ever matches itself.
icu::UnicodeString name_pattern(icu::UnicodeString const& name)
{
    icu::UnicodeString pattern(u"(?i)\\b");
    // Steps by code point, so a surrogate pair is not split. O'Neil becomes (?i)\bO\'Neil\b.
    for (int32_t at = 0; at < name.length(); at = name.moveIndex32(at, 1)) {
        UChar32 const c = name.char32At(at);
        bool const ascii_sign
            = c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        if (ascii_sign && c != ' ')
            pattern.append(u'\\');
        pattern.append(c);
    }
    pattern.append(u"\\b");
    return pattern;
}

} // namespace

std::string redact_text(std::string_view text, std::vector<std::string> const& names)
{
    auto unicode
        = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    auto const& patterns = fixed_patterns();
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        if (patterns[index])
            replace_all(unicode, *patterns[index], MASKS[index].replacement);
    }
    for (auto const& name : names) {
        auto trimmed = icu::UnicodeString::fromUTF8(name);
        trimmed.trim();
        // Counted in code points after trimming; a name of one or two characters would also strike
        // ordinary words.
        if (trimmed.countChar32() < 3)
            continue;
        if (auto pattern = compile(name_pattern(trimmed)))
            replace_all(unicode, *pattern, "[name]");
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::vector<std::string> redaction_names(std::optional<std::string> const& account_name)
{
    std::vector<std::string> names;
    if (!account_name)
        return names;
    auto const whole = text::trim(*account_name);
    if (!whole.empty())
        names.emplace_back(whole);
    // The words follow the whole name: were they replaced first, the whole name would no longer be
    // found and would leave several marks.
    for (auto& word : util::words(*account_name))
        names.push_back(std::move(word));
    return names;
}

} // namespace qlm::account
