/*
 * Reduces an HTML page to plain text in two passes. without_tags copies the text between tags,
 * drops script, style, noscript and svg elements whole, and leaves a line feed or tab where a
 * block or cell ends. html_to_text then decodes a few entities, joins the words of each line with
 * single spaces and collapses blank lines.
 */
#include "core/builtins/builtins.hpp"

#include "core/base/text.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qlm::builtins {

namespace {

// Elements dropped with everything inside them, in the order they are tried.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SKIPPED = {{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
    {"<svg", "</svg>"},
}};

// Prefix tests on the tag text, so "</pre>" and "</header>" break lines too and "</thead>" tabs.
constexpr std::array<std::string_view, 8> LINE_BREAKING
    = {"</p", "</div", "</h", "</li", "</tr", "</section", "</article", "</title"};
constexpr std::array<std::string_view, 2> CELL_ENDING = {"</td", "</th"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ENTITIES = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
}};

// Only A to Z are lowered, so every byte keeps its place.
std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

template <std::size_t N>
bool begins_with_any(std::string_view text, std::array<std::string_view, N> const& prefixes)
{
    for (auto prefix : prefixes) {
        if (text.starts_with(prefix))
            return true;
    }
    return false;
}

std::string without_tags(std::string_view html)
{
    // Tags are searched in the lowered copy and text is taken from the original; one offset serves
    // both because the two have the same length.
    auto const lower = ascii_lower(html);
    std::string_view const copy = lower;
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    while (at < html.size()) {
        if (html[at] != '<') {
            auto const next = html.find('<', at);
            auto const end = next == std::string_view::npos ? html.size() : next;
            out.append(html.substr(at, end - at));
            at = end;
            continue;
        }
        auto const rest = copy.substr(at);
        auto const skipped = std::find_if(SKIPPED.begin(), SKIPPED.end(),
            [&](auto const& element) { return rest.starts_with(element.first); });
        if (skipped != SKIPPED.end()) {
            // Markup inside the element is not parsed, so a "<" in a script is passed over.
            // Without a closing tag the rest of the page is dropped.
            auto const close = copy.find(skipped->second, at);
            if (close == std::string_view::npos)
                break;
            at = close + skipped->second.size();
            continue;
        }
        auto const end = copy.find('>', at);
        if (end == std::string_view::npos)
            break;
        auto const tag = copy.substr(at, end - at + 1);
        // "<p>a</p><p>b</p>" gives "a\nb\n"; opening tags other than those starting with "<br"
        // leave nothing behind.
        if (begins_with_any(tag, LINE_BREAKING) || tag.starts_with("<br"))
            out += '\n';
        else if (begins_with_any(tag, CELL_ENDING))
            out += '\t';
        at = end + 1;
    }
    return out;
}

} // namespace

std::string html_to_text(std::string_view html)
{
    auto text = without_tags(html);
    // Entities are decoded only after the tags are gone, so "&lt;b&gt;" ends as the visible text
    // "<b>" and is not removed as a tag.
    for (auto const& [entity, replacement] : ENTITIES)
        util::replace_all(text, entity, replacement);

    std::string out;
    // Runs of blank lines collapse to one.
    bool last_empty = false;
    std::string_view rest = text;
    while (true) {
        auto const newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::string joined;
        for (auto const& word : util::words(line)) {
            if (!joined.empty())
                joined += ' ';
            joined += word;
        }
        // For "a\n\n\nb" the four lines add "a\n", "\n", nothing and "b\n", and the trim at the
        // end leaves "a\n\nb".
        if (!joined.empty()) {
            out += joined;
            out += '\n';
            last_empty = false;
        } else if (!last_empty) {
            out += '\n';
            last_empty = true;
        }
        // The last line has no line feed, so this test comes after the line has been handled.
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    return std::string(text::trim(out));
}

} // namespace qlm::builtins
