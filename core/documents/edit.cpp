/*
 * Edits the main XML part of a Word or OpenDocument file by splicing text into the original bytes,
 * so the markup around a change comes out as it went in. edit_document takes the file's lock,
 * reads the part, has appended_part or replaced_part build the new one and passes that to
 * replace_zip_part. Both builders work in memory and describe their changes as Splice values,
 * whose offsets refer to the unmodified XML until apply_splices puts them in together. The lock
 * has to span the read and the rewrite, or a second edit could start from text the first is about
 * to replace.
 */
#include "core/documents/documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace qlm::documents {

namespace {

using Kind = XmlTokenView::Kind;

// One stretch of paragraph text, with offsets into the scanned XML. `paragraph` numbers paragraphs
// in the order they open; `wt_tag` is the start tag of the enclosing w:t, unset for OpenDocument.
struct Segment {
    std::optional<ByteRange> wt_tag;
    std::size_t paragraph = 0;
    ByteRange span;
};

bool is_paragraph(std::string_view name, DocKind kind)
{
    return kind == DocKind::Docx ? name == "w:p" : name == "text:p" || name == "text:h";
}

std::vector<Segment> text_segments(std::string_view xml, DocKind kind)
{
    bool const docx = kind == DocKind::Docx;
    std::vector<Segment> segments;
    // A stack, because paragraphs can nest, as in a Word text box: text belongs to the innermost
    // open one. Text before, inside and after a nested paragraph gets the numbers 0, 1, 0, so the
    // two outer pieces are not neighbours in the result.
    std::vector<std::size_t> open;
    std::size_t counter = 0;
    std::optional<ByteRange> wt_tag;
    int ignore = 0;
    XmlScanner scanner(xml);
    while (auto token = scanner.next()) {
        // A self-closing element has no end token, so counting it as open would leave the stack or
        // `ignore` off by one for the rest of the part.
        bool opening = token->kind == Kind::Start && !token->self_closing;
        switch (token->kind) {
        case Kind::Start:
            if (opening && is_paragraph(token->name, kind))
                open.push_back(counter++);
            else if (docx && opening && token->name == "w:t")
                wt_tag = ByteRange {token->start, token->end};
            else if (opening && (token->name == "w:delText" || token->name == "w:instrText"))
                ++ignore;
            break;
        case Kind::End:
            if (is_paragraph(token->name, kind) && !open.empty())
                open.pop_back();
            else if (docx && token->name == "w:t")
                wt_tag.reset();
            else if (token->name == "w:delText" || token->name == "w:instrText")
                --ignore;
            break;
        case Kind::Text:
            // In Word text counts inside w:t alone, which leaves out white space between elements;
            // deleted text and field instructions are skipped too. OpenDocument text counts
            // anywhere in a paragraph.
            if (!open.empty() && ignore <= 0 && (!docx || wt_tag))
                segments.push_back({docx ? wt_tag : std::nullopt, open.back(), {token->start, token->end}});
            break;
        }
    }
    return segments;
}

// One splice of the part: the bytes of `range` become `text`.
struct Splice {
    ByteRange range;
    std::string text;
};

// Ranges must not overlap, since `start - at` is unsigned and would wrap. An empty range inserts:
// on "abcdef", {1,3} to "X" and {4,4} to "Y" gives "aXdYef".
std::string apply_splices(std::string_view xml, std::vector<Splice> splices)
{
    std::ranges::sort(splices, {}, [](Splice const& s) { return s.range.start; });
    std::string out;
    out.reserve(xml.size() + xml.size() / 16);
    std::size_t at = 0;
    for (auto const& splice : splices) {
        out.append(xml.substr(at, splice.range.start - at));
        out += splice.text;
        at = splice.range.end;
    }
    out.append(xml.substr(at));
    return out;
}

// Replaces in one paragraph's segments; the number of replacements made, and whether to go on.
std::size_t replace_in_paragraph(std::vector<std::string>& texts, std::vector<bool>& changed,
    std::size_t first, std::size_t last, Replace const& edit)
{
    std::size_t count = 0;
    std::size_t from = 0;
    // Joined anew each round, because the previous replacement changed the segments' lengths and
    // so their offsets.
    for (;;) {
        std::string joined;
        std::vector<std::size_t> offsets;
        for (auto i = first; i < last; ++i) {
            offsets.push_back(joined.size());
            joined += texts[i];
        }
        auto s = joined.find(edit.find, from);
        if (s == std::string::npos)
            return count;
        auto e = s + edit.find.size();
        bool first_touched = true;
        for (auto i = first; i < last; ++i) {
            auto o = offsets[i - first];
            auto n = texts[i].size();
            // Half-open overlap of the segment [o, o + n) with the match [s, e). Take "Hel", "lo
            // wor", "ld" with "llo" to become "y": s is 2 and e is 5, the first segment keeps "He"
            // and takes the replacement, the second keeps " wor", the third is not touched. The
            // result is "Hey", " wor", "ld", each still in its own run.
            if (!(o < e && o + n > s))
                continue;
            std::string updated;
            if (o < s)
                updated += texts[i].substr(0, s - o);
            if (first_touched)
                updated += edit.replace;
            if (o + n > e)
                updated += texts[i].substr(e - o);
            texts[i] = std::move(updated);
            changed[i] = true;
            first_touched = false;
        }
        ++count;
        if (!edit.all)
            return count;
        // Searching goes on behind the inserted text, so replacing "a" with "aa" ends instead of
        // matching its own output.
        from = s + edit.replace.size();
    }
}

// Where the new paragraphs of a Word part go: before the body's own section properties (the
// last w:sectPr that is a direct child of w:body), else before the last "</w:body>".
std::optional<std::size_t> docx_insertion_point(std::string_view xml)
{
    std::optional<std::size_t> section;
    std::optional<std::size_t> body_end;
    int depth = 0;
    // -1 while outside the body.
    int body_depth = -1;
    XmlScanner scanner(xml);
    while (auto token = scanner.next()) {
        if (token->kind == Kind::Start) {
            // With w:body opened at depth 1, its children start at depth 2. A w:sectPr inside a
            // paragraph's w:pPr sits at depth 4: it ends an earlier section, and text put before
            // it would land inside that paragraph.
            if (token->name == "w:sectPr" && body_depth >= 0 && depth == body_depth + 1)
                section = token->start;
            if (!token->self_closing) {
                if (token->name == "w:body") {
                    body_depth = depth;
                    section.reset();
                }
                ++depth;
            }
        } else if (token->kind == Kind::End) {
            --depth;
            if (token->name == "w:body") {
                body_end = token->start;
                body_depth = -1;
                if (section)
                    return section;
            }
        }
    }
    return body_end;
}

// The w:pPr element of the last paragraph before the insertion point, or nothing.
std::string_view docx_properties(std::string_view xml, std::size_t insertion)
{
    auto before = xml.substr(0, insertion);
    // The name is searched with its ">" or space, since "<w:p" alone would also match "<w:pPr".
    auto start = before.rfind("<w:p>");
    if (start == std::string_view::npos)
        start = before.rfind("<w:p ");
    if (start == std::string_view::npos)
        return {};
    auto tail = before.substr(start);
    auto properties = tail.find("<w:pPr");
    if (properties == std::string_view::npos)
        return {};
    XmlScanner scanner(tail.substr(properties));
    // A tracked formatting change nests the old w:pPr inside the current one, so the element ends
    // where the depth is back at 0, not at the first end tag.
    int depth = 0;
    while (auto token = scanner.next()) {
        if (token->name != "w:pPr")
            continue;
        if (token->kind == Kind::Start) {
            if (token->self_closing) {
                if (depth == 0)
                    return {};
                continue;
            }
            ++depth;
        } else if (token->kind == Kind::End && --depth == 0) {
            // The scanner started at `properties`, so its end offset is also the element's length.
            // The view points into the caller's XML.
            return tail.substr(properties, token->end);
        }
    }
    return {};
}

std::string plural(std::size_t count)
{
    return count == 1 ? "" : "s";
}

// Edits of one file take turns, so that two edits at once both land.
std::shared_ptr<std::mutex> lock_for(std::filesystem::path const& path)
{
    static std::mutex table_lock;
    // Weak pointers: a mutex lives as long as some edit holds it, and the table does not keep one
    // for every file ever edited.
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::error_code code;
    // Different spellings of one path must reach the same mutex; if the path cannot be resolved,
    // it is used as given.
    auto key = std::filesystem::weakly_canonical(path, code);
    std::lock_guard guard(table_lock);
    auto& slot = table[(code ? path : key).string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    // Runs while `lock` holds the new mutex, so the entry just made is not swept out with the
    // expired ones.
    std::erase_if(table, [](auto const& entry) { return entry.second.expired(); });
    return lock;
}

} // namespace

// The views point into `text`. "a\r\n\nb" gives "a", "" and "b"; empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto feed = text.find('\n', at);
        auto line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        at = feed + 1;
    }
    return lines;
}

// `properties` goes in as raw markup, the lines are escaped. Without xml:space="preserve" Word
// drops spaces at the ends of a line.
std::string docx_append_paragraphs(std::vector<std::string_view> const& lines, std::string_view properties)
{
    std::string out;
    for (auto line : lines)
        out += fmt::format(
            "<w:p>{}<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", properties, escape_xml(line));
    return out;
}

// `opening_tag` is raw markup and must open a text:p, which is what gets closed here.
std::string odt_append_paragraphs(std::vector<std::string_view> const& lines, std::string_view opening_tag)
{
    std::string out;
    for (auto line : lines)
        out += fmt::format("{}{}</text:p>", opening_tag, escape_xml(line));
    return out;
}

Result<std::string> appended_part(
    std::string_view xml, DocKind kind, std::string_view text, std::size_t& count)
{
    auto lines = split_lines(text);
    count = lines.size();
    if (kind == DocKind::Docx) {
        auto insertion = docx_insertion_point(xml);
        if (!insertion)
            return fail("the document has no body", ErrorKind::Parse);
        auto paragraphs = docx_append_paragraphs(lines, docx_properties(xml, *insertion));
        // An empty range at the insertion point: nothing of the old part is replaced.
        return apply_splices(xml, {{{*insertion, *insertion}, std::move(paragraphs)}});
    }
    auto insertion = xml.rfind("</office:text>");
    if (insertion == std::string_view::npos)
        return fail("the document has no text body", ErrorKind::Parse);
    std::string opening = "<text:p>";
    auto before = xml.substr(0, insertion);
    if (auto start = before.rfind("<text:p "); start != std::string_view::npos) {
        auto close = xml.find('>', start);
        auto tag
            = xml.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
        // Only the style name is carried over, so an id on the old paragraph is not duplicated.
        // The value is still escaped and goes back as it is.
        if (auto style = attr_value(tag, "text:style-name"))
            opening = fmt::format("<text:p text:style-name=\"{}\">", *style);
    }
    return apply_splices(xml, {{{insertion, insertion}, odt_append_paragraphs(lines, opening)}});
}

Result<std::string> replaced_part(std::string_view xml, DocKind kind, Replace const& edit,
    std::filesystem::path const& path, std::size_t& count)
{
    // An empty string would be found at every position.
    if (edit.find.empty())
        return fail("say what text to replace", ErrorKind::InvalidInput);
    if (edit.find.find('\n') != std::string::npos)
        return fail("replace one paragraph at a time: the text to find cannot cross a line break",
            ErrorKind::InvalidInput);
    auto segments = text_segments(xml, kind);
    std::vector<ByteRange> spans;
    for (auto const& segment : segments)
        spans.push_back(segment.span);
    // Unescaped, so that "A & B" finds what the part stores as "A &amp; B".
    auto texts = run_texts(xml, spans);
    std::vector<bool> changed(segments.size(), false);
    count = 0;
    // Neighbouring segments of one paragraph are searched together, which lets a match run across
    // differently formatted runs but not across paragraphs.
    for (std::size_t first = 0; first < segments.size();) {
        auto last = first + 1;
        while (last < segments.size() && segments[last].paragraph == segments[first].paragraph)
            ++last;
        count += replace_in_paragraph(texts, changed, first, last, edit);
        if (count > 0 && !edit.all)
            break;
        first = last;
    }
    if (count == 0)
        return failf(ErrorKind::NotFound,
            "\"{}\" is not in {} (the match must sit inside one paragraph and use the same capitals)",
            edit.find, path.string());

    std::vector<Splice> splices;
    std::optional<std::size_t> last_tag;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!changed[i])
            continue;
        // Segments without a change get no splice and keep their original escaping.
        splices.push_back({segments[i].span, escape_xml(texts[i])});
        auto tag = segments[i].wt_tag;
        // Segments can share one w:t; a second splice of the same tag would overlap the first.
        if (!tag || tag->start == last_tag)
            continue;
        last_tag = tag->start;
        // Cutting a match out can leave a space at the edge of a run, like " wor". The 4 bytes
        // replaced are "<w:t", so the tag's other attributes stay.
        auto tag_text = xml.substr(tag->start, tag->end - tag->start);
        if (tag_text.find("xml:space") == std::string_view::npos)
            splices.push_back({{tag->start, tag->start + 4}, "<w:t xml:space=\"preserve\""});
    }
    return apply_splices(xml, std::move(splices));
}

Result<std::string> edit_document(std::filesystem::path const& path, DocEdit const& edit)
{
    auto kind = document_kind(path);
    if (!kind)
        return fail("edit_document works on .docx and .odt files; use write_file for text files",
            ErrorKind::InvalidInput);
    if (*kind == DocKind::Pdf)
        return fail(
            "PDFs can be read but not edited here. Write a .docx or .odt instead, or edit the document "
            "the PDF was made from.",
            ErrorKind::Unsupported);
    // Declared before the guard, so the mutex outlives its unlocking.
    auto lock = lock_for(path);
    std::lock_guard turn(*lock);
    auto part = main_part(*kind);
    auto xml = QLM_TRY(read_zip_part(path, part));
    std::size_t count = 0;
    std::string updated;
    std::string answer;
    if (auto const* append = std::get_if<Append>(&edit)) {
        updated = QLM_TRY(appended_part(xml, *kind, append->text, count));
        answer = fmt::format("added {} paragraph{} to the end of {}", count, plural(count), path.string());
    } else {
        updated = QLM_TRY(replaced_part(xml, *kind, std::get<Replace>(edit), path, count));
        answer = fmt::format("replaced {} place{} in {}", count, plural(count), path.string());
    }
    // The unpacked part can be hundreds of megabytes; it is released before the package is
    // rewritten from `updated`.
    xml.clear();
    xml.shrink_to_fit();
    // The answer was worded earlier but is returned only once the rewrite succeeded.
    QLM_TRY(replace_zip_part(path, part, updated));
    return answer;
}

} // namespace qlm::documents
