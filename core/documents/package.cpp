/*
 * Writes zip-based documents in two ways: replacing one part inside an existing archive, or
 * building a small new archive from plain text. Replacement copies the other entries into a
 * temporary file beside the document, syncs it and renames it over the original, so a failure
 * before the rename leaves the old document as it was. Creation turns each line into a paragraph,
 * wraps the paragraphs in fixed XML, assembles the archive in memory and hands the bytes to the
 * atomic file writer. In both, libzip reads the sources when the archive is closed, so buffers and
 * the input archive must live until then.
 */
#include "core/documents/documents.hpp"
#include "core/documents/zip_archive.hpp"

#include "core/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qlm::documents {

namespace {

// For a Unix entry the file mode sits in the upper 16 bits of the external attributes: octal
// 100644, a regular file with mode 0644, becomes 0x81A40000.
constexpr zip_uint32_t REGULAR_0644 = 0100644u << 16;

// 1980-01-01 00:00:00, the earliest time a zip entry holds, as the local time it is stored in.
std::time_t zip_epoch()
{
    std::tm start {};
    // tm_year counts from 1900, and tm_isdst of -1 below leaves it to mktime to work out whether
    // daylight saving applied.
    start.tm_year = 80;
    start.tm_mon = 0;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    return std::mktime(&start);
}

// Reads the error kept in the archive handle, so it must be called while that handle is still
// open.
Error archive_error(zip_t* archive, std::filesystem::path const& path)
{
    return Error::format(ErrorKind::Io, "{}: {}", path.string(), detail::zip_reason(archive));
}

// The file must be in the document's own folder, because rename replaces atomically only within
// one file system. The process id keeps two processes apart, the atomic counter two calls within
// one process.
std::filesystem::path temporary_beside(std::filesystem::path const& path)
{
    static std::atomic<unsigned> count {0};
    // Cut to 180 bytes so that the suffix still fits into the 255 bytes Linux file systems
    // commonly allow for a name.
    auto name = path.filename().string().substr(0, 180);
    return path.parent_path() / fmt::format("{}.qlm-tmp.{}-{}", name, ::getpid(), ++count);
}

// Removes the temporary file unless it has become the document.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    // A copy would unlink the same path a second time, possibly after it had been kept.
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;
    ~TemporaryFile()
    {
        // The result of unlink is ignored: when an early failure comes before libzip has written
        // anything, there is no file to remove.
        if (!m_kept)
            ::unlink(m_path.c_str());
    }

    std::filesystem::path const& path() const { return m_path; }
    // Call this only after the rename has succeeded; from then on the temporary name no longer
    // exists.
    void keep() { m_kept = true; }

private:
    std::filesystem::path m_path;
    bool m_kept = false;
};

// The written temporary file on disk with the document's mode, before it replaces the document.
Result<> settle(std::filesystem::path const& temp, mode_t mode)
{
    // Read-only access is enough here, since fchmod and fsync need just a descriptor.
    int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, temp.string()));
    int failed = 0;
    // The sync must come before the rename. Otherwise a power loss could leave the document's name
    // on a file whose data never reached the disk. errno is saved at once because close may
    // overwrite it.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        failed = errno;
    ::close(fd);
    if (failed)
        return fail(Error::from_errno(failed, temp.string()));
    return {};
}

// Syncing the folder makes the rename itself durable, as the new name is folder data and not file
// data.
void sync_folder(std::filesystem::path const& folder)
{
    // A bare name such as "a.docx" has an empty parent path, which stands for the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The rename is done; a folder that cannot be synced is as durable as its file system allows.
    (void)::fsync(fd);
    ::close(fd);
}

// Adds one entry from memory. The path serves error messages only; permissions asks for Unix mode
// 0644 to be recorded, which replace_zip_part wants and build_package does not.
Result<> add_entry(zip_t* archive, std::filesystem::path const& path, char const* name,
    std::string_view content, zip_int32_t method, bool permissions)
{
    // The last argument, 0, means libzip neither copies nor frees the bytes. The caller must keep
    // content alive and unchanged until zip_close has run.
    auto* source = detail::zip().zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source)
        return fail(archive_error(archive, path));
    auto index = detail::zip().zip_file_add(archive, name, source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds, so after a failure it is
        // still ours to free.
        detail::zip().zip_source_free(source);
        return fail(archive_error(archive, path));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    // The fixed time makes the entry independent of the clock: the same content does not differ by
    // the moment it was written.
    if (detail::zip().zip_set_file_compression(archive, entry, method, 0) != 0
        || detail::zip().zip_file_set_mtime(archive, entry, zip_epoch(), 0) != 0
        || (permissions
            && detail::zip().zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, REGULAR_0644)
                != 0))
        return fail(archive_error(archive, path));
    return {};
}

// Every other entry keeps its compressed bytes, checksum, method, time and attributes.
Result<> copy_entry(zip_t* out, zip_t* in, zip_uint64_t index, std::filesystem::path const& path)
{
    zip_stat_t stat;
    // The raw flag returns the name's bytes as stored, without conversion to UTF-8.
    if (detail::zip().zip_stat_index(in, index, ZIP_FL_ENC_RAW, &stat) != 0)
        return fail(archive_error(in, path));
    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    // Read from the input entry so that the system byte and attributes can be set again on the
    // copy; a new entry would start with the library's defaults.
    if (detail::zip().zip_file_get_external_attributes(in, index, 0, &opsys, &attributes) != 0)
        return fail(archive_error(in, path));
    // ZIP_FL_COMPRESSED passes the packed bytes through without unpacking them. The source refers
    // to the input archive, which must stay open until the output is closed. Start 0 and length -1
    // mean the whole entry.
    auto* source = detail::zip().zip_source_zip(out, in, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!source)
        return fail(archive_error(out, path));
    auto added = detail::zip().zip_file_add(out, stat.name, source, ZIP_FL_ENC_GUESS);
    if (added < 0) {
        detail::zip().zip_source_free(source);
        return fail(archive_error(out, path));
    }
    auto entry = static_cast<zip_uint64_t>(added);
    // A stored entry stays stored: left to its default, the library would deflate it.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_STORE
        && detail::zip().zip_set_file_compression(out, entry, ZIP_CM_STORE, 0) != 0)
        return fail(archive_error(out, path));
    // The time is set only if the input reports one.
    if (((stat.valid & ZIP_STAT_MTIME) && detail::zip().zip_file_set_mtime(out, entry, stat.mtime, 0) != 0)
        || detail::zip().zip_file_set_external_attributes(out, entry, 0, opsys, attributes) != 0)
        return fail(archive_error(out, path));
    return {};
}

} // namespace

// Rewrites the archive with one part exchanged and the entries in their old order. The content
// must stay valid for the whole call, since it is read at zip_close and not when the entry is
// added.
Result<> replace_zip_part(std::filesystem::path const& path, std::string_view part, std::string_view content)
{
    // Declared before the output so that it is destroyed after it; the copied entries read from
    // this archive until the output is closed.
    auto in = QLM_TRY(detail::open_package(path));
    struct stat info { };
    // The mode is taken from the original now, because the rename later puts a new file with its
    // own mode in its place.
    if (::stat(path.c_str(), &info) != 0)
        return fail(Error::from_errno(errno, path.string()));

    // From here each early return removes the temporary file through the destructor.
    TemporaryFile temp(temporary_beside(path));
    int code = 0;
    // ZIP_EXCL refuses a name that already exists, so a leftover file is not overwritten.
    zip_t* raw = detail::zip().zip_open(temp.path().c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!raw)
        return failf(ErrorKind::Io, "{}: {}", temp.path().string(), detail::zip_reason(code));
    detail::Archive out(raw);
    std::string name(part);
    bool replaced = false;
    auto entries = detail::zip().zip_get_num_entries(in.get(), 0);
    for (zip_int64_t index = 0; index < entries; ++index) {
        auto entry = static_cast<zip_uint64_t>(index);
        // Raw names are compared byte for byte with the wanted part, so case matters.
        char const* entry_name = detail::zip().zip_get_name(in.get(), entry, ZIP_FL_ENC_RAW);
        if (!entry_name)
            return fail(archive_error(in.get(), path));
        // The flag limits the replacement to the first entry of that name.
        if (name == entry_name && !replaced) {
            QLM_TRY(add_entry(out.get(), path, entry_name, content, ZIP_CM_DEFLATE, true));
            replaced = true;
        } else {
            QLM_TRY(copy_entry(out.get(), in.get(), entry, path));
        }
    }
    // The new content would otherwise be dropped without a word.
    if (!replaced)
        return fail(missing_part_error(path, part));
    // The library writes the archive to a file of its own beside the temporary one and renames it.
    if (detail::zip().zip_close(out.get()) != 0)
        return fail(archive_error(out.get(), temp.path()));
    // zip_close freed the archive; the handle only lets go of it.
    (void)out.release();
    // The mask keeps the permission, set-id and sticky bits and drops the file type. This waits
    // for zip_close, since before it the finished archive is not yet under the temporary name.
    QLM_TRY(settle(temp.path(), info.st_mode & 07777));
    if (::rename(temp.path().c_str(), path.c_str()) != 0)
        return fail(Error::from_errno(errno, fmt::format("replacing {}", path.string())));
    // The folder is synced afterwards as a best effort: the document has already been replaced, so
    // no error is reported from there.
    temp.keep();
    sync_folder(path.parent_path());
    return {};
}

namespace {

// The entry owns its content because add_entry lends those bytes to libzip; the vector in
// write_document outlives the build. The name is a plain pointer and is given string literals.
struct NewEntry {
    char const* name;
    std::string content;
    zip_int32_t method;
};

// The whole archive in memory: new documents are small.
Result<std::string> build_package(std::filesystem::path const& path, std::vector<NewEntry> const& entries)
{
    // No archive has been opened on this route, so the library is loaded here before its functions
    // are called.
    QLM_TRY(detail::load_zip());
    zip_error_t error;
    detail::zip().zip_error_init(&error);
    auto* buffer = detail::zip().zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        return failf(ErrorKind::Io, "{}: {}", path.string(), detail::zip().zip_error_strerror(&error));
    // ZIP_TRUNCATE starts an empty archive whatever the buffer holds. On failure the buffer still
    // belongs to us and is freed by hand.
    zip_t* raw = detail::zip().zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!raw) {
        detail::zip().zip_source_free(buffer);
        return failf(ErrorKind::Io, "{}: {}", path.string(), detail::zip().zip_error_strerror(&error));
    }
    // The open archive owns the first reference and zip_close drops it. This second one keeps the
    // buffer alive so that the finished bytes can be read back.
    detail::zip().zip_source_keep(buffer);
    struct SourceCloser {
        void operator()(zip_source_t* source) const { detail::zip().zip_source_free(source); }
    };
    std::unique_ptr<zip_source_t, SourceCloser> kept(buffer);
    // Declared after the kept reference, so on an early return the archive goes first and the
    // buffer last.
    detail::Archive archive(raw);
    for (auto const& entry : entries)
        QLM_TRY(add_entry(archive.get(), path, entry.name, entry.content, entry.method, false));
    if (detail::zip().zip_close(archive.get()) != 0)
        return fail(archive_error(archive.get(), path));
    // zip_close freed the archive; the handle only lets go of it.
    (void)archive.release();

    // The buffer holds the finished archive only after zip_close, hence reading starts here.
    if (detail::zip().zip_source_open(buffer) != 0)
        return failf(ErrorKind::Io, "{}: {}", path.string(),
            detail::zip().zip_error_strerror(detail::zip().zip_source_error(buffer)));
    std::string bytes;
    char chunk[65536];
    for (;;) {
        // A negative count is an error, zero the end; a short read is appended by its real length.
        auto got = detail::zip().zip_source_read(buffer, chunk, sizeof chunk);
        if (got < 0) {
            detail::zip().zip_source_close(buffer);
            return failf(ErrorKind::Io, "{}: {}", path.string(),
                detail::zip().zip_error_strerror(detail::zip().zip_source_error(buffer)));
        }
        if (got == 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    detail::zip().zip_source_close(buffer);
    return bytes;
}

constexpr std::string_view XML_HEAD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view ODF_HEAD = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Declares the type of each entry by extension. The override marks word/document.xml as the main
// document, which the general "xml" type would not tell a reader.
std::string content_types()
{
    return fmt::format(
        R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)",
        XML_HEAD);
}

// Points from the package to its main document. The target must match the entry name used in
// write_document and the one main_part returns.
std::string package_relationships()
{
    return fmt::format(
        R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)",
        XML_HEAD);
}

// The section properties close the body. Lengths are twentieths of a point, 1440 to the inch:
// 12240 by 15840 is 8.5 by 11 inches, with margins of one inch.
std::string word_document(std::string_view text)
{
    return fmt::format(
        R"({}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{}<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/></w:sectPr></w:body></w:document>)",
        XML_HEAD, docx_body(text));
}

std::string odf_manifest()
{
    return fmt::format(
        R"({}<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)",
        ODF_HEAD);
}

// The styles H1 to H3 are defined here and used by name in odt_paragraph, so a further heading
// level needs a change in both.
std::string odf_content(std::string_view text)
{
    return fmt::format(
        R"({}<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"><office:automatic-styles><style:style style:name="H1" style:family="paragraph"><style:text-properties fo:font-size="18pt" fo:font-weight="bold"/></style:style><style:style style:name="H2" style:family="paragraph"><style:text-properties fo:font-size="15pt" fo:font-weight="bold"/></style:style><style:style style:name="H3" style:family="paragraph"><style:text-properties fo:font-size="13pt" fo:font-weight="bold"/></style:style></office:automatic-styles><office:body><office:text>{}</office:text></office:body></office:document-content>)",
        ODF_HEAD, odt_body(text));
}

// Half-points: 36, 30 and 26 are the 18, 15 and 13 points of the ODT styles. Indexed by level
// minus one, so it needs one item for each level heading_level accepts.
constexpr std::string_view HEADING_SIZES[] = {"36", "30", "26"};

} // namespace

// One to three "#" followed by a space make a heading: "## Plan" gives level 2 and "Plan".
// "#Plan", "#### Plan" and a line of nothing but "#" remain ordinary text.
std::optional<std::pair<int, std::string_view>> heading_level(std::string_view line)
{
    auto marks = line.find_first_not_of('#');
    // The npos test must precede line[marks], which would otherwise read past the end.
    if (marks == 0 || marks == std::string_view::npos || marks > 3 || line[marks] != ' ')
        return std::nullopt;
    return std::pair {static_cast<int>(marks), line.substr(marks + 1)};
}

std::string docx_paragraph(std::string_view line)
{
    if (auto heading = heading_level(line))
        return fmt::format(
            R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="{}"/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r></w:p>)",
            HEADING_SIZES[heading->first - 1], escape_xml(heading->second));
    // Without xml:space="preserve" a word processor may drop spaces at either end of the line.
    return fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", escape_xml(line));
}

std::string odt_paragraph(std::string_view line)
{
    if (auto heading = heading_level(line))
        return fmt::format(R"(<text:h text:style-name="H{0}" text:outline-level="{0}">{1}</text:h>)",
            heading->first, escape_xml(heading->second));
    return fmt::format("<text:p>{}</text:p>", escape_xml(line));
}

// Each line becomes its own paragraph, so an empty line turns into an empty paragraph.
std::string docx_body(std::string_view text)
{
    std::string body;
    for (auto line : split_lines(text))
        body += docx_paragraph(line);
    return body;
}

std::string odt_body(std::string_view text)
{
    std::string body;
    for (auto line : split_lines(text))
        body += odt_paragraph(line);
    return body;
}

// Creates a whole new document from plain text, with the format chosen by the extension.
// Unsuitable names and PDFs are refused before any work is done.
Result<> write_document(std::filesystem::path const& path, std::string_view text)
{
    auto kind = document_kind(path);
    if (!kind)
        return fail("not a document file name", ErrorKind::InvalidInput);
    if (*kind == DocKind::Pdf)
        return fail(
            "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from "
            "the word processor.",
            ErrorKind::Unsupported);
    std::vector<NewEntry> entries;
    // Order and method matter for ODT: the mimetype entry comes first and uncompressed, so that
    // the type can be read at a fixed place near the start of the file.
    if (*kind == DocKind::Docx)
        entries = {{"[Content_Types].xml", content_types(), ZIP_CM_DEFLATE},
            {"_rels/.rels", package_relationships(), ZIP_CM_DEFLATE},
            {"word/document.xml", word_document(text), ZIP_CM_DEFLATE}};
    else
        entries = {{"mimetype", "application/vnd.oasis.opendocument.text", ZIP_CM_STORE},
            {"META-INF/manifest.xml", odf_manifest(), ZIP_CM_DEFLATE},
            {"content.xml", odf_content(text), ZIP_CM_DEFLATE}};
    auto bytes = QLM_TRY(build_package(path, entries));
    // Through the atomic writer: a failed write never destroys an older file of that name.
    return fs::replace_file(path, bytes);
}

} // namespace qlm::documents
