/*
 * Tests text extraction from Word, OpenDocument and PDF files, from the smallest step outward. The
 * first tests pass strings to the extension check, the XML tokenizer, the entity and attribute
 * helpers and part_text; the later ones write files into a scratch folder and read them through
 * extract_text or read_zip_part. extract_text answers in two layers: an empty optional for a path
 * of no known kind, otherwise a result with the text or an error. The PDF tests also share a
 * helper setting, which their fixture puts back.
 */
#include "core/documents/documents.hpp"

#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/attachments/pictures.hpp"
#include "tests/unit/documents/packages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qlm::documents {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// The last dot decides, so x.docx.txt is no document, and a name that is nothing but an extension,
// such as .docx, has no kind. Extension bytes that are not UTF-8 must give no kind either, rather
// than a failure.
TEST(DocumentKind, ByExtensionInAnyCase)
{
    struct Case {
        char const* path;
        std::optional<DocKind> kind;
    };
    Case const cases[] = {
        {"Report.DOCX", DocKind::Docx},
        {"/a/b/macro.docm", DocKind::Docx},
        {"notes.ODT", DocKind::Odt},
        {"scan.Pdf", DocKind::Pdf},
        {".docx", std::nullopt},
        {"archive.zip", std::nullopt},
        {"README", std::nullopt},
        {"..", std::nullopt},
        {"x.docx.txt", std::nullopt},
        {"bad.\xff\xfe", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(document_kind(c.path), c.kind);
    }
    // The outer optional is empty here, which differs from a result that carries an error.
    EXPECT_FALSE(extract_text("archive.zip"));
    EXPECT_FALSE(extract_text(".docx"));
}

// The numbers are byte offsets into xml, start included and end excluded. The declaration takes 21
// bytes and the comment 10, and neither gives a token, so the a tag spans 31 to 40 and the text
// after it 40 to 46, still escaped.
TEST(XmlScanner, TokensSpansAndOddTags)
{
    std::string xml
        = R"(<?xml version="1.0"?><!-- c --><a x="1">t&amp;<b/><c  y='2' / ></c ><d a=">">q</d><e)";
    auto tokens = tokenize_xml(xml);
    std::vector<XmlToken> expected = {
        XmlStart {"a", R"( x="1")", 31, 40, false},
        XmlText {40, 46},
        XmlStart {"b", "", 46, 50, true},
        // Only a "/" right before the ">" makes a tag self-closing.
        XmlStart {"c", "  y='2' / ", 50, 63, false},
        XmlEnd {"c"},
        // A ">" inside a value ends the tag early.
        XmlStart {"d", " a=\"", 68, 75, false},
        XmlText {75, 78},
        XmlEnd {"d"},
    };
    // The d tag ends early at 75, so the closing quote, the second ">" and the q become the text
    // from 75 to 78.
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(xml.substr(40, 6), "t&amp;");
    // The unclosed "<e" gives nothing; a name ends at Unicode white space too.
    auto spaced = tokenize_xml("<w:t\u3000a=\"1\">");
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(std::get<XmlStart>(spaced[0]).name, "w:t");
    EXPECT_TRUE(tokenize_xml("").empty());
}

// Unescaping is a single pass: the ampersand that comes out of "&amp;lt;" is not read again, so
// the result is "&lt;". What is not a known entity stays as written, including names in capitals
// and a reference without its semicolon.
TEST(XmlText, UnescapeEscapeAndAttributes)
{
    struct Case {
        char const* in;
        char const* out;
    };
    // Numeric references must name a real code point: D800 is a surrogate, 1114112 is 0x110000 and
    // so one past the last code point, and 99999999999 does not fit in 32 bits. The x of a
    // hexadecimal reference must be lower case.
    Case const cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&#65;&#x42;", "AB"},
        {"&#X41;", "&#X41;"},
        {"&nbsp;", "&nbsp;"},
        {"&#xD800;", "&#xD800;"},
        {"&#1114112;", "&#1114112;"},
        {"&#99999999999;", "&#99999999999;"},
        {"&#;", "&#;"},
        {"R&D", "R&D"},
        {"a & b", "a & b"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&AMP;", "&AMP;"},
        {"x &amp", "x &amp"},
        {"&#x1F600;", "\U0001F600"},
        {"plain", "plain"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unescape_xml(c.in), c.out);
    }
    // Both kinds of quote stay as they are, so this escaping is for element text rather than
    // attribute values.
    EXPECT_EQ(escape_xml("a<b>&\"'"), "a&lt;b&gt;&amp;\"'");
    EXPECT_EQ(attr_value(R"( text:style-name="P1" text:c="3")", "text:c"), "3");
    // A value counts when it stands in double quotes and the closing one is there. It comes back
    // still escaped, so callers unescape it themselves.
    EXPECT_EQ(attr_value(R"( a='1')", "a"), std::nullopt);
    EXPECT_EQ(attr_value(R"( a="1)", "a"), std::nullopt);
    EXPECT_EQ(attr_value(R"( a="&amp;")", "a"), "&amp;");
    std::string part = "<w:t>a&amp;b</w:t><w:t>c</w:t>";
    // The ranges index the raw part: 5 to 12 covers the escaped "a&amp;b", 23 to 24 covers "c".
    // Unescaping follows the cutting, so it does not shift the offsets.
    EXPECT_EQ(run_texts(part, {{5, 12}, {23, 24}}), (std::vector<std::string> {"a&b", "c"}));
}

TEST(PartText, WordCases)
{
    struct Case {
        char const* name;
        std::string body;
        std::string text;
    };
    // Makes a run with a property block before its text. The text is not escaped, so a case can
    // pass entities.
    auto r = [](std::string const& t) {
        return "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>";
    };
    // Cells join with a bar, rows with a newline, and two paragraphs in one cell with a space, as
    // in "c c2". Blank paragraphs at the start and end vanish, and the five in the middle shrink
    // to one empty line. Spaces at the end of "one" go, while the tab and space before "two" stay.
    Case const cases[] = {
        {"runs join", "<w:p>" + r("Hel") + r("lo ") + r("world") + "</w:p>", "Hello world"},
        {"tracked deletion and field",
            "<w:p>" + r("kept") + "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
                + "<w:r><w:instrText> PAGE </w:instrText></w:r></w:p>",
            "kept"},
        {"table",
            "<w:tbl><w:tr><w:tc><w:p>" + r("a") + "</w:p></w:tc><w:tc><w:p>" + r("b") + "</w:p></w:tc></w:tr>"
                + "<w:tr><w:tc><w:p>" + r("c") + "</w:p><w:p>" + r("c2") + "</w:p></w:tc><w:tc><w:p>" + r("d")
                + "</w:p></w:tc></w:tr></w:tbl>",
            "a | b\nc c2 | d"},
        {"empty cell",
            "<w:tbl><w:tr><w:tc><w:p>" + r("a") + "</w:p></w:tc><w:tc><w:p/></w:tc><w:tc><w:p>" + r("c")
                + "</w:p></w:tc></w:tr></w:tbl>",
            "a | | c"},
        {"blank paragraphs",
            "<w:p/><w:p>" + r("one  ") + "</w:p><w:p/><w:p/><w:p></w:p><w:p/><w:p/><w:p>" + r("\t two")
                + "</w:p><w:p/>",
            "one\n\n\t two"},
        {"breaks and tabs", "<w:p>" + r("a") + "<w:r><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>",
            "a\nb\tc"},
        {"entities", "<w:p>" + r("R&amp;D &lt;x&gt; &#65;") + "</w:p>", "R&D <x> A"},
        {"section break",
            "<w:p><w:pPr><w:sectPr/></w:pPr>" + r("first") + "</w:p><w:p>" + r("second")
                + "</w:p><w:sectPr/>",
            "first\nsecond"},
        {"unclosed tag", "<w:p>" + r("before") + "</w:p><w:p><w:r><w:t>after</w:t", "before\nafter"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case the wrapper's closing tags follow the broken-off end tag, which then
        // runs on to the ">" of the body's end tag. No paragraph end is seen after that, yet
        // "after" must still come out.
        EXPECT_EQ(part_text(test::word_xml(c.body), DocKind::Docx), c.text);
    }
}

TEST(PartText, OpenDocumentCases)
{
    struct Case {
        char const* name;
        std::string body;
        std::string text;
    };
    // The text:c count repeats the space: 3 gives three, a missing or unreadable count gives one,
    // and 500 is cut to 200, so a tiny file cannot ask for endless spaces. A self-closing cell
    // adds no column, so a and c stand side by side; the empty Word cell above has separate
    // opening and closing tags and keeps its place.
    Case const cases[] = {
        {"headings and spans",
            R"(<text:h text:outline-level="1">Title</text:h><text:p>a <text:span>b</text:span></text:p>)",
            "Title\na b"},
        {"spaces",
            R"(<text:p>a<text:s text:c="3"/>b<text:s/>c<text:s text:c="500"/>d<text:s text:c="x"/>e</text:p>)",
            "a   b c" + std::string(200, ' ') + "d e"},
        {"empty cell",
            "<table:table><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
            "<table:table-cell/><table:table-cell><text:p>c</text:p></table:table-cell></table:table-row>"
            "</table:table>",
            "a | c"},
        {"text outside paragraphs", "<text:sequence-decls>x</text:sequence-decls><text:p>in</text:p>", "in"},
        {"line break and tab", "<text:p>a<text:line-break/>b<text:tab/>c</text:p><text:p/>", "a\nb\tc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(part_text(test::odf_xml(c.body), DocKind::Odt), c.text);
    }
}

TEST(ReadDocuments, PackagesAndTheirFailures)
{
    TempDir dir;
    // A .docm name takes the same path as .docx, so the macro part in the package must not disturb
    // the text.
    auto docx = dir.path() / "report.docm";
    test::write_docx(docx, "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
    EXPECT_EQ(extract_text(docx).value(), "Hello");
    auto odt = dir.path() / "notes.odt";
    test::write_odt(odt, "<text:p>Notes</text:p>");
    EXPECT_EQ(extract_text(odt).value(), "Notes");

    auto hollow = dir.path() / "hollow.docx";
    // This one is a valid zip without the main part, while plain.odt below has a known extension
    // but is no zip at all.
    test::write_zip(hollow, {{"word/other.xml", "<x/>"}});
    auto plain = dir.path() / "plain.odt";
    ASSERT_TRUE(fs::write_unshared_file(plain, "just some text"));
    auto latin = dir.path() / "latin.docx";
    // The byte E9 opens a three-byte sequence in UTF-8, and the "<" after it breaks that sequence.
    test::write_zip(latin, {{"word/document.xml", "<w:t>caf\xe9</w:t>"}});

    struct Case {
        char const* name;
        stdfs::path path;
        std::string message; // a prefix
    };
    Case const cases[] = {
        {"missing part", hollow, hollow.string() + " has no word/document.xml; it may be damaged"},
        {"not a zip", plain, plain.string() + " does not open as a document (Not a zip archive)"},
        {"missing file", dir.path() / "gone.docx", (dir.path() / "gone.docx").string() + ": No such file"},
        {"not UTF-8", latin, "stream did not contain valid UTF-8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = extract_text(c.path);
        // The extension is known in each case, so the outer optional must be filled and the inner
        // result must hold the error.
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().message().starts_with(c.message)) << result->error().message();
    }
}

// The part is stored, not deflated, so its run of 400 letters can be found in the archive bytes.
// Overwriting one letter leaves the sizes and offsets intact, and just the checksum no longer
// fits.
TEST(ReadDocuments, ACorruptedPartFailsItsChecksum)
{
    TempDir dir;
    auto path = dir.path() / "bad.docx";
    std::string text = "<w:p><w:r><w:t>" + std::string(400, 'a') + "</w:t></w:r></w:p>";
    test::write_zip(path, {{"word/document.xml", test::word_xml(text), true}});
    auto bytes = fs::read_file(path).value();
    auto at = bytes.find(std::string(400, 'a'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = 'b';
    ASSERT_TRUE(fs::write_unshared_file(path, bytes));
    auto result = read_zip_part(path, "word/document.xml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid checksum");
}

// A part of 1 GiB of zeros packs to about a megabyte; it is refused without being unpacked.
TEST(ReadDocuments, SlowAPartThatUnpacksTooLargeIsRefused)
{
    TempDir dir;
    auto path = dir.path() / "bomb.docx";
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_TRUE(archive);
    // State of the data source: the bytes still to be handed out, starting at 1 GiB. libzip pulls
    // them during zip_close, so the object has to live until that call returns.
    struct Zeros {
        std::uint64_t left = 1ull << 30;
    } zeros;
    // The lambda captures nothing, because libzip takes a plain function pointer; the state comes
    // in as the first argument instead.
    auto callback
        = [](void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) -> zip_int64_t {
        auto* z = static_cast<Zeros*>(state);
        switch (command) {
        case ZIP_SOURCE_READ: {
            // Hands out at most what is left. Once left is 0 the read returns 0, which tells
            // libzip that the data has ended.
            auto n = std::min<std::uint64_t>(length, z->left);
            std::memset(data, 0, n);
            z->left -= n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            // zip_stat_init marks no field as valid, so libzip learns the size by reading the data
            // to its end.
            zip_stat_init(st);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SUPPORTS:
            // The -1 ends the variable argument list. Seeking is not among the commands, so the
            // data is read from front to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: return 0;
        }
    };
    auto* source = zip_source_function(archive, callback, &zeros);
    auto index = zip_file_add(archive, "word/document.xml", source, 0);
    ASSERT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    ASSERT_EQ(zip_close(archive), 0);
    // Checks the setup: with an archive below 8 MiB, the refusal that follows must come from the
    // unpacked size, four times the limit, and not from the size of the file.
    ASSERT_LT(stdfs::file_size(path), 8u * 1024 * 1024);

    auto result = read_zip_part(path, "word/document.xml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
        path.string() + " is too large to read here: its word/document.xml unpacks to more than 256 MB");
}

// Gives each test a scratch folder and the built PDF helper. TearDown sets the helper again
// because a test may have replaced it, and the setting would otherwise carry over into later
// tests.
class Pdfs : public testing::Test {
protected:
    void SetUp() override { set_pdf_helper(QLM_PDF_HELPER); }
    void TearDown() override { set_pdf_helper(QLM_PDF_HELPER); }

    stdfs::path put(std::string const& name, std::string const& bytes)
    {
        auto path = m_dir.path() / name;
        // EXPECT rather than ASSERT, since a function that returns a value cannot use the ASSERT
        // macros.
        EXPECT_TRUE(fs::write_unshared_file(path, bytes));
        return path;
    }
    stdfs::path script(std::string const& name, std::string const& body)
    {
        auto path = put(name, "#!/bin/sh\n" + body + "\n");
        // The helper is started as a program, so the script needs its execute permission.
        stdfs::permissions(path, stdfs::perms::owner_all);
        return path;
    }

    TempDir m_dir;
};

// Reads the same file with the pdftotext command as an independent reference. Form feeds are
// trimmed along with spaces and newlines because the command ends a page with one.
std::string pdftotext(stdfs::path const& path)
{
    std::string out;
    auto* pipe = ::popen(("pdftotext '" + path.string() + "' - 2>/dev/null").c_str(), "r");
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    auto trimmed = out.substr(0, out.find_last_not_of(" \n\f") + 1);
    return trimmed.substr(trimmed.find_first_not_of(" \n\f"));
}

TEST_F(Pdfs, TextPicturesAndDamage)
{
    auto text = put("text.pdf", attachments::test::pdf("Quarterly figures"));
    EXPECT_EQ(extract_text(text).value(), "Quarterly figures");
    EXPECT_EQ(extract_text(text).value(), pdftotext(text));

    auto png = put("scan.png", attachments::test::png(30, 20));
    auto scan = m_dir.path() / "scan.pdf";
    // The PDF holds a picture and no text layer, so the outcome is the NO_PDF_TEXT notice as a
    // successful result, not an error.
    ASSERT_EQ(std::system(("img2pdf '" + png.string() + "' -o '" + scan.string() + "'").c_str()), 0);
    EXPECT_EQ(extract_text(scan).value(), NO_PDF_TEXT);

    auto whole = attachments::test::pdf("Cut off");
    // Twenty bytes keep the beginning of the file and lose its objects, so it fails as damaged,
    // with a message unlike that of a missing file.
    auto cut = put("cut.pdf", whole.substr(0, 20));
    auto damaged = extract_text(cut).value();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(
        damaged.error().message(), cut.string() + " could not be read as a PDF (it is damaged or not a PDF)");
    auto missing = extract_text(m_dir.path() / "gone.pdf").value();
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message(), (m_dir.path() / "gone.pdf").string() + ": No such file or directory");
}

TEST_F(Pdfs, ACrashingOrStalledReaderIsContained)
{
    auto file = put("any.pdf", attachments::test::pdf("x"));
    struct Case {
        char const* name;
        std::string body;
    };
    // In the shell "$$" is the script's own process id, so the first script kills itself. With
    // exec, sleep takes over the shell's process, and ending the helper leaves no sleeping child
    // behind.
    Case const cases[] = {
        {"crash", "kill -SEGV $$"},
        {"hang", "exec sleep 1000"},
        {"odd exit", "exit 7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 300 ms ends the hanging script long before its 1000 seconds are over. The
        // PDF itself is sound, so each failure stems from the helper.
        set_pdf_helper(script(std::string(c.name) + ".sh", c.body), std::chrono::milliseconds(300));
        auto result = extract_text(file).value();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), file.string() + " could not be read as a PDF");
    }
    // A helper that cannot be started must give the same message as one that crashes.
    set_pdf_helper(m_dir.path() / "no-such-helper");
    EXPECT_EQ(extract_text(file).value().error().message(), file.string() + " could not be read as a PDF");
}

} // namespace
} // namespace qlm::documents
