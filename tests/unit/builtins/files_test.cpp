/*
 * Runs the file tools by their registered names against temporary folders on the real disk, then
 * compares the answers, the error texts and what is left on disk. For most tests a fixture builds
 * a new shared folder, a folder outside it and links between the two. run() passes the shared
 * folder to a tool as its single root, and text() flattens the result to one string in which a
 * failure starts with "error: ". Two tests do without the fixture: one shares a home folder that
 * holds the data folder, the other expands folder settings. Within a test, later steps often build
 * on files that earlier steps left, so their order matters.
 */
#include "core/builtins/builtins.hpp"
#include "core/builtins/registry.hpp"

#include "core/documents/documents.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/name_characters.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/attachments/pictures.hpp"
#include "tests/unit/documents/packages.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;

// A file tool run by its registered name, as the router runs it.
Result<Output> run_files(std::vector<stdfs::path> shared, stdfs::path data_root,
    config::AgentSpec const& agent, std::string_view tool, json::Value const& input)
{
    auto descriptor = find_tool("files", tool);
    // An unknown tool name comes back as a failed Result, the same shape as a refusal. A test that
    // expects no more than a failure cannot tell the two apart, so checks on the message text are
    // the stronger ones.
    if (!descriptor)
        return fail(Error("no such file tool"));
    // The context is built anew for each call, so one tool call can affect the next through the
    // disk but not through the context.
    BuiltinContext context;
    context.roots = std::move(shared);
    context.data_root = std::move(data_root);
    agents::AgentEntry entry;
    // Of the entry just the spec is filled in. Its folders list decides which of the shared roots
    // the agent may use.
    entry.spec = agent;
    return descriptor->run(&context, entry, input);
}

// Parent folders are made first, so callers can name a nested path straight away. ASSERT_TRUE
// leaves this helper alone: a failed write is recorded, but the calling test runs on.
void write(stdfs::path const& path, std::string const& content)
{
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_unshared_file(path, content));
}

// A file that cannot be read gives the text "(missing)", so a comparison fails with a readable
// message instead of needing its own existence check.
std::string read(stdfs::path const& path)
{
    return fs::read_file(path).value_or("(missing)");
}

// A shared folder with a few files, links that lead out and in, and an outside folder that no
// tool may touch.
class FileTools : public testing::Test {
protected:
    void SetUp() override
    {
        shared = m_root.path() / "shared";
        outside = m_root.path() / "outside";
        // The mixed letter case and the single CRLF line ending are used later: reading must keep
        // them byte for byte, while search ignores the case and drops the carriage return.
        write(shared / "notes" / "plan.txt", "Line one\nSecond LINE here\r\nthird\n");
        write(shared / "a.txt", "twelve bytes");
        stdfs::create_directories(shared / "b");
        write(outside / "secret.txt", "secret line");
        // The name shared2 begins with the whole name of the shared folder. A check that compares
        // path strings without minding the separator would take this neighbour for a part of it.
        write(m_root.path() / "shared2" / "x.txt", "neighbour");
        // Three links lead out: to a folder, to a file, and to a file that does not exist. Writing
        // through the last one would create outside/new.txt, which the escape test looks for
        // afterwards.
        stdfs::create_directory_symlink(outside, shared / "link_out");
        stdfs::create_symlink(outside / "secret.txt", shared / "link_file_out");
        stdfs::create_symlink(outside / "new.txt", shared / "dangling");
        // The link points at the folder that holds it, so a walk that follows links would meet the
        // same files again and again.
        stdfs::create_directory_symlink(shared, shared / "loop");
        // This one lies outside and points in. Its target is allowed but its own place is not, and
        // the tools have to refuse it.
        stdfs::create_symlink(shared / "a.txt", outside / "link_in");
        // Deleted files go to the Trash below XDG_DATA_HOME. Pointing it and HOME into the scratch
        // folder keeps the tests away from the real Trash and home of whoever runs them.
        m_xdg.emplace("XDG_DATA_HOME", (m_root.path() / "xdg").c_str());
        m_home.emplace("HOME", (m_root.path() / "home").c_str());
        documents::set_pdf_helper(QLM_PDF_HELPER);
    }

    // The default spec leaves folders unset, which opens the whole shared folder to the agent. The
    // data root lies beside the shared folder, so it does not get in the way of these tests.
    Result<Output> run(std::string_view tool, json::Value input, config::AgentSpec const& agent = {})
    {
        return run_files({shared}, m_root.path() / "data", agent, tool, input);
    }
    // Turns success and failure into one comparable string. The "error: " in front is added here
    // and is not part of the tool's own message.
    std::string text(std::string_view tool, json::Value input)
    {
        auto result = run(tool, std::move(input));
        return result ? result->text : "error: " + result.error().message();
    }

    // Declared before the environment guards, hence destroyed after them: the variables are
    // restored while the folder they point to still exists.
    test_support::TempDir m_root;
    std::optional<test_support::ScopedEnv> m_xdg;
    std::optional<test_support::ScopedEnv> m_home;
    stdfs::path shared;
    stdfs::path outside;
};

// Crosses 9 ways to pass a path with 20 paths that lead out, 180 calls in all. A new tool that
// takes a path belongs in the tools list, and a new trick in the hostile list.
TEST_F(FileTools, EveryToolRefusesEveryEscape)
{
    std::string root = m_root.path().string();
    // Relative paths start at the shared folder. In "link_out/../outside/new.txt" the system
    // follows the link first, so ".." lands in the scratch root and the path ends outside, though
    // by its text alone it would stay within shared. Paths through "missing" cannot be resolved on
    // disk, yet must still be seen to climb out. The last string has an embedded NUL: the length
    // 29 is 14 + 1 + 14 bytes, and without it the string would end at notes/plan.txt, a permitted
    // file.
    std::vector<std::string> hostile = {
        "../outside/secret.txt",
        "/etc/passwd",
        root + "/outside/secret.txt",
        root + "/outside/link_in",
        "link_out/secret.txt",
        "link_out",
        "link_file_out",
        "dangling",
        "missing/../../outside/secret.txt",
        "missing/deeper/../../../outside/new.txt",
        "notes/../../outside/new.txt",
        "link_out/../outside/new.txt",
        root + "/shared/../outside/secret.txt",
        root + "/shared2/x.txt",
        root + "/shared2",
        root,
        "..",
        "~/anything.txt",
        "~",
        std::string("notes/plan.txt\0/../../outside", 29),
    };
    // The tools name their path argument differently, so each entry carries a function that builds
    // the whole input around one path.
    struct Tool {
        std::string name;
        std::function<json::Value(std::string const&)> input;
    };
    // move_file appears twice, with the path once as the source and once as the target. The other
    // end is a harmless name inside the shared folder, so the refusal can come from the tested end
    // alone.
    std::vector<Tool> tools = {
        {"read_file",
            [](auto const& p) {
                return json::Object {{"path", p}};
            }},
        {"write_file",
            [](auto const& p) {
                return json::Object {{"path", p}, {"content", "pwned"}};
            }},
        {"append_file",
            [](auto const& p) {
                return json::Object {{"path", p}, {"content", "pwned"}};
            }},
        {"edit_document",
            [](auto const& p) {
                return json::Object {{"path", p}, {"find", "a"}};
            }},
        {"delete_file",
            [](auto const& p) {
                return json::Object {{"path", p}};
            }},
        {"list_dir",
            [](auto const& p) {
                return json::Object {{"path", p}};
            }},
        {"search",
            [](auto const& p) {
                return json::Object {{"path", p}, {"pattern", "secret"}};
            }},
        {"move_file",
            [](auto const& p) {
                return json::Object {{"from", p}, {"to", "moved.txt"}};
            }},
        {"move_file",
            [](auto const& p) {
                return json::Object {{"from", "a.txt"}, {"to", p}};
            }},
    };
    for (auto const& tool : tools)
        for (auto const& path : hostile) {
            SCOPED_TRACE(tool.name + " " + path);
            auto result = run(tool.name, tool.input(path));
            // ASSERT ends the test at the first call that gets through, since the calls after it
            // would run on files that may have changed.
            ASSERT_FALSE(result) << result->text;
            // Many of these calls would fail anyway, for instance because the file does not exist.
            // The message shows that the folder check itself refused, and that it names the
            // folders that are allowed.
            EXPECT_NE(result.error().message().find(
                          " is outside the folders this agent may use: " + shared.string()),
                std::string::npos)
                << result.error().message();
        }
    // A refusal could still come after the damage, so the disk is checked as well: contents
    // unchanged, no new file outside, and nothing in the Trash.
    EXPECT_EQ(read(outside / "secret.txt"), "secret line");
    EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
    EXPECT_EQ(read(shared / "a.txt"), "twelve bytes");
    EXPECT_TRUE(stdfs::is_symlink(outside / "link_in"));
    // exists() follows the link, so this one check covers both the link and the file it points to.
    EXPECT_TRUE(stdfs::exists(shared / "link_file_out"));
    EXPECT_FALSE(stdfs::exists(m_root.path() / "xdg" / "Trash" / "files" / "secret.txt"));
    EXPECT_EQ(read(m_root.path() / "shared2" / "x.txt"), "neighbour");
}

// Two different messages are kept apart: nothing is shared at all, or something is shared but this
// agent may use none of it. The owner has to go to a different place in the settings for each.
TEST_F(FileTools, FolderRefusals)
{
    constexpr char NOTHING[]
        = "No folders are shared with Quillmere yet. The owner shares them in Settings › Folders.";
    constexpr char NONE[]
        = "This agent has no folders it may use. Choose some in the agent's settings, under Folders.";
    config::AgentSpec empty;
    // A list that is set but empty means no folders. That differs from an unset list, which leaves
    // all shared folders open.
    empty.folders = std::vector<std::string> {};
    config::AgentSpec elsewhere;
    // An agent's list can narrow what is shared but not widen it. Neither of these folders lies in
    // the shared one, so the agent ends up with none.
    elsewhere.folders = std::vector<std::string> {outside.string(), (m_root.path() / "shared2").string()};
    config::AgentSpec narrowed;
    // One folder outside and one inside the shared folder: the first is dropped, the second
    // becomes the agent's single root.
    narrowed.folders = std::vector<std::string> {outside.string(), (shared / "notes").string()};

    auto none = run_files({}, {}, {}, "read_file", json::Object {{"path", "a.txt"}});
    EXPECT_EQ(none.error().message(), NOTHING);
    EXPECT_EQ(run("list_dir", json::Object {{"path", ""}}, empty).error().message(), NONE);
    EXPECT_EQ(run("list_dir", json::Object {{"path", ""}}, elsewhere).error().message(), NONE);
    EXPECT_EQ(agent_folders({shared}, narrowed), (std::vector<stdfs::path> {shared / "notes"}));
    // Relative paths now start at the narrowed root, so "plan.txt" finds notes/plan.txt.
    auto relative = run("read_file", json::Object {{"path", "plan.txt"}}, narrowed);
    ASSERT_TRUE(relative) << relative.error().full_text();
    EXPECT_TRUE(relative->text.starts_with("Line one"));
    // shared/a.txt exists and is shared, but it lies above the agent's own folder, so the narrower
    // limit must hold.
    EXPECT_FALSE(run("read_file", json::Object {{"path", "../a.txt"}}, narrowed));
    // Neither moved nor deleted: a shared folder itself.
    EXPECT_FALSE(run("move_file", json::Object {{"from", shared.string()}, {"to", "inside"}}));
    // An empty path stands for the shared folder itself, here as in list_dir.
    EXPECT_FALSE(run("delete_file", json::Object {{"path", ""}}));
}

TEST_F(FileTools, ReadList)
{
    // Entries come sorted by name, with a tab before the size; folders get a slash and no size. A
    // link is listed as itself: its size is the length of the path stored in it, so the expected
    // numbers are string lengths and loop shows no slash although it leads to a folder.
    EXPECT_EQ(text("list_dir", json::Object {{"path", "."}}),
        "a.txt\t12\nb/\t\ndangling\t" + std::to_string((outside / "new.txt").string().size())
            + "\nlink_file_out\t" + std::to_string((outside / "secret.txt").string().size()) + "\nlink_out\t"
            + std::to_string(outside.string().size()) + "\nloop\t" + std::to_string(shared.string().size())
            + "\nnotes/\t");
    EXPECT_EQ(text("read_file", json::Object {{"path", "notes/plan.txt"}}),
        "Line one\nSecond LINE here\r\nthird\n");
    // 200 KB is 200 * 1024 = 204800 bytes. A file of exactly that size comes back whole and
    // without a note. The one of 300000 bytes is cut to its first 204800, followed by a note that
    // gives the full size.
    write(shared / "exact.txt", std::string(204800, 'x'));
    write(shared / "big.txt", std::string(300000, 'y'));
    EXPECT_EQ(text("read_file", json::Object {{"path", "exact.txt"}}), std::string(204800, 'x'));
    EXPECT_EQ(text("read_file", json::Object {{"path", "big.txt"}}),
        std::string(204800, 'y') + "\n…[truncated at 200 KB of 300000 bytes]");
    // The length 5 keeps the bytes after the NUL. The other four are plain letters, so it is the
    // NUL that makes this a binary file. Five bytes are reported as 0 KB.
    write(shared / "blob.dat", std::string("ab\0cd", 5));
    EXPECT_EQ(text("read_file", json::Object {{"path", "blob.dat"}}),
        (shared / "blob.dat").string()
            + " is not a text file (unknown kind, 0 KB), so it cannot be read as text. If it should be a "
              "picture "
              "or a document, its contents do not match.");
    write(shared / "pic.png", attachments::test::png(40, 40));
    // A picture succeeds with two results: a short text that names the file, and its path in the
    // picture field. The pixels are not put into the text.
    auto picture = run("read_file", json::Object {{"path", "pic.png"}});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->text, (shared / "pic.png").string() + " is a picture (0 KB).");
    EXPECT_EQ(picture->picture, shared / "pic.png");
    EXPECT_NE(text("read_file", json::Object {{"path", "missing.txt"}}).find("error: "), std::string::npos);
    ::mkfifo((shared / "fifo").c_str(), 0600);
    // Opening a pipe that has no writer blocks. The tool has to notice the kind of file first, or
    // this test would hang instead of failing.
    EXPECT_TRUE(text("read_file", json::Object {{"path", "fifo"}}).starts_with("error: "));
    // The PDF part runs just where pdftotext is installed; elsewhere the rest of the test still
    // counts.
    if (::access("/usr/bin/pdftotext", X_OK) == 0) {
        write(shared / "doc.pdf", attachments::test::pdf("Quarterly figures"));
        auto pdf = text("read_file", json::Object {{"path", "doc.pdf"}});
        EXPECT_TRUE(pdf.starts_with("[The text of " + (shared / "doc.pdf").string()
            + ". Change it with edit_document.]\n\nQuarterly figures"))
            << pdf;
    }
}

TEST_F(FileTools, Search)
{
    // Both files hold the word searched for below, so the exact answers also show that dot folders
    // and node_modules are passed over.
    write(shared / ".hidden" / "h.txt", "line hidden");
    write(shared / "node_modules" / "n.txt", "line module");
    // The text matches the pattern, but the trailing NUL, kept by the length 5, makes the file
    // binary and search leaves it out.
    write(shared / "notes" / "bin.dat", std::string("line\0", 5));
    std::string plan = (shared / "notes" / "plan.txt").string();
    EXPECT_EQ(text("search", json::Object {{"path", ""}, {"pattern", "LINE"}}),
        plan + ":1: Line one\n" + plan + ":2: Second LINE here");
    // plan.txt has two matching lines, but one comes back: a max_results of 0 is raised to 1, and
    // neither means "no limit" nor gives an empty answer.
    EXPECT_EQ(text("search", json::Object {{"path", "notes"}, {"pattern", "line"}, {"max_results", 0}}),
        plan + ":1: Line one");
    // "twelve bytes" does contain a t, so the empty answer is not for want of the letter.
    EXPECT_EQ(text("search", json::Object {{"path", "a.txt"}, {"pattern", "t"}}), "no matches");
    // The word occurs just in the outside file, which the walk could reach through link_out or
    // link_file_out. Finding nothing shows that search does not go through links.
    EXPECT_EQ(text("search", json::Object {{"path", ""}, {"pattern", "secret"}}), "no matches");
}

// One chain of steps: log.txt is built up to "ab", moved over a.txt, and a.txt is then deleted.
// The checks on the Trash therefore depend on the moves before them.
TEST_F(FileTools, WriteAppendMoveDelete)
{
    // Neither new nor sub exists yet. write_file makes the missing parents, and the second call,
    // with the absolute path, replaces the content.
    auto fresh = shared / "new" / "sub" / "file.txt";
    EXPECT_EQ(text("write_file", json::Object {{"path", "new/sub/file.txt"}, {"content", "hello"}}),
        "wrote " + fresh.string());
    EXPECT_EQ(read(fresh), "hello");
    EXPECT_EQ(text("write_file", json::Object {{"path", fresh.string()}, {"content", "again"}}),
        "wrote " + fresh.string());
    EXPECT_EQ(read(fresh), "again");

    // append_file creates a missing file but, unlike write_file, not a missing folder, as the
    // nofolder case below shows.
    EXPECT_EQ(text("append_file", json::Object {{"path", "log.txt"}, {"content", "a"}}),
        "appended to " + (shared / "log.txt").string());
    text("append_file", json::Object {{"path", "log.txt"}, {"content", "b"}});
    EXPECT_EQ(read(shared / "log.txt"), "ab");
    EXPECT_TRUE(text("append_file", json::Object {{"path", "nofolder/x.txt"}, {"content", "a"}})
                    .starts_with("error: "));
    ::mkfifo((shared / "pipe").c_str(), 0600);
    // Opening a pipe for writing blocks while nobody reads it, so the tool must answer before it
    // opens one.
    EXPECT_EQ(text("append_file", json::Object {{"path", "pipe"}, {"content", "a"}}),
        "error: " + (shared / "pipe").string() + " is not a file");

    // Moving onto an existing file replaces it: a.txt held "twelve bytes" and now holds "ab".
    EXPECT_EQ(text("move_file", json::Object {{"from", "log.txt"}, {"to", "a.txt"}}),
        "moved " + (shared / "log.txt").string() + " -> " + (shared / "a.txt").string());
    EXPECT_EQ(read(shared / "a.txt"), "ab");
    // Folders can be moved too, and the missing parent c is made on the way.
    EXPECT_EQ(text("move_file", json::Object {{"from", "b"}, {"to", "c/b2"}}),
        "moved " + (shared / "b").string() + " -> " + (shared / "c" / "b2").string());
    EXPECT_TRUE(stdfs::is_directory(shared / "c" / "b2"));

    // c exists since the move above. Deleting is meant for files, so the folder is refused and
    // stays where it is.
    EXPECT_EQ(text("delete_file", json::Object {{"path", "c"}}),
        "error: " + (shared / "c").string() + " is a folder; delete_file moves files only");
    EXPECT_EQ(text("delete_file", json::Object {{"path", "gone.txt"}}),
        "error: " + (shared / "gone.txt").string() + " does not exist");
    EXPECT_EQ(text("delete_file", json::Object {{"path", "a.txt"}}),
        "moved " + (shared / "a.txt").string() + " to the Trash");
    auto trash = m_root.path() / "xdg" / "Trash";
    EXPECT_EQ(read(trash / "files" / "a.txt"), "ab");
    // The Trash keeps two files for each deletion: the content under files and a note under info
    // with the old path and the date. The date changes from run to run, so the check stops before
    // it.
    auto info = read(trash / "info" / "a.txt.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (shared / "a.txt").string() + "\nDeletionDate="))
        << info;
    // The name a.txt is already taken in the Trash. The second file gets a number before its
    // extension and becomes a.2.txt, so the first is not written over.
    write(shared / "a.txt", "second");
    text("delete_file", json::Object {{"path", "a.txt"}});
    EXPECT_EQ(read(trash / "files" / "a.2.txt"), "second");
}

TEST_F(FileTools, DocumentsAreReadSearchedEditedAndWritten)
{
    namespace doc = documents::test;
    // The first paragraph is split into two runs, with "summer" in bold. Searching for "the
    // summer" has to match across that border, which a plain search in the XML would miss.
    doc::write_docx(shared / "plan.docx",
        "<w:p><w:r><w:t>Budget for the </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>summer</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Note\"/></w:pPr><w:r><w:t>Last line</w:t></w:r></w:p><w:sectPr/>");
    doc::write_odt(shared / "notes.odt", "<text:p text:style-name=\"P1\">Odt line</text:p>");
    auto plan = (shared / "plan.docx").string();
    auto notes = (shared / "notes.odt").string();

    // Paragraphs are joined by a newline and runs by nothing. The line in brackets comes from the
    // tool and is not part of the document.
    EXPECT_EQ(text("read_file", json::Object {{"path", "plan.docx"}}),
        "[The text of " + plan + ". Change it with edit_document.]\n\nBudget for the summer\nLast line");
    // In a document a match is located by its paragraph, counted from 1, instead of by a line
    // number.
    EXPECT_EQ(text("search", json::Object {{"path", ""}, {"pattern", "SUMMER"}}),
        plan + " (paragraph 1): Budget for the summer");

    // Both a replacement and an addition are asked for, but just the replacement is carried out:
    // the answer does not mention "x", and the text extracted below does not hold it.
    EXPECT_EQ(text("edit_document",
                  json::Object {
                      {"path", "plan.docx"}, {"find", "the summer"}, {"replace", "autumn"}, {"append", "x"}}),
        "replaced 1 place in " + plan);
    // Given a document, append_file adds paragraphs instead of raw bytes. "One\nTwo\n" makes two,
    // as the final newline does not start a third.
    EXPECT_EQ(text("append_file", json::Object {{"path", "plan.docx"}, {"content", "One\nTwo\n"}}),
        "added 2 paragraphs to the end of " + plan);
    EXPECT_EQ(text("edit_document", json::Object {{"path", "notes.odt"}, {"append", "More"}}),
        "added 1 paragraph to the end of " + notes);
    // With neither find nor append there is nothing to do, and the tool says so instead of
    // reporting success.
    EXPECT_EQ(text("edit_document", json::Object {{"path", "notes.odt"}}), "error: say what text to replace");
    // Reads the file back without the tools: "the summer" became "autumn" across the two runs, and
    // the two added paragraphs stand at the end in order.
    EXPECT_EQ(documents::extract_text(shared / "plan.docx").value().value(),
        "Budget for autumn\nLast line\nOne\nTwo");
    EXPECT_EQ(documents::extract_text(shared / "notes.odt").value().value(), "Odt line\nMore");

    // The extension decides that a real document is built. The leading "# " is taken as a heading
    // mark and does not show up in the text.
    EXPECT_EQ(text("write_file", json::Object {{"path", "new/report.docx"}, {"content", "# Title\nBody"}}),
        "wrote " + (shared / "new" / "report.docx").string());
    EXPECT_EQ(documents::extract_text(shared / "new" / "report.docx").value().value(), "Title\nBody");
    EXPECT_EQ(text("write_file", json::Object {{"path", "fresh.odt"}, {"content", "Plain"}}),
        "wrote " + (shared / "fresh.odt").string());
    EXPECT_EQ(documents::extract_text(shared / "fresh.odt").value().value(), "Plain");
    // out.pdf does not exist, so this refusal rests on the name alone.
    EXPECT_EQ(text("write_file", json::Object {{"path", "out.pdf"}, {"content", "x"}}),
        "error: PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from "
        "the "
        "word processor.");
    write(shared / "doc.pdf", attachments::test::pdf("Figures"));
    EXPECT_EQ(text("append_file", json::Object {{"path", "doc.pdf"}, {"content", "x"}}),
        "error: PDFs can be read but not edited here. Write a .docx or .odt instead, or edit the document "
        "the "
        "PDF was made from.");
    // a.txt holds no "x" either, but the answer is about the kind of file: that is checked before
    // the text is looked for.
    EXPECT_EQ(text("edit_document", json::Object {{"path", "a.txt"}, {"find", "x"}}),
        "error: edit_document works on .docx and .odt files; use write_file for text files");
    // A document name that does not exist yet takes the plain-text path.
    EXPECT_EQ(text("append_file", json::Object {{"path", "raw.docx"}, {"content", "raw"}}),
        "appended to " + (shared / "raw.docx").string());
    // The file now has a document's name but three bytes of plain text. Reading goes by the name,
    // fails to open it as a document and reports that instead of showing the raw bytes.
    EXPECT_EQ(read(shared / "raw.docx"), "raw");
    EXPECT_TRUE(
        text("read_file", json::Object {{"path", "raw.docx"}})
            .starts_with("error: " + (shared / "raw.docx").string() + " does not open as a document ("));
}

// Tries 13 spellings of the shared folder in 5 calls each. Such a path passes a check for "inside
// the shared folder", so the folder itself needs a rule of its own.
TEST_F(FileTools, TheSharedFolderItselfIsNeverMovedDeletedOrWritten)
{
    // The spellings take different routes: trailing slashes and dots, down and up again, and
    // through the loop link. "a.txt/.." passes through a file and "missing/.." through nothing, so
    // these two name the folder by their text but cannot be walked on disk.
    std::string const names[] = {".", "./", "notes/..", "notes/../", "loop/.", "b/..", shared.string(),
        shared.string() + "/", shared.string() + "/.", shared.string() + "/notes/..", shared.string() + "//",
        "a.txt/..", "missing/.."};
    for (auto const& name : names) {
        SCOPED_TRACE(name);
        for (auto const& [tool, input] : {
                 std::pair {"move_file", json::Object {{"from", name}, {"to", "moved"}}},
                 std::pair {"move_file", json::Object {{"from", "notes"}, {"to", name}}},
                 std::pair {"delete_file", json::Object {{"path", name}}},
                 std::pair {"write_file", json::Object {{"path", name}, {"content", "x"}}},
                 std::pair {"append_file", json::Object {{"path", name}, {"content", "x"}}},
             }) {
            SCOPED_TRACE(tool);
            // The result is judged last. The disk is checked first, so harm done by a call that
            // also reported an error is still seen.
            auto result = run(tool, input);
            EXPECT_TRUE(stdfs::is_directory(shared));
            EXPECT_EQ(read(shared / "notes" / "plan.txt"), "Line one\nSecond LINE here\r\nthird\n");
            EXPECT_FALSE(stdfs::exists(shared / "moved"));
            EXPECT_FALSE(stdfs::exists(m_root.path() / "xdg" / "Trash" / "files"));
            // ADD_FAILURE records the wrong success and goes on, so one run shows each spelling
            // that got through.
            if (result)
                ADD_FAILURE() << result->text;
        }
    }
}

// Every path of the shared folder, to see that nothing was made.
std::set<std::string> tree_of(stdfs::path const& root)
{
    // The iterator does not enter linked folders by default, so the loop link ends as one entry.
    // Paths are stored relative to the root, and the set makes the order of the walk irrelevant.
    std::set<std::string> names;
    for (auto const& entry : stdfs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).native());
    return names;
}

TEST_F(FileTools, NamesWithHiddenCharactersAreRefusedAndNothingIsMade)
{
    auto const before = tree_of(shared);
    for (auto const& c : test_support::forbidden_name_characters()) {
        // The character sits in the file name once and in a new parent folder once. In the second
        // case the last part of the path is plain, so checking that part alone would miss it.
        auto const file = "x" + c.raw + "txt.exe";
        auto const folder = "in" + c.raw + "side/plain.txt";
        // Covers each way these tools can bring a name into being: new text files and documents,
        // files in a folder that exists, appending to a file not yet there, and moving a file or a
        // folder.
        for (auto const& [tool, input] : {
                 std::pair {"write_file", json::Object {{"path", file}, {"content", "x"}}},
                 std::pair {"write_file", json::Object {{"path", folder}, {"content", "x"}}},
                 std::pair {
                     "write_file", json::Object {{"path", "r" + c.raw + "eport.docx"}, {"content", "x"}}},
                 std::pair {"write_file", json::Object {{"path", "notes/" + file}, {"content", "x"}}},
                 std::pair {"append_file", json::Object {{"path", file}, {"content", "x"}}},
                 std::pair {"append_file", json::Object {{"path", folder}, {"content", "x"}}},
                 std::pair {"move_file", json::Object {{"from", "a.txt"}, {"to", file}}},
                 std::pair {"move_file", json::Object {{"from", "a.txt"}, {"to", folder}}},
                 std::pair {"move_file", json::Object {{"from", "b"}, {"to", file}}},
             }) {
            SCOPED_TRACE(std::string(tool) + ", " + c.label + ", " + json::to_string(input));
            auto const result = run(tool, input);
            ASSERT_FALSE(result) << result->text;
            // The exact message proves that the character was the reason and not, say, a missing
            // parent folder.
            EXPECT_EQ(result.error().full_text(), fs::FORBIDDEN_CHARACTER_IN_NAME);
            // Compared after each call, so a parent folder made before the refusal would show at
            // once.
            EXPECT_EQ(tree_of(shared), before);
        }
    }
    // tree_of compares names and not contents, so the source of the refused moves is checked
    // separately.
    EXPECT_EQ(read(shared / "a.txt"), "twelve bytes");
}

// A name that came by another program is no new name: the tools read it, add to it, move it away
// under a plain name and delete it. The joiners and their kin are no hidden characters.
TEST_F(FileTools, NamesAlreadyThereAndTheirNeighboursStayUsable)
{
    for (auto const& c : test_support::forbidden_name_characters()) {
        SCOPED_TRACE(c.label);
        auto const name = "came" + c.raw + "by.txt";
        // Placed directly on disk, because write_file would refuse to create this name.
        test_support::put(shared / name, "old");
        EXPECT_EQ(text("read_file", json::Object {{"path", name}}), "old");
        // The same call that is refused for a new name works here, since the file exists and no
        // name is created.
        EXPECT_EQ(text("write_file", json::Object {{"path", name}, {"content", "new"}}),
            "wrote " + (shared / name).string());
        EXPECT_EQ(text("append_file", json::Object {{"path", name}, {"content", "er"}}),
            "appended to " + (shared / name).string());
        EXPECT_EQ(text("move_file", json::Object {{"from", name}, {"to", "renamed.txt"}}),
            "moved " + (shared / name).string() + " -> " + (shared / "renamed.txt").string());
        // "new" from write_file and "er" from append_file, carried along by the move. From the
        // second round on, renamed.txt is already there and gets replaced.
        EXPECT_EQ(read(shared / "renamed.txt"), "newer");
        test_support::put(shared / name, "again");
        EXPECT_EQ(text("delete_file", json::Object {{"path", name}}),
            "moved " + (shared / name).string() + " to the Trash");
    }
    for (auto const& c : test_support::allowed_name_neighbours()) {
        SCOPED_TRACE(c.label);
        auto const name = "n" + c.raw + "b.txt";
        // Here both calls do create new names, one by writing and one by moving, so the permitted
        // characters are tested against the same check that stops the forbidden ones.
        EXPECT_EQ(text("write_file", json::Object {{"path", name}, {"content", "x"}}),
            "wrote " + (shared / name).string());
        EXPECT_EQ(text("move_file", json::Object {{"from", name}, {"to", "m" + c.raw + "b.txt"}}),
            "moved " + (shared / name).string() + " -> " + (shared / ("m" + c.raw + "b.txt")).string());
    }
}

TEST_F(FileTools, LongNamesAndOddFilesGiveErrors)
{
    // Linux allows 255 bytes for one name on its usual file systems and 4096 for a path, so 300
    // and 5000 exceed the two limits. The system call then fails, and this has to reach the caller
    // as an error, not as an exception.
    std::string const long_name(300, 'x');
    std::string const long_path = std::string(5000, 'd');
    for (auto const& path : {long_name, "notes/" + long_name, long_path}) {
        SCOPED_TRACE(path.size());
        EXPECT_TRUE(
            text("write_file", json::Object {{"path", path}, {"content", "x"}}).starts_with("error: "));
        EXPECT_TRUE(text("read_file", json::Object {{"path", path}}).starts_with("error: "));
    }
    ::mkfifo((shared / "notes" / "fifo.txt").c_str(), 0600);
    // Reading /dev/zero never reaches an end, so following this link without a check would not
    // return.
    stdfs::create_symlink("/dev/zero", shared / "zero");
    EXPECT_TRUE(text("read_file", json::Object {{"path", "zero"}}).starts_with("error: "));
    // The folder searched also holds the pipe made above. Getting an answer at all shows that
    // search does not open it.
    EXPECT_EQ(text("search", json::Object {{"path", "notes"}, {"pattern", "third"}}),
        (shared / "notes" / "plan.txt").string() + ":3: third");
    // Listing needs just the name and kind of an entry, so the pipe may appear here although it
    // cannot be read.
    EXPECT_TRUE(text("list_dir", json::Object {{"path", "notes"}}).find("fifo.txt") != std::string::npos);
}

// A file size limit makes writing fail part way, as a full disk would.
using test_support::FileSizeLimit;

TEST_F(FileTools, MoveToAnotherFileSystemKeepsTheOldTargetWhenTheCopyFails)
{
    // The second scratch folder is made while TMPDIR points to /dev/shm. The inner block ends that
    // setting at once, but the folder lives to the end of the test.
    std::optional<test_support::TempDir> other;
    {
        test_support::ScopedEnv tmp("TMPDIR", "/dev/shm");
        other.emplace();
    }
    struct stat here {
    }, there {};
    // Within one file system a move is a plain rename and nothing is copied, so without two
    // devices there is nothing to test here.
    if (::stat(shared.c_str(), &here) != 0 || ::stat(other->path().c_str(), &there) != 0
        || here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    // Both folders are shared, with the fixture's first: the relative target "a.txt" is resolved
    // there.
    std::vector<stdfs::path> both {shared, other->path()};
    write(other->path() / "big.bin", std::string(5000, 'n'));
    write(other->path() / "small.txt", "small");
    {
        // The limit of 1000 bytes stops the copy of the 5000 byte file part way. The source files
        // had to be written before it, and the block ends it before the second move.
        FileSizeLimit limit(1000);
        auto moved = run_files(both, {}, {}, "move_file",
            json::Object {{"from", (other->path() / "big.bin").string()}, {"to", "a.txt"}});
        EXPECT_FALSE(moved);
    }
    // After the failed copy both ends are as before. The new content must therefore not be written
    // straight into a.txt, and the source may be removed only once the copy is complete.
    EXPECT_EQ(read(shared / "a.txt"), "twelve bytes");
    EXPECT_EQ(read(other->path() / "big.bin"), std::string(5000, 'n'));
    auto moved = run_files(both, {}, {}, "move_file",
        json::Object {{"from", (other->path() / "small.txt").string()}, {"to", "a.txt"}});
    ASSERT_TRUE(moved) << moved.error().full_text();
    EXPECT_EQ(read(shared / "a.txt"), "small");
    EXPECT_FALSE(stdfs::exists(other->path() / "small.txt"));
    // Neither the failed nor the successful move may leave a half-written file behind under a name
    // that starts with ".a.txt".
    for (auto const& entry : stdfs::directory_iterator(shared))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".a.txt")) << entry.path();
}

// The person shares the whole home folder, which holds the data folder: nothing of the data
// folder is read, written, listed or searched, by its own path, a relative one, a link or another
// name of one of its files (a hard link).
TEST(DataFolder, OutOfReachThroughASharedHome)
{
    test_support::TempDir home;
    test_support::ScopedEnv home_env("HOME", home.path().c_str());
    auto data = home.path() / "data";
    write(data / "accounts" / "a" / "secrets.toml", "key = \"needle-secret\"\n");
    write(data / "web-live" / "index.html", "the page");
    write(home.path() / "notes.txt", "needle-open\n");
    stdfs::create_directory_symlink(data, home.path() / "alias");
    stdfs::create_directories(home.path() / "kept");
    // A hard link is the same file under a second name, with a path wholly outside the data
    // folder. No comparison of paths can find this, so the file itself has to be recognised. The
    // symbolic link on the next line adds one more step in front of it.
    stdfs::create_hard_link(data / "accounts" / "a" / "secrets.toml", home.path() / "kept" / "secrets.toml");
    stdfs::create_symlink(home.path() / "kept" / "secrets.toml", home.path() / "kept" / "to-the-hard-link");
    BuiltinContext context;
    // "~/" is expanded from HOME, so the variable has to be set before this call.
    context.roots = expand_folders({"~/"});
    context.data_root = data;
    context.account_dir = data / "accounts" / "a";
    agents::AgentEntry agent;
    // These calls go through run_builtin with one context for the whole test, instead of
    // run_files, which makes a new one each time.
    auto call = [&](std::string_view tool, json::Object input) {
        return run_builtin(&context, agent, "files", tool, json::Value(std::move(input)));
    };

    auto secrets = (data / "accounts" / "a" / "secrets.toml").string();
    // Each path lies inside the shared home, so the check on shared folders lets it pass and just
    // the rule for the data folder can refuse it. The moves test both directions: taking a file
    // out, and putting one in place of a page.
    std::vector<std::pair<std::string, json::Object>> refused = {
        {"read_file", {{"path", secrets}}},
        {"read_file", {{"path", "data/accounts/a/secrets.toml"}}},
        {"read_file", {{"path", "~/alias/accounts/a/secrets.toml"}}},
        {"read_file", {{"path", "alias/../data/web-live/index.html"}}},
        {"write_file", {{"path", "data/web-live/index.html"}, {"content", "pwned"}}},
        {"write_file", {{"path", "alias/web-live/new.html"}, {"content", "pwned"}}},
        {"append_file", {{"path", secrets}, {"content", "pwned"}}},
        {"delete_file", {{"path", secrets}}},
        {"move_file", {{"from", secrets}, {"to", "taken.toml"}}},
        {"move_file", {{"from", "notes.txt"}, {"to", "data/web-live/index.html"}}},
        {"list_dir", {{"path", "data"}}},
        {"list_dir", {{"path", "alias/accounts"}}},
        {"search", {{"path", "data"}, {"pattern", "needle"}}},
        {"search", {{"path", "alias"}, {"pattern", "needle"}}},
        {"read_file", {{"path", "kept/secrets.toml"}}},
        {"read_file", {{"path", "kept/to-the-hard-link"}}},
        {"write_file", {{"path", "kept/secrets.toml"}, {"content", "pwned"}}},
        {"append_file", {{"path", "kept/secrets.toml"}, {"content", "pwned"}}},
        {"delete_file", {{"path", "kept/secrets.toml"}}},
        {"move_file", {{"from", "kept/secrets.toml"}, {"to", "taken.toml"}}},
    };
    for (auto const& [tool, input] : refused) {
        SCOPED_TRACE(tool + " " + json::to_string(json::Value(input)));
        auto result = call(tool, input);
        ASSERT_FALSE(result) << result->text;
        // The wording tells this refusal from the one for paths outside the shared folders, and
        // names the data folder.
        EXPECT_NE(result.error().message().find(" is inside Quillmere's own data folder (" + data.string()),
            std::string::npos)
            << result.error().message();
    }
    // The files are read directly afterwards, to show that no refused call had already written,
    // moved or created something.
    EXPECT_EQ(read(data / "accounts" / "a" / "secrets.toml"), "key = \"needle-secret\"\n");
    EXPECT_EQ(read(data / "web-live" / "index.html"), "the page");
    EXPECT_FALSE(stdfs::exists(data / "web-live" / "new.html"));
    EXPECT_EQ(read(home.path() / "notes.txt"), "needle-open\n");

    // Listing and search of the home folder pass over the data folder and the link to it.
    auto listing = call("list_dir", {{"path", ""}});
    ASSERT_TRUE(listing) << listing.error().full_text();
    // The entries data and alias are left out without a remark. notes.txt has 11 letters and signs
    // plus the newline, hence 12.
    EXPECT_EQ(listing->text, "kept/\t\nnotes.txt\t12");
    auto kept = call("list_dir", {{"path", "kept"}});
    ASSERT_TRUE(kept) << kept.error().full_text();
    // Both entries of kept lead to the secrets file. They are hidden, and the folder that holds
    // them is listed as empty.
    EXPECT_EQ(kept->text, "");
    auto found = call("search", {{"path", "~/"}, {"pattern", "needle"}});
    ASSERT_TRUE(found) << found.error().full_text();
    // The word also stands in the secrets file, which can be reached through data, alias and kept.
    // Just the open note is found.
    EXPECT_EQ(found->text, (home.path() / "notes.txt").string() + ":1: needle-open");
}

TEST(Folders, ExpansionAndFirstFolders)
{
    test_support::TempDir root;
    test_support::ScopedEnv home("HOME", root.path().c_str());
    // A "~/" at the start is replaced by the home folder. A lone "~", a "~" before a backslash and
    // a path with a drive letter stay as they were written.
    EXPECT_EQ(expand_folders({"~/Documents", "D:\\Work", "~", "~\\x", "/abs"}),
        (std::vector<stdfs::path> {root.path() / "Documents", "D:\\Work", "~", "~\\x", "/abs"}));
    std::vector<stdfs::path> shared {root.path() / "Documents"};
    // The first candidate that lies in a shared folder wins: Notes is not shared, Reports is below
    // Documents. Neither folder exists at this point, so the choice goes by the paths.
    EXPECT_EQ(first_shared_folder({"~/Notes", "~/Documents/Reports"}, shared),
        root.path() / "Documents" / "Reports");
    // DocumentsBackup begins like Documents but is a neighbour of it, so there is no match.
    EXPECT_EQ(first_shared_folder({"~/DocumentsBackup"}, shared), std::nullopt);
    EXPECT_EQ(first_shared_folder({}, shared), std::nullopt);
    stdfs::create_directories(root.path() / "Documents");
    // Notes is passed over and the first spelling of Documents is returned with its trailing
    // slash. Paths with and without that slash compare as different, so the expected value needs
    // it too.
    EXPECT_EQ(
        first_listed_folder({"~/Notes", "~/Documents/", "~/Documents"}, shared), root.path() / "Documents/");
}

} // namespace
} // namespace qlm::builtins
