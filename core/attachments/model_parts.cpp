/*
 * Turns the attachments of a message into model parts. parts_for_model takes the names in order,
 * finds each file's type from its first bytes or its name, and tries text, picture, PDF and other
 * document in turn, ending with a note that the file cannot be read. PDF text comes from running
 * pdftotext, with the document reader as second choice for attached files. pdf_text_for_model does
 * the same job for base64 data, by way of a temporary file, and install_pdf_reader hands it to the
 * providers.
 */
#include "core/attachments/attachments.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/documents/documents.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/providers/openai.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace qlm::attachments {

namespace {

constexpr std::string_view TEXT_MIMES[] = {"application/xml", "application/json", "application/x-sh",
    "application/toml", "application/x-yaml", "application/javascript"};
// Needed beside the MIME types because an ending can map to something else: "main.ts" is
// video/mp2t in the MIME table, yet is taken as text through this list.
constexpr std::string_view TEXT_ENDINGS[]
    = {".md", ".rs", ".py", ".ts", ".toml", ".yaml", ".yml", ".csv", ".log"};
// pdftotext's output beyond this is not needed: the text is cut at 200,000 characters anyway.
constexpr std::size_t PDF_OUTPUT_LIMIT = 4 * 1024 * 1024;
// Holds for one run, so a message with three PDFs can wait up to three times as long.
constexpr auto PDF_TIME_LIMIT = std::chrono::seconds(60);

// Starts with a line break because it is appended straight to a label such as "[Attached file:
// a.txt]".
std::string fenced(std::string_view text)
{
    return fmt::format("\n```\n{}\n```", text);
}

chat::ContentPart text_part(std::string text)
{
    return chat::TextPart {std::move(text)};
}

// Judges by type and name alone; the caller also asks looks_binary before it treats the content as
// text.
bool text_like(std::string_view mime, std::string_view name)
{
    if (mime.starts_with("text/"))
        return true;
    for (auto m : TEXT_MIMES)
        if (mime == m)
            return true;
    for (auto ending : TEXT_ENDINGS)
        if (name.ends_with(ending))
            return true;
    return false;
}

// The label comes first in every outcome, so that even a model that cannot see the picture knows
// the name to give the picture tool.
std::vector<chat::ContentPart> picture_parts(
    std::filesystem::path const& path, std::string const& name, std::uint64_t size, bool sees_pictures)
{
    auto label
        = fmt::format("[Attached picture: {}. To change it, give the picture tool the name {}.]", name, name);
    if (!sees_pictures)
        return {text_part(label + " The model in use cannot see pictures.")};
    std::optional<std::pair<std::string, std::string>> prepared;
    // The size is tested before reading, so an oversized file is never loaded. Too large,
    // unreadable and undecodable all leave `prepared` empty and end in the same note.
    if (size <= PICTURE_FILE_LIMIT)
        if (auto bytes = fs::read_file(path))
            if (auto picture = picture_for_model(*bytes))
                prepared = std::move(*picture);
    if (!prepared)
        return {text_part(label + " It could not be opened as a picture here.")};
    return {text_part(label), chat::ImagePart {prepared->first, prepared->second, name}};
}

// The document reader's text; none for a file that is no document or cannot be read.
std::optional<std::string> document_text(std::filesystem::path const& path)
{
    auto extracted = documents::extract_text(path);
    // The outer result is a failed read, the inner optional a file that is no document; both
    // become none.
    if (!extracted || !*extracted)
        return std::nullopt;
    return std::move(**extracted);
}

// None only when a PDF meant to go whole cannot be read. The text path gives a part in every case,
// if need be one saying that no text was found.
std::optional<chat::ContentPart> pdf_part(
    std::filesystem::path const& path, std::string const& name, std::uint64_t size, bool sees_pictures)
{
    if (sees_pictures && size <= WHOLE_PDF_LIMIT) {
        auto bytes = fs::read_file(path);
        if (!bytes)
            return std::nullopt;
        return chat::DocumentPart {"application/pdf", encoding::base64_encode(*bytes), name};
    }
    // Without pdftotext (or when it fails) the document reader gives the text.
    auto text = pdf_text(path, true).or_else([&] { return document_text(path); }).value_or("");
    // Blank output from a pdftotext run that succeeded lands here too: the document reader is
    // asked only when pdf_text gives none, not when it gives empty text.
    if (text::trim(text).empty())
        return text_part(
            fmt::format("[Attached PDF: {}. No text could be extracted on this machine.]", name));
    return text_part(
        fmt::format("[Attached PDF: {}]", name) + fenced(text::first_chars(text, EXTRACTED_TEXT_CHARS)));
}

} // namespace

std::optional<std::string> pdf_text(std::filesystem::path const& path, bool layout)
{
    ProcessOptions options;
    options.program = "pdftotext";
    if (layout)
        options.args.push_back("-layout");
    options.args.push_back(path.string());
    // As the output name, "-" makes pdftotext write to standard output, which is the pipe read
    // here.
    options.args.push_back("-");
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    auto ran = Process::run(std::move(options), RunLimits {PDF_TIME_LIMIT, PDF_OUTPUT_LIMIT});
    if (!ran || !ran->status.success())
        return std::nullopt;
    // The output limit can fall inside a multi-byte character, so the bytes are made valid before
    // use as text.
    return text::to_valid_utf8(ran->stdout_bytes);
}

std::vector<chat::ContentPart> parts_for_model(std::filesystem::path const& account_dir,
    std::string_view session_id, std::vector<std::string> const& names, bool sees_pictures)
{
    std::vector<chat::ContentPart> parts;
    auto folder = files_dir(account_dir, session_id);
    if (!folder)
        return parts;
    for (auto const& given : names) {
        // Cleaned again here, so that a name like "../x" is looked up as "x" inside the chat's
        // folder.
        auto name = safe_file_name(given);
        auto path = *folder / name;
        struct stat info { };
        // A link or anything but a plain file is never read: uploads are plain files.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        auto size = static_cast<std::uint64_t>(info.st_size);
        auto read = fs::read_head(path, TEXT_CUT_BYTES);
        if (!read)
            continue;
        auto const& head = read->bytes;
        // Content wins over the name: a JPEG called "scan.pdf" is handled as a picture.
        auto mime = mime_from_bytes(head.substr(0, 16)).value_or(mime_for(name));

        // Both tests are needed. A PNG called "pic.md" is text-like by its ending, but the zero
        // bytes in its header send it on to the picture branch.
        if (text_like(mime, name) && !looks_binary(head)) {
            std::string text = text::to_valid_utf8(head);
            // `size` is that of the whole file, while `head` stops at 204,800 bytes; a file of
            // exactly that size is complete and gets no mark.
            if (size > TEXT_CUT_BYTES)
                text += "\n…[truncated at 200 KB]";
            parts.push_back(text_part(fmt::format("[Attached file: {}]", name) + fenced(text)));
            continue;
        }
        if (mime.starts_with("image/")) {
            for (auto& part : picture_parts(path, name, size, sees_pictures))
                parts.push_back(std::move(part));
            continue;
        }
        if (mime == "application/pdf") {
            if (auto part = pdf_part(path, name, size, sees_pictures))
                parts.push_back(std::move(*part));
            continue;
        }
        if (auto document = document_text(path)) {
            parts.push_back(text_part(fmt::format("[Attached document: {}]", name)
                + fenced(text::first_chars(*document, EXTRACTED_TEXT_CHARS))));
            continue;
        }
        // The size is rounded down: 1,535 bytes are given as 1 KB, and anything under 1,024 as 0
        // KB.
        parts.push_back(text_part(fmt::format("[Attached file: {} ({} KB). It is not text, a picture or a "
                                              "document, so its contents cannot be read. "
                                              "It is kept at {}.]",
            name, size / 1024, path.string())));
    }
    return parts;
}

std::string pdf_text_for_model(std::string_view name, std::string_view base64_data)
{
    std::string text;
    // Data that does not decode leaves `text` empty and ends in the "no text" answer below, as
    // does a failure to make or write the temporary file.
    if (auto bytes = encoding::base64_decode(base64_data)) {
        std::error_code code;
        std::string pattern = (std::filesystem::temp_directory_path(code) / "qlm-pdf-XXXXXX").string();
        // mkstemp creates the file and writes the chosen name over the X's in `pattern`, which is
        // then the path to read and to unlink.
        int fd = ::mkstemp(pattern.data());
        if (fd >= 0) {
            std::string_view data(reinterpret_cast<char const*>(bytes->data()), bytes->size());
            bool written = true;
            // write may take fewer bytes than it was given, so the rest is offered again until
            // none is left; a result of zero or less gives up.
            while (!data.empty() && written) {
                auto n = ::write(fd, data.data(), data.size());
                written = n > 0;
                if (written)
                    data.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
            if (written)
                text = pdf_text(pattern, false).value_or("");
            ::unlink(pattern.c_str());
        }
    }
    // Trimmed before the cut, so blank space at the start does not use up the character limit.
    auto kept = text::first_chars(text::trim(text), EXTRACTED_TEXT_CHARS);
    if (kept.empty())
        return fmt::format("[Attached PDF: {}. It has no text to read (probably scanned pages).]", name);
    return fmt::format("[Attached PDF: {}]", name) + fenced(kept);
}

void install_pdf_reader()
{
    providers::set_document_text(
        [](std::string_view title, std::string_view data) { return pdf_text_for_model(title, data); });
}

} // namespace qlm::attachments
