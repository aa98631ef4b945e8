#pragma once

#include "core/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Word (.docx, .docm), OpenDocument text (.odt) and PDF files: their text, edits of Word and
// OpenDocument files in place that keep every other part of the package as stored, and new ones
// made from plain text. Every call is synchronous and blocking: callers run it on a worker thread.
namespace qlm::documents {

enum class DocKind { Docx, Odt, Pdf };

// By the extension, ASCII letters compared lower-cased; none for anything else, for a name that
// only begins with a dot and for an extension that is not UTF-8.
std::optional<DocKind> document_kind(std::filesystem::path const& path);
// "word/document.xml" or "content.xml"; empty for a PDF, which has no parts.
std::string_view main_part(DocKind kind);

// A part that unpacks to more than this is refused before (and while) it is read: a zip of a few
// kilobytes could otherwise take the node's memory.
inline constexpr std::uint64_t PART_SIZE_LIMIT = 256ull * 1024 * 1024;

// One entry of the zip package, unpacked, its checksum verified, and checked to be UTF-8.
Result<std::string> read_zip_part(std::filesystem::path const& path, std::string_view part);

// The XML scanner: one left-to-right pass that knows nothing of quoting or nesting. Positions are
// byte offsets into the scanned text; Text spans are still escaped.
struct XmlStart {
    std::string name;
    std::string attrs; // from the white space after the name, trailing "/" removed
    std::size_t start = 0; // the "<"
    std::size_t end = 0; // just behind the ">"
    bool self_closing = false;

    bool operator==(XmlStart const&) const = default;
};
struct XmlEnd {
    std::string name;

    bool operator==(XmlEnd const&) const = default;
};
struct XmlText {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(XmlText const&) const = default;
};
using XmlToken = std::variant<XmlStart, XmlEnd, XmlText>;

// The same tokens, one at a time, with names and attributes as views into the scanned text: the
// readers walk a part without a copy of it.
struct XmlTokenView {
    enum class Kind { Start, End, Text };
    Kind kind = Kind::Text;
    std::string_view name;
    std::string_view attrs;
    std::size_t start = 0;
    std::size_t end = 0;
    bool self_closing = false;
};

class XmlScanner {
public:
    explicit XmlScanner(std::string_view text)
        : m_text(text)
    {
    }

    // The next token; none at the end and at an unclosed "<".
    std::optional<XmlTokenView> next();

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

std::vector<XmlToken> tokenize_xml(std::string_view text);

// The five named entities and numeric references; anything else stays as written.
std::string unescape_xml(std::string_view text);
// "&", "<" and ">" only: the result is for element content.
std::string escape_xml(std::string_view text);
// The value after the first `name="`, up to the next double quote, still escaped.
std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name);

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
};
// The unescaped text of each range of the XML text, in order.
std::vector<std::string> run_texts(std::string_view xml, std::vector<ByteRange> const& ranges);

// None when the path is not a document; otherwise its text or why it could not be read.
std::optional<Result<std::string>> extract_text(std::filesystem::path const& path);
// The text of a Word or OpenDocument main part, tidied.
std::string part_text(std::string_view xml, DocKind kind);

// What a PDF with nothing but pictures reads as.
inline constexpr std::string_view NO_PDF_TEXT
    = "(This PDF has no text in it: it is probably scanned pages, which are pictures. A model that "
      "sees pictures can read a screenshot of it.)";

// PDF text comes from a helper program beside the node's own ("quillmere-pdf-text"), so that a
// crash or a hang inside the PDF library never reaches the node. Tests set their own.
inline constexpr std::string_view PDF_HELPER_NAME = "quillmere-pdf-text";
inline constexpr std::chrono::milliseconds PDF_TIME_LIMIT {60'000};
void set_pdf_helper(std::filesystem::path program, std::chrono::milliseconds time_limit = PDF_TIME_LIMIT);
// The text of a PDF, trimmed, or NO_PDF_TEXT; the system's error for a file that does not open.
Result<std::string> pdf_text(std::filesystem::path const& path);

// "{file} does not open as a document ({reason})"
Error not_a_document_error(std::filesystem::path const& path, std::string_view reason);
// "{file} has no {part}; it may be damaged"
Error missing_part_error(std::filesystem::path const& path, std::string_view part);
// "{file} could not be read as a PDF ({reason})"
Error pdf_read_error(std::filesystem::path const& path, std::string_view reason);
// "{file} could not be read as a PDF"
Error pdf_unreadable_error(std::filesystem::path const& path);
// "{file} is too large to read here: its {part} unpacks to more than 256 MB"
Error part_too_large_error(std::filesystem::path const& path, std::string_view part);

// Editing and writing.

struct Append {
    std::string text; // each line one paragraph
};
struct Replace {
    std::string find;
    std::string replace;
    bool all = false;
};
using DocEdit = std::variant<Append, Replace>;

// Changes the main part of a .docx, .docm or .odt and rewrites the package; the answer for the
// model. Edits of one file take turns.
Result<std::string> edit_document(std::filesystem::path const& path, DocEdit const& edit);
// A new document from plain text, one paragraph a line, "# ", "## " and "### " lines headings.
Result<> write_document(std::filesystem::path const& path, std::string_view text);
// The package with one part replaced and every other entry copied as stored, through a temporary
// file beside it that is synced and renamed over it: the document is never left half written.
Result<> replace_zip_part(std::filesystem::path const& path, std::string_view part, std::string_view content);

// Lines at line feeds, a carriage return before one dropped, a final line feed starting no line.
std::vector<std::string_view> split_lines(std::string_view text);
// The new part text of an edit, or why it cannot be made.
Result<std::string> appended_part(
    std::string_view xml, DocKind kind, std::string_view text, std::size_t& count);
Result<std::string> replaced_part(std::string_view xml, DocKind kind, Replace const& edit,
    std::filesystem::path const& path, std::size_t& count);

std::string docx_append_paragraphs(std::vector<std::string_view> const& lines, std::string_view properties);
std::string odt_append_paragraphs(std::vector<std::string_view> const& lines, std::string_view opening_tag);
std::string docx_body(std::string_view text);
std::string odt_body(std::string_view text);
std::string docx_paragraph(std::string_view line);
std::string odt_paragraph(std::string_view line);
// 1 to 3 "#" and a space: the level and the text after that space.
std::optional<std::pair<int, std::string_view>> heading_level(std::string_view line);

} // namespace qlm::documents
