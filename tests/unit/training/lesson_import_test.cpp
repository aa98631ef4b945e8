/*
 * Imports lesson material from a scratch folder and compares the resulting book.jsonl with the
 * exact text expected. A test puts files under material/, hands a file or folder to
 * import_lesson_book through imported(), and gets the book's text back. Pieces that give no lesson
 * are passed over as long as something else does; with nothing usable the import is refused. Tests
 * of refusals call import_lesson_book directly, since imported() counts an error as a test
 * failure.
 */
#include "core/training/training.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/training/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::training::test {
namespace {

class Import : public testing::Test {
protected:
    std::filesystem::path source(std::string const& name) const { return dir.path() / "material" / name; }

    std::string imported(std::string const& from)
    {
        // The book's name is fixed, so a second import in the same test writes to the same file.
        // After an error the empty string is returned, which fails the caller's comparison as
        // well.
        auto made = import_lesson_book(paths, "book", from);
        EXPECT_TRUE(made) << made.error().full_text();
        return made ? get(paths.account_dir / "training" / "datasets" / "book.jsonl") : std::string {};
    }

    TempDir dir;
    // Declared after dir because its initializer reads dir.path(), and members are initialized in
    // declaration order.
    config::DataPaths paths {dir.path() / "account", dir.path()};
};

TEST_F(Import, JsonLinesOfEveryShapeInLineOrder)
{
    // A messages list decides its line: the second line holds a single message and gives nothing,
    // even with prompt and completion beside it. Without messages, completion wins over response,
    // as for p1. A completion of 5 is not replaced by the response; that line falls through to i3
    // and o3. An input joins the instruction after a blank line if it is a non-empty string, as
    // for i6.
    put(source("mixed.jsonl"),
        R"({"messages":[{"role":"user","content":"hi","extra":1},{"content":[1],"role":"bot"}]})"
        "\n"
        R"({"messages":[{"role":"user","content":"one"}],"prompt":"p","completion":"c"})"
        "\r\n"
        "not json\n\n"
        R"({"prompt":"p1","completion":"c1","response":"r1"})"
        "\n"
        R"({"prompt":"p2","response":"r2"})"
        "\n"
        R"({"prompt":"p3","completion":5,"response":"r3","instruction":"i3","output":"o3"})"
        "\n"
        R"({"instruction":"i4","input":"","output":"o4"})"
        "\n"
        R"({"instruction":"i5","input":7,"output":"o5"})"
        "\n"
        R"({"instruction":"i6","input":"more","output":"o6"})"
        "\n"
        R"({"prompt":"","completion":""})"
        "\n"
        "[1,2]\n");
    EXPECT_EQ(imported(source("mixed.jsonl").string()),
        R"({"messages":[{"content":"hi","extra":1,"role":"user"},{"content":[1],"role":"bot"}]})"
        "\n" + user_answer("p1", "c1")
            + "\n" + user_answer("p2", "r2") + "\n" + user_answer("i3", "o3") + "\n" + user_answer("i4", "o4")
            + "\n" + user_answer("i5", "o5") + "\n" + user_answer("i6\\n\\nmore", "o6") + "\n"
            + user_answer("", "") + "\n");
}

TEST_F(Import, JsonArraysOnly)
{
    put(source("list.json"), R"([{"prompt":"a","completion":"b"}, 3, {"nothing":1}])");
    EXPECT_EQ(imported(source("list.json").string()), user_answer("a", "b") + "\n");
    put(source("one.json"), R"({"prompt":"a","completion":"b"})");
    auto made = import_lesson_book(paths, "other", source("one.json").string());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), NO_USABLE_LESSONS);
}

TEST_F(Import, CsvColumnsByHeader)
{
    // Known header names pick the columns wherever they stand. With the header a,b the first two
    // columns are used, and the header row still gives no lesson. Rows lacking either text are
    // dropped, so q2 alone remains of the last case.
    struct Case {
        char const* name;
        std::string csv;
        std::string lines;
    } const cases[] = {
        {"named", "Question,Answer\n q1 , a1 \n", user_answer("q1", "a1") + "\n"},
        {"later columns", "id,prompt,response\r\n1,q,a\r\n2,\"with, comma\",\"say \"\"hi\"\"\nthere\"\r\n",
            user_answer("q", "a") + "\n" + user_answer("with, comma", "say \\\"hi\\\"\\nthere") + "\n"},
        {"first two", "a,b\rx,y\r", user_answer("x", "y") + "\n"},
        {"short and long rows", "q,a\nonly\n,empty question\nempty answer,\nq2,a2,extra\n",
            user_answer("q2", "a2") + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(source("t.csv"), c.csv);
        EXPECT_EQ(imported(source("t.csv").string()), c.lines);
    }
}

TEST_F(Import, NotesAndFoldersAtAnyDepth)
{
    put(source("folder/notes.TXT"), "  Why?\nBecause.\n\n");
    put(source("folder/deep/er/data.JSONL"),
        R"({"prompt":"p","completion":"c"})"
        "\n");
    put(source("folder/heading.md"), "## Title here  \n\nBody text\nmore\n");
    put(source("folder/single.md"), "# Only a heading\n");
    put(source("folder/picture.png"), "\x89PNG");
    // std::filesystem sees no extension in the name .md, and the byte \xff below is not valid
    // UTF-8; neither file gives a lesson.
    put(source("folder/.md"), "q\na\n");
    put(source("folder/bad.txt"), "\xff\nq\na");
    auto const text = imported(source("folder").string());
    auto lines = test_support::lines_of(text);
    // Both sides are sorted, since directory iteration promises no order.
    std::sort(lines.begin(), lines.end());
    auto expected = std::vector<std::string> {user_answer("Why?", "Because."), user_answer("p", "c"),
        user_answer("Title here", "Body text\\nmore")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(Import, LinksToFilesCountAndLinksToFoldersAreNotFollowed)
{
    put(dir.path() / "elsewhere" / "a.txt", "Linked\nfile");
    put(dir.path() / "outside" / "b.txt", "Through\nfolder link");
    std::filesystem::create_directories(source("linked"));
    std::filesystem::create_symlink(dir.path() / "elsewhere" / "a.txt", source("linked/a.txt"));
    std::filesystem::create_directory_symlink(dir.path() / "outside", source("linked/sub"));
    std::filesystem::create_symlink(dir.path() / "nowhere.txt", source("linked/dangling.txt"));
    EXPECT_EQ(imported(source("linked").string()), user_answer("Linked", "file") + "\n");
}

TEST_F(Import, RefusalsLeaveTheOldBook)
{
    put(paths.account_dir / "training" / "datasets" / "book.jsonl", "old\n");
    put(source("empty/readme.rtf"), "x");
    // The blank name comes with a folder that has no usable lessons, so its error shows that the
    // name is checked before the material.
    struct Case {
        char const* name;
        std::string from;
        std::string error;
    } const cases[] = {
        {"   ", source("empty").string(), NEEDS_A_NAME},
        {"book", source("nowhere").string(), "nothing found at " + source("nowhere").string()},
        {"book", source("empty").string(), NO_USABLE_LESSONS},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.from);
        auto made = import_lesson_book(paths, c.name, c.from);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), c.error);
    }
    EXPECT_EQ(get(paths.account_dir / "training" / "datasets" / "book.jsonl"), "old\n");
}

TEST_F(Import, TildeIsTheHomeFolderAndANewImportReplacesTheBook)
{
    // The import expands ~ itself from HOME, so the variable has to point into the scratch folder
    // first.
    test_support::ScopedEnv home("HOME", dir.path().c_str());
    put(dir.path() / "lessons" / "a.txt", "Q\nA");
    put(paths.account_dir / "training" / "datasets" / "book.jsonl", "old\n");
    EXPECT_EQ(imported("~/lessons"), user_answer("Q", "A") + "\n");
}

} // namespace
} // namespace qlm::training::test
