/*
 * Tests the editing and writing of .docx and .odt files at two levels. The plain tests pass XML
 * strings to the functions that change one part; the Packages tests work on real archives in a
 * temporary directory and read them back with extract_text, libzip, unzip and Python's document
 * libraries. Between them they hold an edit to three promises: only the main part changes, a
 * failure leaves the file as it was, and concurrent or interrupted edits neither lose text nor
 * break the archive.
 */
#include "core/documents/documents.hpp"

#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/documents/packages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace qlm::documents {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// Returns what the command prints, with its error output mixed in. A command that fails or is
// killed is recorded as a test failure, but the output is still returned, so the caller's own
// comparison shows it too.
std::string run(std::string const& command)
{
    std::string out;
    auto* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << command << " failed:\n" << out;
    return out;
}

// What python3-docx or python3-odf reads in the file: one line per paragraph.
std::string python(std::string const& script, stdfs::path const& file)
{
    // The script stands between single quotes in the shell command, so neither it nor the path may
    // contain one; the two readers below use double quotes throughout.
    return run("/usr/bin/python3 -c '" + script + "' '" + file.string() + "'");
}

// Prints the style, then one mark for each run, then the text. A bold run of 18 points followed by
// nothing else gives "Normal [b18] Title"; a run with neither gives an empty mark.
constexpr char const* DOCX_READER = R"(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs:
    runs = ",".join(("b" if r.bold else "") + (str(int(r.font.size.pt)) if r.font.size else "") for r in p.runs)
    print(p.style.name, "[" + runs + "]", p.text)
)";

// Only headings have an outline level. For a paragraph that field is printed empty, which is why
// the expected lines have two blanks after "p", and three when the style is missing as well.
constexpr char const* ODT_READER = R"(
import sys
from odf.opendocument import load
from odf import text, teletype
d = load(sys.argv[1])
for e in d.text.childNodes:
    if e.qname[1] in ("p", "h"):
        print(e.qname[1], e.getAttribute("outlinelevel") if e.qname[1] == "h" else "", e.getAttribute("stylename") or "", teletype.extractText(e))
)";

// Holds an entry without unpacking it, so that two archives can be compared byte for byte.
struct RawEntry {
    std::string name;
    std::string compressed;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
};

// Every entry as stored: name, compressed bytes, method and checksum, in archive order.
std::vector<RawEntry> raw_entries(stdfs::path const& path)
{
    std::vector<RawEntry> entries;
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    EXPECT_TRUE(archive);
    // A function that returns a value cannot use ASSERT, so after the failed expectation it
    // returns an empty list instead of using a null archive.
    if (!archive)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        RawEntry entry {stat.name, {}, stat.comp_method, stat.crc};
        // ZIP_FL_COMPRESSED gives the bytes as they lie in the archive. Comparing unpacked data
        // would miss an entry that had been inflated and compressed again.
        zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
        char buffer[65536];
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer, sizeof buffer)) > 0)
            entry.compressed.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return entries;
}

// Only the opening tag can be chosen, so that a caller can add xml:space="preserve"; the closing
// tag is fixed and tag must open a w:t.
std::string run_xml(std::string const& text, std::string const& tag = "<w:t>")
{
    return "<w:r>" + tag + text + "</w:t></w:r>";
}

TEST(ReplacePart, AcrossRunsAndItsLimits)
{
    struct Case {
        char const* name;
        std::string body;
        Replace edit;
        std::string expected; // the new body, or the error text
        std::size_t count = 0;
    };
    std::string preserve = R"(<w:t xml:space="preserve">)";
    auto path = stdfs::path("/docs/plan.docx");
    // Builds the full error text for a search that finds nothing, as the cases compare messages
    // exactly.
    auto missing = [&](std::string const& find) {
        return "\"" + find
            + "\" is not in /docs/plan.docx (the match must sit inside one paragraph and use the same "
              "capitals)";
    };
    // In the first case the runs join to "Hello world!" and the match covers characters 2 to 10.
    // The first run keeps "He" and takes the whole replacement, giving "Hey there"; the second is
    // emptied but stays, and the third keeps "!". In "banana" the search goes on after each
    // inserted "aa", which gives three replacements and not an endless loop. Escaped text is
    // matched in its decoded form and escaped again on writing.
    Case const cases[] = {
        {"three runs take the first run's formatting",
            "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hel</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>lo "
            "wo</w:t></w:r>"
            "<w:r><w:t xml:space=\"preserve\">rld!</w:t></w:r></w:p>",
            {"llo world", "y there", false},
            "<w:p><w:r><w:rPr><w:b/></w:rPr>" + preserve + "Hey there</w:t></w:r><w:r><w:rPr><w:i/></w:rPr>"
                + preserve + "</w:t></w:r><w:r>" + preserve + "!</w:t></w:r></w:p>",
            1},
        {"a match at a run's start leaves the run before", "<w:p>" + run_xml("ab") + run_xml("cd") + "</w:p>",
            {"cd", "X", false}, "<w:p>" + run_xml("ab") + run_xml("X", preserve) + "</w:p>", 1},
        {"inside one run", "<w:p>" + run_xml("a big cat") + "</w:p>", {"big", "small", false},
            "<w:p>" + run_xml("a small cat", preserve) + "</w:p>", 1},
        {"only the first without all", "<w:p>" + run_xml("x") + "</w:p><w:p>" + run_xml("x x") + "</w:p>",
            {"x", "y", false}, "<w:p>" + run_xml("y", preserve) + "</w:p><w:p>" + run_xml("x x") + "</w:p>",
            1},
        {"every one with all", "<w:p>" + run_xml("x") + "</w:p><w:p>" + run_xml("x x") + "</w:p>",
            {"x", "y", true},
            "<w:p>" + run_xml("y", preserve) + "</w:p><w:p>" + run_xml("y y", preserve) + "</w:p>", 3},
        {"replacement holding the text found", "<w:p>" + run_xml("banana") + "</w:p>", {"a", "aa", true},
            "<w:p>" + run_xml("baanaanaa", preserve) + "</w:p>", 3},
        {"escaped text", "<w:p>" + run_xml("R&amp;D &lt;x&gt;") + "</w:p>", {"R&D <x>", "A&B <y>", false},
            "<w:p>" + run_xml("A&amp;B &lt;y&gt;", preserve) + "</w:p>", 1},
        {"two paragraphs", "<w:p>" + run_xml("end of one") + "</w:p><w:p>" + run_xml("start") + "</w:p>",
            {"one start", "x", false}, missing("one start")},
        {"capitals", "<w:p>" + run_xml("Hello") + "</w:p>", {"hello", "x", false}, missing("hello")},
        {"a tab is no text", "<w:p>" + run_xml("a") + "<w:r><w:tab/></w:r>" + run_xml("b") + "</w:p>",
            {"a\tb", "x", false}, missing("a\tb")},
        {"deletions and fields stay",
            "<w:p><w:del><w:r><w:delText>cat</w:delText></w:r></w:del><w:r><w:instrText>cat</w:instrText></"
            "w:r></w:p>",
            {"cat", "dog", true}, missing("cat")},
        {"nothing to find", "<w:p/>", {"", "x", false}, "say what text to replace"},
        {"a line break", "<w:p/>", {"a\nb", "x", false},
            "replace one paragraph at a time: the text to find cannot cross a line break"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t count = 0;
        auto result = replaced_part(c.body, DocKind::Docx, c.edit, path, count);
        // One comparison serves both outcomes: expected holds the new body or the error, and count
        // is checked only on success.
        EXPECT_EQ(result ? *result : result.error().message(), c.expected);
        if (result) {
            EXPECT_EQ(count, c.count);
        }
    }
    std::size_t count = 0;
    // The same rule in ODT: the match begins inside the span, so the replacement goes there, and
    // the text after the span loses " world".
    auto odt = replaced_part("<text:p>Hello <text:span>big</text:span> world</text:p>", DocKind::Odt,
        {"big world", "fine day", false}, "x.odt", count);
    EXPECT_EQ(odt.value(), "<text:p>Hello <text:span>fine day</text:span></text:p>");
}

TEST(AppendPart, ParagraphsWithTheLastLook)
{
    std::string section = "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr>";
    // The paragraph properties that appended paragraphs must repeat: they are taken from the last
    // paragraph, while the formatting of its runs is not.
    std::string props = "<w:pPr><w:pStyle w:val=\"Note\"/><w:rPr><w:b/></w:rPr></w:pPr>";
    auto para = [](std::string const& pPr, std::string const& text) {
        return "<w:p>" + pPr + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
    };
    struct Case {
        char const* name;
        DocKind kind;
        std::string part;
        std::string text;
        std::string expected;
        std::size_t count = 0;
    };
    // New paragraphs go before a section that stands directly in the body, but one inside a
    // paragraph's properties does not mark that place. A final line end adds no paragraph:
    // "a\r\n\r\nb\r\n" gives "a", an empty one and "b", three in all. In ODT the style comes from
    // the last text:p, P1, although a heading with style H follows it.
    Case const cases[] = {
        {"three lines before the body's section", DocKind::Docx,
            "<w:body><w:p>" + props + "<w:r><w:t>last</w:t></w:r></w:p>" + section + "</w:body>",
            "a\nb & c\nd",
            "<w:body><w:p>" + props + "<w:r><w:t>last</w:t></w:r></w:p>" + para(props, "a")
                + para(props, "b &amp; c") + para(props, "d") + section + "</w:body>",
            3},
        {"blank line, Windows ends, final line end", DocKind::Docx, "<w:body><w:p/></w:body>",
            "a\r\n\r\nb\r\n", "<w:body><w:p/>" + para("", "a") + para("", "") + para("", "b") + "</w:body>",
            3},
        {"nothing to add", DocKind::Docx, "<w:body><w:p/></w:body>", "", "<w:body><w:p/></w:body>", 0},
        {"a section break is not the body's end", DocKind::Docx,
            "<w:body><w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t>x</w:t></w:r></w:p></w:body>", "y",
            "<w:body><w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>"
                + para("<w:pPr><w:sectPr/></w:pPr>", "y") + "</w:body>",
            1},
        {"a paragraph with attributes", DocKind::Docx,
            "<w:body><w:p w:rsidR=\"1\"><w:pPr/><w:r><w:t>x</w:t></w:r></w:p>" + section + "</w:body>", "y",
            "<w:body><w:p w:rsidR=\"1\"><w:pPr/><w:r><w:t>x</w:t></w:r></w:p>" + para("", "y") + section
                + "</w:body>",
            1},
        {"no body", DocKind::Docx, "<w:document/>", "x", "the document has no body"},
        {"the last style", DocKind::Odt,
            "<office:text><text:p text:style-name=\"P1\">a</text:p><text:h text:style-name=\"H\">h</text:h>"
            "</office:text>",
            "b\nc",
            "<office:text><text:p text:style-name=\"P1\">a</text:p><text:h text:style-name=\"H\">h</text:h>"
            "<text:p text:style-name=\"P1\">b</text:p><text:p "
            "text:style-name=\"P1\">c</text:p></office:text>",
            2},
        {"no style", DocKind::Odt, "<office:text><text:p>a</text:p></office:text>", "<b>",
            "<office:text><text:p>a</text:p><text:p>&lt;b&gt;</text:p></office:text>", 1},
        {"no text body", DocKind::Odt, "<office:body/>", "x", "the document has no text body"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, so a function that never set the count would fail
        // even where 0 is right.
        std::size_t count = 99;
        auto result = appended_part(c.part, c.kind, c.text, count);
        EXPECT_EQ(result ? *result : result.error().message(), c.expected);
        if (result) {
            EXPECT_EQ(count, c.count);
        }
    }
}

// Gives each test a directory of its own. Since nothing else writes there, names() can show
// whether an edit left a temporary file behind.
class Packages : public testing::Test {
protected:
    stdfs::path docx(std::string const& name, std::string const& body)
    {
        auto path = m_dir.path() / name;
        test::write_docx(path, body);
        return path;
    }
    stdfs::path odt(std::string const& name, std::string const& body)
    {
        auto path = m_dir.path() / name;
        test::write_odt(path, body);
        return path;
    }
    // A set, because directory iteration has no fixed order.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (auto const& entry : stdfs::directory_iterator(m_dir.path()))
            found.insert(entry.path().filename().string());
        return found;
    }

    TempDir m_dir;
};

TEST_F(Packages, AnEditKeepsEveryOtherEntryAsStored)
{
    auto word = docx("macro.docm",
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Old "
        "title</w:t></w:r></w:p>"
        "<w:sectPr/>");
    auto text = odt("notes.odt", "<text:p text:style-name=\"Standard\">Old line</text:p>");
    ::chmod(word.c_str(), 0640);
    for (auto const& path : {word, text}) {
        SCOPED_TRACE(path.filename().string());
        // Taken before both edits, so the comparison below covers the replacement and the append
        // together.
        auto before = raw_entries(path);
        auto part = std::string(main_part(*document_kind(path)));
        EXPECT_EQ(edit_document(path, Replace {"Old", "New", false}).value(),
            "replaced 1 place in " + path.string());
        EXPECT_EQ(edit_document(path, Append {"Added"}).value(),
            "added 1 paragraph to the end of " + path.string());
        auto after = raw_entries(path);
        ASSERT_EQ(after.size(), before.size());
        // Entries are compared by position, so a changed order fails as well. The main part is the
        // one that may differ, and it must come out deflated.
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(before[i].name);
            EXPECT_EQ(after[i].name, before[i].name);
            if (before[i].name == part) {
                EXPECT_EQ(after[i].method, ZIP_CM_DEFLATE);
                continue;
            }
            EXPECT_EQ(after[i].method, before[i].method);
            EXPECT_EQ(after[i].crc, before[i].crc);
            EXPECT_EQ(after[i].compressed, before[i].compressed);
        }
        EXPECT_NE(run("unzip -t '" + path.string() + "'").find("No errors detected"), std::string::npos);
    }
    // The 0640 set above must survive: an edit writes a temporary file, and the mode has to be
    // carried over to the result.
    EXPECT_EQ(stdfs::status(word).permissions() & stdfs::perms::all,
        stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    EXPECT_EQ(names(), (std::set<std::string> {"macro.docm", "notes.odt"}));
    EXPECT_EQ(extract_text(word).value().value(), "New title\nAdded");
    EXPECT_EQ(extract_text(text).value().value(), "New line\nAdded");
    auto listing = run("zipinfo -1 '" + text.string() + "'");
    // OpenDocument wants mimetype as the first entry and uncompressed, so that programs can tell
    // the type from the first bytes of the file. An edit must keep both properties.
    EXPECT_TRUE(listing.starts_with("mimetype\n")) << listing;
    auto info = run("zipinfo '" + text.string() + "' mimetype");
    EXPECT_NE(info.find(" stor "), std::string::npos) << info;

    auto copy = m_dir.path() / "macro.docx";
    stdfs::copy_file(word, copy);
    // The added paragraph repeats the style Heading 1 but not the bold of the run before it, hence
    // [b] and then [].
    EXPECT_EQ(python(DOCX_READER, copy), "Heading 1 [b] New title\nHeading 1 [] Added\n");
    EXPECT_EQ(python(ODT_READER, text), "p  Standard New line\np  Standard Added\n");
}

TEST_F(Packages, EditFailuresLeaveTheDocument)
{
    auto word = docx("plan.docx", "<w:p><w:r><w:t>text</w:t></w:r></w:p>");
    auto before = fs::read_file(word).value();
    struct Case {
        char const* name;
        stdfs::path path;
        DocEdit edit;
        std::string message;
    };
    // a.txt and a.pdf are never created, yet their messages speak of the kind of file: the kind is
    // judged from the name before the file is opened. Only gone.odt gets as far as the missing
    // file.
    Case const cases[] = {
        {"not found", word, Replace {"nothing", "x", false},
            "\"nothing\" is not in " + word.string()
                + " (the match must sit inside one paragraph and use the same capitals)"},
        {"text file", m_dir.path() / "a.txt", Append {"x"},
            "edit_document works on .docx and .odt files; use write_file for text files"},
        {"pdf", m_dir.path() / "a.pdf", Append {"x"},
            "PDFs can be read but not edited here. Write a .docx or .odt instead, or edit the document the "
            "PDF was "
            "made from."},
        {"missing", m_dir.path() / "gone.odt", Append {"x"},
            (m_dir.path() / "gone.odt").string() + ": No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = edit_document(c.path, c.edit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
    // Calls the lower step directly, since edit_document picks the part itself and would not ask
    // for this one.
    auto unknown = replace_zip_part(word, "word/none.xml", "<x/>");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), word.string() + " has no word/none.xml; it may be damaged");
    // Compares the whole file after all the failures, and the next line shows that no temporary
    // file remains.
    EXPECT_EQ(fs::read_file(word).value(), before);
    EXPECT_EQ(names(), std::set<std::string> {"plan.docx"});
}

TEST_F(Packages, TwoEditsAtOnceBothLand)
{
    auto word = docx("shared.docx", "<w:p><w:r><w:t>start</w:t></w:r></w:p><w:sectPr/>");
    constexpr int ROUNDS = 20;
    // Each edit reads the document, changes it and writes it back. Were two of these to overlap,
    // the later write would drop the other's paragraph, although both calls report success.
    auto edits = [&](std::string const& tag) {
        for (int i = 0; i < ROUNDS; ++i)
            EXPECT_TRUE(edit_document(word, Append {tag + std::to_string(i)}));
    };
    std::thread first(edits, "a");
    std::thread second(edits, "b");
    first.join();
    second.join();
    auto text = extract_text(word).value().value();
    std::set<std::string_view> lines;
    for (auto line : split_lines(text))
        lines.insert(line);
    // 20 lines from each thread and the original "start" make 41. The set leaves the order open,
    // as the threads may interleave in any way.
    EXPECT_EQ(lines.size(), 2u * ROUNDS + 1);
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_TRUE(lines.contains("a" + std::to_string(i))) << i;
        EXPECT_TRUE(lines.contains("b" + std::to_string(i))) << i;
    }
}

// A node killed in the middle of an edit leaves the old document or the new one, never a broken one.
TEST_F(Packages, SlowAKillDuringAnEditLeavesAWholeDocument)
{
    auto word = m_dir.path() / "big.docx";
    std::string picture(24 * 1024 * 1024, '\0');
    // Fills 24 MiB with scattered values, so that a rewrite lasts long enough to be interrupted.
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::write_zip(word,
        {{"[Content_Types].xml", test::content_types()}, {"_rels/.rels", test::package_rels()},
            {"word/document.xml", test::word_xml("<w:p><w:r><w:t>v0</w:t></w:r></w:p>")},
            {"word/media/big.png", picture, true}});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop never ends by itself, so the child cannot return into the test runner and
            // run the remaining tests a second time. Replacing "v" with "v" rewrites the file but
            // keeps its text, so the old and the new document both read "v0".
            for (;;)
                // The child edits until it is killed; no edit's outcome is looked at.
                (void)edit_document(word, Replace {"v", "v", false});
        }
        // Wait until a rewrite is under way: its temporary file is there.
        bool seen = false;
        while (!seen) {
            for (auto const& entry : stdfs::directory_iterator(m_dir.path()))
                seen = seen || entry.path().filename().string().find(".qlm-tmp") != std::string::npos;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // waitpid has returned, so the child is gone and the file can no longer change while it is
        // read.
        EXPECT_EQ(extract_text(word).value().value(), "v0");
        EXPECT_EQ(raw_entries(word).size(), 4u);
        // A killed edit cannot remove its temporary file. Left in place, it would end the next
        // round's wait at once, before a new rewrite had begun.
        for (auto const& entry : stdfs::directory_iterator(m_dir.path()))
            if (entry.path() != word)
                stdfs::remove(entry.path());
    }
}

TEST_F(Packages, NewDocumentsFromTheTemplates)
{
    // Holds the three heading levels and the near misses: four marks, and a mark without a blank,
    // both of which stay plain text with their marks. The empty line must become an empty
    // paragraph.
    std::string text = "# Title\n## Part\n### Section\n#### Not\n#NoSpace\n\nR&D <1>";
    auto word = m_dir.path() / "new.docx";
    ASSERT_TRUE(write_document(word, text));
    EXPECT_EQ(python(DOCX_READER, word),
        "Normal [b18] Title\nNormal [b15] Part\nNormal [b13] Section\nNormal [] #### Not\nNormal [] "
        "#NoSpace\n"
        "Normal [] \nNormal [] R&D <1>\n");
    // Marks the entries that are not compressed, so one list checks names, order and storage.
    auto names_of = [](stdfs::path const& path) {
        std::vector<std::string> names;
        for (auto const& entry : raw_entries(path))
            names.push_back(entry.name + (entry.method == ZIP_CM_STORE ? " stored" : ""));
        return names;
    };
    EXPECT_EQ(names_of(word),
        (std::vector<std::string> {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}));

    auto odf = m_dir.path() / "report.odt";
    ASSERT_TRUE(write_document(odf, text));
    EXPECT_EQ(names_of(odf),
        (std::vector<std::string> {"mimetype stored", "META-INF/manifest.xml", "content.xml"}));
    // Headings in ODT are real heading elements with a level and a style, whereas the .docx above
    // shows them as bold, larger text in the style Normal.
    EXPECT_EQ(python(ODT_READER, odf),
        "h 1 H1 Title\nh 2 H2 Part\nh 3 H3 Section\np   #### Not\np   #NoSpace\np   \np   R&D <1>\n");
    for (auto const& path : {word, odf})
        EXPECT_NE(run("unzip -t '" + path.string() + "'").find("No errors detected"), std::string::npos);

    auto empty = m_dir.path() / "empty.odt";
    ASSERT_TRUE(write_document(empty, ""));
    EXPECT_EQ(extract_text(empty).value().value(), "");
    // Writing again replaces the document whole.
    ASSERT_TRUE(write_document(word, "Second"));
    EXPECT_EQ(extract_text(word).value().value(), "Second");

    EXPECT_EQ(write_document(m_dir.path() / "x.pdf", "a").error().message(),
        "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from the word "
        "processor.");
    EXPECT_EQ(write_document(m_dir.path() / "x.txt", "a").error().message(), "not a document file name");
    // The directory "no" does not exist and is not created for the caller; the list of names below
    // confirms that none of the three refusals left a file.
    EXPECT_FALSE(write_document(m_dir.path() / "no" / "x.docx", "a"));
    EXPECT_EQ(names(), (std::set<std::string> {"new.docx", "report.odt", "empty.odt"}));
}

TEST(NewDocumentBodies, HeadingsAndParagraphs)
{
    // The level is the number of marks, up to three, and the blank after them is dropped, while
    // the two blanks inside the text are kept.
    EXPECT_EQ(heading_level("## Part  two"), (std::pair<int, std::string_view> {2, "Part  two"}));
    EXPECT_EQ(heading_level("#### Not"), std::nullopt);
    EXPECT_EQ(heading_level("#NoSpace"), std::nullopt);
    EXPECT_EQ(heading_level("#"), std::nullopt);
    // w:sz counts half points, so 36 is the 18 points that the Python reader reports for a
    // first-level heading.
    EXPECT_EQ(docx_paragraph("# A&B"),
        R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="36"/></w:rPr><w:t xml:space="preserve">A&amp;B</w:t></w:r></w:p>)");
    EXPECT_EQ(odt_paragraph("### C"), R"(<text:h text:style-name="H3" text:outline-level="3">C</text:h>)");
    // Both kinds of line end separate paragraphs, and the last one starts no new paragraph, so two
    // come out.
    EXPECT_EQ(odt_body("a\r\nb\n"), "<text:p>a</text:p><text:p>b</text:p>");
    EXPECT_EQ(docx_body(""), "");
}

} // namespace
} // namespace qlm::documents
