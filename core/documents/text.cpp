/*
 * Turns a document into plain text. extract_text picks the route by file kind: PDFs go to
 * pdf_text, while for the others the main XML part is read and walked token by token in part_text.
 * That walk keeps a few counters for the elements it is inside, writes line breaks, tabs and cell
 * separators as it meets their tags, and leaves surplus blank lines to tidy at the end.
 */
#include "core/documents/documents.hpp"

#include "core/base/text.hpp"
#include "core/documents/white_space.hpp"

#include <charconv>

namespace qlm::documents {

namespace {

// Caps the count a file can claim, so that one short tag cannot blow up the output.
constexpr std::size_t MAX_SPACES = 200;

using Kind = XmlTokenView::Kind;

// No count, or one that is not wholly a number, means one space. A count too big for size_t gets
// the cap, like any other large one: "5000" gives 200.
std::size_t spaces_of(std::string_view attrs)
{
    auto count = attr_value(attrs, "text:c");
    std::size_t value = 0;
    if (!count)
        return 1;
    auto [end, code] = std::from_chars(count->data(), count->data() + count->size(), value);
    if (code == std::errc::result_out_of_range)
        return MAX_SPACES;
    if (code != std::errc() || end != count->data() + count->size())
        return 1;
    return std::min(value, MAX_SPACES);
}

void drop_trailing(std::string& out, std::string_view characters)
{
    auto keep = out.find_last_not_of(characters);
    out.resize(keep == std::string::npos ? 0 : keep + 1);
}

bool is_blank(std::string_view line)
{
    return detail::trim_white_space(line).empty();
}

// The end of the text without its trailing white space.
std::string_view trim_end(std::string_view line)
{
    // Works by position: the trimmed view points into line, so its end marks the cut while the
    // indentation in front stays.
    auto trimmed = detail::trim_white_space(line);
    if (trimmed.empty())
        return {};
    return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

// One blank line of every run kept, trailing white space gone, the whole trimmed.
std::string tidy(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    bool after_blank = false;
    std::size_t at = 0;
    // The bound includes raw.size(), so the empty piece after a final newline is handled too.
    // "a\n\n\nb" comes out as "a\n\nb": the second blank line is skipped because after_blank is
    // set.
    while (at <= raw.size()) {
        auto feed = raw.find('\n', at);
        auto line = raw.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        bool blank = is_blank(line);
        if (!blank || !after_blank) {
            out.append(trim_end(line));
            out += '\n';
        }
        after_blank = blank;
        if (feed == std::string_view::npos)
            break;
        at = feed + 1;
    }
    return std::string(text::trim(out));
}

} // namespace

std::string part_text(std::string_view xml, DocKind kind)
{
    bool const docx = kind == DocKind::Docx;
    std::string out;
    // A counter and not a flag, since ODT paragraphs can nest, for example through a note inside a
    // paragraph.
    int paragraphs = 0;
    bool in_text = false;
    int ignore = 0;
    int cells = 0;
    // Inside a table cell a paragraph ends in a space, which keeps a row on one line.
    auto paragraph_end = [&] { out += cells > 0 ? ' ' : '\n'; };
    XmlScanner scanner(xml);
    while (auto token = scanner.next()) {
        auto name = token->name;
        bool open = token->kind == Kind::Start && !token->self_closing;
        if (token->kind == Kind::Text) {
            // DOCX text counts only within w:t; in ODT any text inside a paragraph counts, also
            // within nested spans.
            bool wanted = docx ? in_text : paragraphs > 0;
            if (wanted && ignore == 0)
                out += unescape_xml(xml.substr(token->start, token->end - token->start));
            continue;
        }
        if (token->kind == Kind::Start) {
            // A self-closing w:t has no end tag, so it must not set the flag: nothing would clear
            // it.
            if (docx && name == "w:t" && open)
                in_text = true;
            else if (!docx && (name == "text:p" || name == "text:h")) {
                if (open)
                    ++paragraphs;
                else
                    paragraph_end();
            } else if (docx && name == "w:p" && token->self_closing)
                paragraph_end();
            else if ((name == "w:delText" || name == "w:instrText") && open)
                ++ignore;
            else if ((name == "w:tc" || name == "table:table-cell") && open)
                ++cells;
            else if (name == "w:br" || name == "w:cr" || name == "text:line-break")
                out += '\n';
            else if (name == "w:tab" || name == "text:tab")
                out += '\t';
            else if (name == "text:s")
                out.append(spaces_of(token->attrs), ' ');
            continue;
        }
        if (docx && name == "w:t")
            in_text = false;
        else if (docx && name == "w:p")
            paragraph_end();
        else if (!docx && (name == "text:p" || name == "text:h")) {
            paragraph_end();
            --paragraphs;
        } else if (name == "w:delText" || name == "w:instrText")
            --ignore;
        else if (name == "w:tc" || name == "table:table-cell") {
            --cells;
            // A row with cells "a" and "b" grows from "a " to "a | ", then to "a | b | "; the row
            // end cuts that to "a | b". Empty cells at the end of a row vanish the same way.
            drop_trailing(out, " ");
            out += " | ";
        } else if (name == "w:tr" || name == "table:table-row") {
            drop_trailing(out, "| ");
            out += '\n';
        }
    }
    return tidy(out);
}

// No value means the name is not a document's, so the caller may treat the file otherwise; a value
// holds the text or the reason it could not be read.
std::optional<Result<std::string>> extract_text(std::filesystem::path const& path)
{
    auto kind = document_kind(path);
    if (!kind)
        return std::nullopt;
    if (*kind == DocKind::Pdf)
        return pdf_text(path);
    auto part = read_zip_part(path, main_part(*kind));
    if (!part)
        return Result<std::string>(fail(std::move(part).error()));
    return Result<std::string>(part_text(*part, *kind));
}

} // namespace qlm::documents
