/*
 * Maps a file name to a document kind and, for the two zip-based kinds, to the archive entry that
 * holds the text. The choice rests on the extension alone; no function here opens the file. The
 * error builders below it keep the wording of each failure in one place, so callers pass a path
 * and, where needed, a reason or a part name.
 */
#include "core/documents/documents.hpp"

#include "core/base/text.hpp"

namespace qlm::documents {

std::optional<DocKind> document_kind(std::filesystem::path const& path)
{
    // path::extension() gives none for "..", for a name without a dot and for a name whose only
    // dot is its first character.
    auto extension = path.extension().native();
    // A name ending in a dot, such as "notes.", has the extension "." of size 1 and is no
    // document.
    if (extension.size() < 2 || !text::is_valid_utf8(extension))
        return std::nullopt;
    // Lowered by ASCII range, so the locale has no say: "Report.DOCX" gives "docx".
    std::string lowered;
    for (char c : std::string_view(extension).substr(1))
        lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered == "docx" || lowered == "docm")
        return DocKind::Docx;
    if (lowered == "odt")
        return DocKind::Odt;
    if (lowered == "pdf")
        return DocKind::Pdf;
    return std::nullopt;
}

std::string_view main_part(DocKind kind)
{
    switch (kind) {
    case DocKind::Docx: return "word/document.xml";
    case DocKind::Odt: return "content.xml";
    // A PDF is no zip archive, so it falls through to the empty name; extract_text branches off to
    // pdf_text before it asks for a part.
    case DocKind::Pdf: break;
    }
    return {};
}

Error not_a_document_error(std::filesystem::path const& path, std::string_view reason)
{
    return Error::format(ErrorKind::Parse, "{} does not open as a document ({})", path.string(), reason);
}

Error missing_part_error(std::filesystem::path const& path, std::string_view part)
{
    return Error::format(ErrorKind::Parse, "{} has no {}; it may be damaged", path.string(), part);
}

Error pdf_read_error(std::filesystem::path const& path, std::string_view reason)
{
    return Error::format(ErrorKind::Parse, "{} could not be read as a PDF ({})", path.string(), reason);
}

Error pdf_unreadable_error(std::filesystem::path const& path)
{
    return Error::format(ErrorKind::Parse, "{} could not be read as a PDF", path.string());
}

Error part_too_large_error(std::filesystem::path const& path, std::string_view part)
{
    return Error::format(ErrorKind::Unsupported,
        "{} is too large to read here: its {} unpacks to more than 256 MB", path.string(), part);
}

} // namespace qlm::documents
