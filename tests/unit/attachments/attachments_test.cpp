/*
 * Checks how files attached to a chat are named, kept on disk and turned into the parts a model is
 * given. Saving needs the chat to be in the store, so the tests that save open a store in a
 * temporary account folder and put one chat row in it first. Saved files land in the chat's own
 * folder under sessions, from which the listing and parts_for_model read them back by name. Where
 * an id, a chat or a name is refused, the tests also check that no sessions folder was made. The
 * later tests share a fixture that saves a file and boils the resulting parts down to text.
 */
#include "core/attachments/attachments.hpp"

#include "core/attachments/chat_folder.hpp"
#include "core/base/encoding.hpp"
#include "core/documents/documents.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/attachments/pictures.hpp"
#include "tests/unit/documents/packages.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qlm::attachments {
namespace {

constexpr char CHAT[] = "0b6f1c1e-6a7d-4c55-9d7e-2b1d7a3c9f10";

bool have_pdftotext()
{
    // Asks about this one path and not about PATH, so a pdftotext installed elsewhere counts as
    // absent.
    return ::access("/usr/bin/pdftotext", X_OK) == 0;
}

// The account folder's store, holding the chat CHAT.
store::Store store_with_chat(std::filesystem::path const& account)
{
    auto store = QLM_MUST(store::open(account / "koltrane.db", "node-a"));
    // The row goes in as a sync batch because the tests need this fixed id; create_session, used
    // further down, hands back an id of its own.
    records::SessionRow const row {CHAT, "ada", std::nullopt, "Chat", "p", "m", "2025-01-01T00:00:00+00:00",
        "2025-01-01T00:00:00+00:00", "node-a"};
    QLM_MUST(store::apply_sync_batch(store, std::span(&row, 1), {}, {}));
    return store;
}

std::string text_of(chat::ContentPart const& part)
{
    // get_if gives null for another kind of part, so a wrong kind shows up as a plain mismatch of
    // texts.
    auto const* text = std::get_if<chat::TextPart>(&part);
    return text ? text->text : std::string("(not text)");
}

TEST(Attachments, SafeNames)
{
    // Only what follows the last slash or backslash counts, so "folder/" leaves nothing and
    // becomes "file". Blanks at the front go first and dots next, which is why " . x" keeps the
    // blank behind its dot and gives " x". Control characters are dropped here, whereas save_file
    // refuses a name that holds one. The name with a zero byte needs its length, 8, spelled out,
    // or the string would end at "nul".
    struct Case {
        std::string given;
        std::string safe;
    } cases[] = {
        {"../../etc/notes.txt", "notes.txt"},
        {"C:\\Users\\x\\report.pdf", "report.pdf"},
        {"...", "file"},
        {"   ", "file"},
        {"folder/", "file"},
        {".env", "env"},
        {" . x", " x"},
        {"a\nb.txt", "ab.txt"},
        {"a:b*c?.txt", "a:b*c?.txt"},
        {std::string("nul\0byte", 8), "nulbyte"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(safe_file_name(c.given), c.safe);
    }
}

TEST(Attachments, ChatIdsAreCheckedBeforeJoining)
{
    test_support::TempDir account;
    auto const store = store_with_chat(account.path());
    // Empty, made of dots, with a slash or a blank, or 65 letters long: each id must be turned
    // down by every function that would join it to a path. The ones that return a list answer with
    // an empty one instead of an error.
    for (std::string id :
        std::vector<std::string> {"", "..", "../x", "a/b", "x y", std::string(65, 'a'), "."}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(files_dir(account.path(), id));
        EXPECT_FALSE(save_file(store, account.path(), id, "a.txt", "x"));
        EXPECT_FALSE(ChatFolder::hold(store, account.path(), id));
        EXPECT_TRUE(list_files(account.path(), id).empty());
        EXPECT_TRUE(parts_for_model(account.path(), id, {"a.txt"}, true).empty());
    }
    // files_dir only works out the path. The check after it shows that asking for a valid chat's
    // folder does not make it.
    EXPECT_EQ(*files_dir(account.path(), CHAT), account.path() / "sessions" / CHAT / "files");
    EXPECT_FALSE(std::filesystem::exists(account.path() / "sessions"));
}

TEST(Attachments, SaveAndList)
{
    test_support::TempDir account;
    auto const store = store_with_chat(account.path());
    EXPECT_TRUE(list_files(account.path(), CHAT).empty());
    // The folders in the given name are dropped, so this is kept as notes.txt, with the 3 bytes of
    // "one".
    auto first = save_file(store, account.path(), CHAT, "../up/notes.txt", "one");
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(*first, (records::AttachmentInfo {"notes.txt", 3, "text/plain"}));
    // The same name again replaces the file: the list below still has one notes.txt, now with the
    // 6 bytes of "second".
    ASSERT_TRUE(save_file(store, account.path(), CHAT, "notes.txt", "second"));
    // JPEG bytes under a .png name. The list goes by the name and says image/png, while sniff_mime
    // goes by the bytes and says image/jpeg.
    ASSERT_TRUE(save_file(store, account.path(), CHAT, "photo.png", test::jpeg(2, 2)));
    ASSERT_TRUE(save_file(store, account.path(), CHAT, "Zeta.bin", "z"));
    auto folder = *files_dir(account.path(), CHAT);
    // A folder and a link beside the files must both be left out, so the count below stays at
    // three.
    std::filesystem::create_directory(folder / "sub");
    std::filesystem::create_symlink("/etc/passwd", folder / "link");
    EXPECT_EQ(*fs::read_file(folder / "notes.txt"), "second");

    auto listed = list_files(account.path(), CHAT);
    ASSERT_EQ(listed.size(), 3u);
    // Capitals sort before small letters, which puts Zeta.bin ahead of notes.txt.
    EXPECT_EQ(listed[0].name, "Zeta.bin");
    EXPECT_EQ(listed[1], (records::AttachmentInfo {"notes.txt", 6, "text/plain"}));
    EXPECT_EQ(listed[2].mime, "image/png");
    EXPECT_EQ(sniff_mime(folder / "photo.png"), "image/jpeg");
}

// A file for a chat that has gone would stay behind where no chat lists it.
TEST(Attachments, NothingIsSavedForAChatTheStoreDoesNotHave)
{
    test_support::TempDir account;
    auto const store = store_with_chat(account.path());
    auto const gone = QLM_MUST(store::create_session(store, "ada", std::nullopt, "Gone", {"p", "m"}));
    QLM_MUST(store::delete_session(store, gone.id));
    // One chat that was deleted and one that never was. Both ids are well formed, so the refusal
    // comes from the store and not from the check of the id.
    for (auto const& id : {gone.id, std::string("0b6f1c1e-0000-4c55-9d7e-2b1d7a3c9f10")}) {
        SCOPED_TRACE(id);
        auto saved = save_file(store, account.path(), id, "a.txt", "x");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(), "no such session");
        EXPECT_EQ(saved.error().kind(), ErrorKind::NotFound);
        auto held = ChatFolder::hold(store, account.path(), id);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().full_text(), "no such session");
    }
    EXPECT_FALSE(std::filesystem::exists(account.path() / "sessions"));
}

// Direction marks, line separators and the byte-order mark as well: each hides what the name is
// where it is shown.
TEST(Attachments, NamesWithControlCharactersAreRefusedBeforeAnythingIsMade)
{
    test_support::TempDir account;
    auto const store = store_with_chat(account.path());
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\x7fb" would be read as one escape and swallow the b. The name with a zero byte is given
    // its length, 7, so that it does not end there.
    for (std::string name : {std::string("a\nb.txt"), std::string("a\rb.txt"), std::string("a\0b.txt", 7),
             std::string("a\tb.txt"),
             std::string("a\x7f"
                         "b.txt"),
             std::string("a\xc2\x85"
                         "b.txt"),
             std::string("../up/\x1b[2Jb.txt"), std::string("x\u202etxt.exe"), std::string("a\u2028b.txt"),
             std::string("a\u2067b.txt"), std::string("\ufeffa.txt")}) {
        SCOPED_TRACE(name);
        auto saved = save_file(store, account.path(), CHAT, name, "x");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(), fs::FORBIDDEN_CHARACTER_IN_NAME);
    }
    EXPECT_FALSE(std::filesystem::exists(account.path() / "sessions"));
    // A blank beyond ASCII is no control character.
    EXPECT_EQ(QLM_MUST(save_file(store, account.path(), CHAT,
                           "a\xc2\xa0"
                           "b.txt",
                           "x"))
                  .name,
        "a\xc2\xa0"
        "b.txt");
}

TEST(Attachments, MimeTypes)
{
    // The ending is matched whatever its case. A name that is only a dot and a word has no ending,
    // nor does a dot in a folder's name lend one to the file. A name that is not valid UTF-8 gets
    // the general type even though it ends in .png.
    struct Case {
        std::string name;
        std::string mime;
    } cases[] = {
        {"a.png", "image/png"},
        {"A.PDF", "application/pdf"},
        {".env", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"\xff.png", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mime_for(c.name), c.mime);
    }
    EXPECT_EQ(mime_from_bytes(test::png(1, 1)), "image/png");
    EXPECT_EQ(mime_from_bytes(test::gif()), "image/gif");
    EXPECT_EQ(mime_from_bytes(test::webp(1, 1)), "image/webp");
    EXPECT_EQ(mime_from_bytes("%PDF-1.4"), "application/pdf");
    // Two bytes of a JPEG's start are too few to tell. Unlike mime_for, this function answers with
    // nothing instead of a general type.
    EXPECT_EQ(mime_from_bytes("\xFF\xD8"), std::nullopt);
    EXPECT_EQ(mime_from_bytes("hello"), std::nullopt);
}

TEST(Attachments, BinaryTest)
{
    EXPECT_FALSE(looks_binary(""));
    EXPECT_FALSE(looks_binary("plain text"));
    EXPECT_TRUE(looks_binary(std::string("a\0b", 3)));
    // One bad byte in twenty characters is still text; one in nineteen is not.
    EXPECT_FALSE(looks_binary(std::string(19, 'a') + "\xff"));
    // One bad in nineteen is about 5.3 %, while one in twenty is exactly 5 % and still passes.
    EXPECT_TRUE(looks_binary(std::string(18, 'a') + "\xff"));
    // A zero byte after the sample does not count.
    EXPECT_FALSE(looks_binary(std::string(8192, 'a') + std::string(1, '\0')));
}

TEST(Attachments, PicturesAreFittedAndReencoded)
{
    // The longer side is held to 1568 and the other follows in proportion: 1569 × 1000 gives 1000
    // · 1568 / 1569 = 999.4, so 999, and 4000 × 3000 gives 3000 · 0.392 = 1176. Smaller pictures
    // are not enlarged.
    struct Case {
        std::string name;
        std::string bytes;
        std::pair<int, int> size;
    } cases[] = {
        {"keeps", test::png(1568, 1000), {1568, 1000}},
        {"one over", test::png(1569, 1000), {1568, 999}},
        {"large", test::jpeg(4000, 3000), {1568, 1176}},
        {"transparent", test::png(10, 10, 4), {10, 10}},
        {"gif", test::gif(), {1, 1}},
        {"webp", test::webp(30, 20), {30, 20}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = picture_for_model(c.bytes);
        ASSERT_TRUE(prepared) << prepared.error().full_text();
        EXPECT_EQ(prepared->first, "image/jpeg");
        // The result is a pair of media type and base64 text, so the text is decoded before its
        // size can be read.
        auto jpeg = encoding::base64_decode(prepared->second);
        ASSERT_TRUE(jpeg);
        std::string bytes(jpeg->begin(), jpeg->end());
        EXPECT_TRUE(bytes.starts_with("\xFF\xD8\xFF"));
        EXPECT_EQ(test::size_of(bytes), c.size);
    }
    EXPECT_FALSE(picture_for_model("<svg xmlns='http://www.w3.org/2000/svg'/>"));
}

class ModelParts : public testing::Test {
protected:
    void save(std::string const& name, std::string const& bytes)
    {
        // ASSERT_TRUE needs a function returning void and ends only this helper: after a failed
        // save the test that called it still goes on.
        ASSERT_TRUE(save_file(m_store, m_account.path(), CHAT, name, bytes));
    }
    std::vector<chat::ContentPart> parts(std::vector<std::string> names, bool sees = true)
    {
        return parts_for_model(m_account.path(), CHAT, names, sees);
    }
    std::string only_text(std::string const& name, bool sees = true)
    {
        auto made = parts({name}, sees);
        // A wrong number of parts comes back as text, so the comparison in the test fails and
        // shows the count.
        if (made.size() != 1)
            return "(" + std::to_string(made.size()) + " parts)";
        return text_of(made[0]);
    }

    // The account must stand before the store, which is opened inside its folder. Members are
    // destroyed in reverse, so the store also goes first.
    test_support::TempDir m_account;
    store::Store m_store = store_with_chat(m_account.path());
};

TEST_F(ModelParts, TextFiles)
{
    save("a.txt", "hello");
    save("empty.txt", "");
    // 204800 is 200 · 1024. A file of exactly that size goes whole; one byte more and the text is
    // cut there and marked.
    save("exact.txt", std::string(204800, 'x'));
    save("over.txt", std::string(204801, 'x'));
    save("code.ts", "let x = 1;");
    // The zero byte outweighs the .md ending, so the file is described and not quoted. Its 3 bytes
    // show as 0 KB.
    save("zero.md", std::string("a\0b", 3));
    EXPECT_EQ(only_text("a.txt"), "[Attached file: a.txt]\n```\nhello\n```");
    EXPECT_EQ(only_text("empty.txt"), "[Attached file: empty.txt]\n```\n\n```");
    EXPECT_EQ(
        only_text("exact.txt"), "[Attached file: exact.txt]\n```\n" + std::string(204800, 'x') + "\n```");
    EXPECT_EQ(only_text("over.txt"),
        "[Attached file: over.txt]\n```\n" + std::string(204800, 'x') + "\n…[truncated at 200 KB]\n```");
    EXPECT_EQ(only_text("code.ts"), "[Attached file: code.ts]\n```\nlet x = 1;\n```");
    auto zero = only_text("zero.md");
    EXPECT_EQ(zero,
        "[Attached file: zero.md (0 KB). It is not text, a picture or a document, so its contents cannot be "
        "read. It is kept at "
            + (*files_dir(m_account.path(), CHAT) / "zero.md").string() + ".]");
}

TEST_F(ModelParts, PicturesAndOtherFiles)
{
    save("p.png", test::png(4, 4));
    save("drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    save("blob.bin", std::string(500, '\x01') + std::string(1, '\0'));
    // A picture makes two parts for a model that sees: a text that gives its name, then the image,
    // sent as JPEG under the name it was saved with.
    auto seen = parts({"p.png"});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(
        text_of(seen[0]), "[Attached picture: p.png. To change it, give the picture tool the name p.png.]");
    auto const* image = std::get_if<chat::ImagePart>(&seen[1]);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/jpeg");
    EXPECT_EQ(image->name, "p.png");
    EXPECT_EQ(only_text("p.png", false),
        "[Attached picture: p.png. To change it, give the picture tool the name p.png.] The model in use "
        "cannot "
        "see pictures.");
    EXPECT_EQ(only_text("drawing.svg"),
        "[Attached picture: drawing.svg. To change it, give the picture tool the name drawing.svg.] It could "
        "not be opened as a picture here.");
    EXPECT_TRUE(only_text("blob.bin").starts_with("[Attached file: blob.bin (0 KB). It is not text"));
    // Removed or never uploaded: nothing at all, and the other names keep their order.
    auto mixed = parts({"gone.txt", "blob.bin", "../p.png"}, false);
    // Three names give two parts: the missing file gives none, and "../p.png" is taken as p.png,
    // which is a single text because the model does not see pictures.
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_TRUE(text_of(mixed[1]).starts_with("[Attached picture: p.png."));
}

TEST_F(ModelParts, Pdfs)
{
    // FAIL also leaves the test, so a machine without the tool gets this one message instead of
    // the failures that would follow.
    if (!have_pdftotext())
        FAIL() << "pdftotext (poppler-utils) is not installed; run tools/setup";
    save("doc.pdf", test::pdf("Hello from the PDF"));
    // It starts like a PDF but has no objects, so there is nothing to extract.
    save("blank.pdf", "%PDF-1.4\nnot really a pdf");
    // With sees set the PDF goes whole as a document part; without it, below, as extracted text.
    auto whole = parts({"doc.pdf"}, true);
    ASSERT_EQ(whole.size(), 1u);
    auto const* document = std::get_if<chat::DocumentPart>(&whole[0]);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->media_type, "application/pdf");
    EXPECT_EQ(document->title, "doc.pdf");

    auto as_text = only_text("doc.pdf", false);
    EXPECT_TRUE(as_text.starts_with("[Attached PDF: doc.pdf]\n```\n")) << as_text;
    EXPECT_NE(as_text.find("Hello from the PDF"), std::string::npos);
    EXPECT_EQ(only_text("blank.pdf", false),
        "[Attached PDF: blank.pdf. No text could be extracted on this machine.]");

    // pdf_text_for_model is given the PDF itself in base64, so nothing is saved in the chat first.
    // The "***" further down is not base64 and ends in the message about a PDF without text.
    auto data = encoding::base64_encode(test::pdf("Inline text"));
    auto inline_text = pdf_text_for_model("x.pdf", data);
    EXPECT_EQ(inline_text, "[Attached PDF: x.pdf]\n```\nInline text\n```");
    EXPECT_EQ(pdf_text_for_model("y.pdf", "***"),
        "[Attached PDF: y.pdf. It has no text to read (probably scanned pages).]");
}

// Word and OpenDocument files go as their text; without pdftotext the document reader reads PDFs.
TEST_F(ModelParts, DocumentsGoAsText)
{
    documents::set_pdf_helper(QLM_PDF_HELPER);
    test_support::TempDir made;
    documents::test::write_docx(
        made.path() / "report.docx", "<w:p><w:r><w:t>Hello &amp; welcome</w:t></w:r></w:p>");
    documents::test::write_odt(made.path() / "notes.ODT", "<text:p>Notes</text:p>");
    save("report.docx", fs::read_file(made.path() / "report.docx").value());
    save("notes.ODT", fs::read_file(made.path() / "notes.ODT").value());
    // It has the first two letters of a zip file but is no package, so it falls back to the
    // description of an unreadable file.
    save("broken.docx", "PK not really");
    EXPECT_EQ(only_text("report.docx"), "[Attached document: report.docx]\n```\nHello & welcome\n```");
    EXPECT_EQ(only_text("notes.ODT"), "[Attached document: notes.ODT]\n```\nNotes\n```");
    EXPECT_TRUE(only_text("broken.docx").starts_with("[Attached file: broken.docx (0 KB). It is not text"));

    save("doc.pdf", test::pdf("Read without pdftotext"));
    // PATH now names only the folder with the two sample documents, so a search along it finds no
    // pdftotext, whether or not the machine has one.
    test_support::ScopedEnv path("PATH", made.path().c_str());
    EXPECT_EQ(only_text("doc.pdf", false), "[Attached PDF: doc.pdf]\n```\nRead without pdftotext\n```");
}

} // namespace
} // namespace qlm::attachments
