/*
 * Turns model file names and repository ids into readable names, split-set parts and search
 * scores. Names are cut at "-" into pieces, pieces that begin with a quantization word are
 * dropped, and the remaining words are recased and joined with spaces. Split sets go both ways: a
 * part's name is parsed into base, index and count, from which the names of the whole set are
 * built again. Ranking a search hit reuses the name maker for its title. No state is kept between
 * calls.
 */
#include "core/local/names.hpp"

#include "core/base/text.hpp"
#include "core/local/phrases.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace qlm::local {

namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Only a to z change, whatever the locale, so the bytes of UTF-8 letters pass through intact.
std::string ascii_upper(std::string_view word)
{
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view word)
{
    std::string out(word);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// "8b", "0.5b", "a3b", "e4b": any "a" or "e" letters, digits and dots with one digit at least, "b".
bool is_size_word(std::string_view lower)
{
    if (lower.size() < 2 || lower.back() != 'b')
        return false;
    auto body = lower.substr(0, lower.size() - 1);
    std::size_t i = 0;
    // The letters count only in front: "a3b" passes, while "8x7b" fails at its "x" and so keeps
    // its spelling in a name.
    while (i < body.size() && (body[i] == 'a' || body[i] == 'e'))
        ++i;
    bool digit = false;
    for (; i < body.size(); ++i) {
        if (is_ascii_digit(body[i]))
            digit = true;
        else if (body[i] != '.')
            return false;
    }
    return digit;
}

// Repeats, so "m.gguf.gguf" becomes "m". The suffix must not be empty, or the loop would never
// end. The result points into the given text.
std::string_view strip_all_suffix(std::string_view text, std::string_view suffix)
{
    while (text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

// True for empty text, so callers check the length as well.
bool all_digits(std::string_view text)
{
    for (char c : text)
        if (!is_ascii_digit(c))
            return false;
    return true;
}

// Expects digits only, which the caller has checked; five of them reach 99999 at most and cannot
// overflow.
std::uint32_t five_digits(std::string_view text)
{
    std::uint32_t value = 0;
    for (char c : text)
        value = value * 10 + std::uint32_t(c - '0');
    return value;
}

// Lower case, because they are compared with the lowered owner, as a whole.
constexpr std::array<std::string_view, 15> KNOWN_PUBLISHERS {"unsloth", "bartowski", "lmstudio-community",
    "ggml-org", "qwen", "google", "microsoft", "meta-llama", "mistralai", "maziyarpanahi", "quantfactory",
    "nvidia", "deepseek-ai", "ibm-granite", "allenai"};

constexpr std::array<std::string_view, 4> UNSAFE_WORDS {"uncensored", "abliterated", "nsfw", "jailbreak"};

} // namespace

bool is_quant_word(std::string_view word)
{
    auto const upper = ascii_upper(word);
    if (upper == "BF16" || upper == "GGUF" || upper == "F16" || upper == "F32" || upper == "UD")
        return true;
    if (upper.size() > 8)
        return false;
    std::string_view rest = upper;
    if (rest.starts_with("IQ"))
        rest.remove_prefix(2);
    else if (rest.starts_with("Q"))
        rest.remove_prefix(1);
    else
        return false;
    // The digit keeps ordinary words out: "Q4" and "IQ3" pass, "Qwen" does not.
    return !rest.empty() && is_ascii_digit(rest.front());
}

// Judges a piece by its part before the first "_", so "Q4_K_M" goes as a whole and leaves no stray
// "K" and "M" behind.
bool keeps_name_piece(std::string_view piece)
{
    return !piece.empty() && !is_quant_word(piece.substr(0, piece.find('_')));
}

// The caller owns the cursor, starts both numbers at 0 and passes them back unchanged. A word is
// never empty, and it points into the pieces' text.
std::optional<std::string_view> next_name_word(
    std::span<std::string_view const> pieces, std::size_t& piece, std::size_t& offset)
{
    while (piece < pieces.size()) {
        auto const text = pieces[piece];
        while (offset < text.size() && (text[offset] == '_' || text[offset] == ' '))
            ++offset;
        if (offset >= text.size()) {
            ++piece;
            offset = 0;
            continue;
        }
        auto const end = text.find_first_of("_ ", offset);
        auto const word = text.substr(offset, end - offset);
        offset = end == std::string_view::npos ? text.size() : end;
        return word;
    }
    return std::nullopt;
}

std::string name_from_file(std::string_view name)
{
    auto stem = strip_all_suffix(name, ".gguf");
    // Cuts the part numbering of a split set, as in "m-00001-of-00003".
    if (auto const cut = stem.find("-000"); cut != std::string_view::npos)
        stem = stem.substr(0, cut);
    std::vector<std::string_view> pieces;
    // With no "-" left, the end is the stem's size and the next start lies one past it, which ends
    // the loop after the last piece.
    for (std::size_t start = 0; start <= stem.size();) {
        auto const end = std::min(stem.find('-', start), stem.size());
        auto const piece = stem.substr(start, end - start);
        if (keeps_name_piece(piece))
            pieces.push_back(piece);
        start = end + 1;
    }
    std::vector<std::string> out;
    std::size_t piece = 0;
    std::size_t offset = 0;
    // "Qwen2.5-7b-chat-Q4_K_M.gguf" gives "Qwen2.5 7B": the last piece was dropped above, and
    // "chat" goes because two words stand before it. In "Qwen-chat" it stays.
    while (auto word = next_name_word(pieces, piece, offset)) {
        auto const lower = ascii_lower(*word);
        // Catches quantization words after an underscore, which the check of the piece's beginning
        // lets through.
        if (is_quant_word(*word))
            continue;
        if (word->size() == 1)
            out.push_back(ascii_upper(*word));
        else if ((lower == "chat" && out.size() >= 2) || lower == "it")
            continue;
        else if (is_size_word(lower))
            out.push_back(ascii_upper(*word));
        else
            out.push_back(ascii_upper(word->substr(0, 1)) + std::string(word->substr(1)));
    }
    // A name made of dropped words alone, such as "Q4_K_M.gguf", falls back to its stem.
    if (out.empty())
        return std::string(stem);
    return fmt::format("{}", fmt::join(out, " "));
}

std::optional<ShardName> parse_shard_suffix(std::string_view name)
{
    if (name.size() <= 4 || !name.ends_with(".gguf"))
        return std::nullopt;
    auto const stem = name.substr(0, name.size() - 5);
    auto const of = stem.rfind("-of-");
    if (of == std::string_view::npos)
        return std::nullopt;
    // At 0, the "of - 1" below would wrap around and search the whole stem.
    if (of == 0)
        return std::nullopt;
    auto const dash = stem.rfind('-', of - 1);
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto const index = stem.substr(dash + 1, of - dash - 1);
    auto const count = stem.substr(of + 4);
    // "m-00002-of-00003" gives base "m", index 2, count 3; numbers of any other width mean a plain
    // file.
    if (index.size() != 5 || count.size() != 5 || !all_digits(index) || !all_digits(count))
        return std::nullopt;
    ShardName shard {std::string(stem.substr(0, dash)), five_digits(index), five_digits(count)};
    if (shard.index < 1 || shard.count < shard.index)
        return std::nullopt;
    return shard;
}

std::vector<std::string> shard_names(std::string_view stem, std::uint32_t count)
{
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 1; i <= count; ++i)
        names.push_back(fmt::format("{}-{:05}-of-{:05}.gguf", stem, i, count));
    return names;
}

// Any part of a set answers all its names, itself included; a plain file answers just its own.
std::vector<std::string> shard_file_names(std::string_view name)
{
    if (auto shard = parse_shard_suffix(name))
        return shard_names(shard->base, shard->count);
    return {std::string(name)};
}

SearchRank search_rank(std::string_view query, std::string_view id, std::uint64_t downloads)
{
    auto const slash = id.find('/');
    auto const owner = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
    auto const repo_name = slash == std::string_view::npos ? id : id.substr(slash + 1);
    auto const lname = text::to_lower(repo_name);
    auto const lowner = text::to_lower(owner);
    auto const lquery = text::to_lower(query);
    auto const words = name_words(lquery);

    auto const in = [](std::string const& haystack, std::string const& word) {
        return haystack.find(word) != std::string::npos;
    };
    // Without words neither flag is set, so `words.front()` below is not reached on an empty list.
    bool in_name = !words.empty();
    bool in_owner = !words.empty();
    for (auto const& word : words) {
        in_name = in_name && in(lname, word);
        in_owner = in_owner && in(lowner, word);
    }
    std::int64_t score = 0;
    if (in_name)
        score = lname.starts_with(words.front()) ? 1200 : 1000;
    else if (in_owner)
        score = 100;
    for (auto publisher : KNOWN_PUBLISHERS)
        if (lowner == publisher)
            score += 300;
    if (lowner.size() >= 3) {
        // "mistralai" becomes "mistral", so an owner whose own name is in the model's name gains
        // points.
        auto const stem = strip_all_suffix(strip_all_suffix(lowner, "-ai"), "ai");
        if (lname.find(stem) != std::string::npos)
            score += 100;
    }
    // Outweighs everything else, which adds up to 1790 at most (1200 + 300 + 100 + 190), unless
    // the query itself uses such a word.
    if (contains_any(lname, UNSAFE_WORDS) && !contains_any(lquery, UNSAFE_WORDS))
        score -= 2000;
    // Ten points for each power of ten: 5000 downloads add 30. The 1 added keeps zero downloads
    // from giving minus infinity.
    score += 10 * std::int64_t(std::floor(std::log10(double(downloads) + 1.0)));

    auto const bare
        = strip_all_suffix(strip_all_suffix(strip_all_suffix(repo_name, "-GGUF"), "-gguf"), "_GGUF");
    return {name_from_file(bare), score, std::string(owner)};
}

} // namespace qlm::local
