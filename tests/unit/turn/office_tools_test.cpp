// The office tools' own rules: where the office's files folder may be here, how a file argument
// becomes a path inside it (on real folders, with links and "..", and with the Windows folders an
// office on another computer announces), the screen argument and the five definitions as offered.

#include "core/engine/turn/office_tools.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm::office {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;

// The refusal repeats the path in its relative form, whichever way the file was asked for, so one
// text serves all spellings of Reports/a.docx.
constexpr char NO_FILE[]
    = "there is no file at Reports/a.docx in the office's files folder; find it with the file tools first";
constexpr char LEAVES[] = "the path cannot leave the office's files folder";

// Unlike the missing-file refusal, this one repeats the whole path given, with backslashes already
// turned into slashes.
std::string outside(std::string const& given)
{
    return given + " is outside the office's files folder, which is all the office can show";
}

// The relative path, or the refusal's text.
std::string resolved(std::string_view file, std::vector<stdfs::path> const& places)
{
    auto result = resolve_office_file(file, places);
    // The prefix lets paths and refusals share one column of expected text without a refusal ever
    // passing for a path.
    return result ? *result : "refused: " + result.error().message();
}

struct Case {
    std::string file;
    std::string expected;
};

// Compares through resolved(), so success and refusal are checked in the same way; the trace names
// the argument that failed.
void check(std::vector<Case> const& cases, std::vector<stdfs::path> const& places)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(resolved(c.file, places), c.expected);
    }
}

std::string refusal(std::string text)
{
    return "refused: " + text;
}

TEST(OfficeFiles, AFolderOnThisComputer)
{
    test_support::TempDir dir;
    auto office = dir.path() / "Office files";
    put(office / "Reports" / "a.docx", "doc");
    put(dir.path() / "secret.txt", "no");
    // Three links with different ends: out.txt leads to a file outside, up to the folder above,
    // and in.docx to a file inside. The first two must be refused although their own names lie
    // within the folder.
    stdfs::create_symlink(dir.path() / "secret.txt", office / "out.txt");
    stdfs::create_directory_symlink(dir.path(), office / "up");
    stdfs::create_symlink(office / "Reports" / "a.docx", office / "in.docx");
    // The announced folder exists here and no tool folders are given, so it is the one place to
    // look in.
    auto places = office_places(office.string(), {});
    ASSERT_EQ(places, std::vector<stdfs::path> {office});

    auto absolute = (office / "Reports" / "a.docx").string();
    // The same absolute path as a Windows user would write it, to show that separators are
    // normalised before the path is compared with the folder.
    std::string backslashed = absolute;
    std::ranges::replace(backslashed, '/', '\\');
    // Surrounding blanks, a leading "./" and the office folder's own name in front are dropped. A
    // link that stays inside keeps its own name: in.docx does not become Reports/a.docx. An
    // absolute path that starts with the office folder and then climbs out gets the "cannot leave"
    // text, while one that never was inside gets the "outside" text. Three dots are an ordinary
    // name, so that path is merely missing. Blanks include the no-break space, so such an argument
    // counts as empty.
    check({{"Reports/a.docx", "Reports/a.docx"}, {"./Reports/a.docx", "Reports/a.docx"},
              {"././Reports/a.docx", "Reports/a.docx"}, {"Office files/Reports/a.docx", "Reports/a.docx"},
              {"  Reports\\a.docx\n", "Reports/a.docx"}, {absolute, "Reports/a.docx"},
              {backslashed, "Reports/a.docx"}, {"Reports", "Reports"}, {"in.docx", "in.docx"},
              {"Reports/b.docx", refusal("there is no file at Reports/b.docx in the office's files folder; "
                                         "find it with the file tools first")},
              {"Reports/../../secret.txt", refusal(LEAVES)},
              {(office / ".." / "secret.txt").string(), refusal(LEAVES)}, {"out.txt", refusal(LEAVES)},
              {"up/secret.txt", refusal(LEAVES)}, {"Reports/.../x", refusal(
                  "there is no file at Reports/.../x in the office's files folder; find it with the file "
                  "tools first")},
              {(dir.path() / "secret.txt").string(), refusal(outside((dir.path() / "secret.txt").string()))},
              {"", refusal("say which file")}, {" \u00a0\t", refusal("say which file")}},
        places);

    // With the file gone the same arguments reach the existence check and fail there, and the
    // absolute one is reported by its relative path.
    stdfs::remove(office / "Reports" / "a.docx");
    check({{"Reports/a.docx", refusal(NO_FILE)}, {absolute, refusal(NO_FILE)}}, places);
}

// An office on a Windows computer: its folder is not here, but a folder given to the tools may
// hold a copy of the same name, where files are looked up.
TEST(OfficeFiles, AWindowsOfficeFolder)
{
    test_support::TempDir dir;
    auto shared = dir.path() / "Shared";
    auto copy = shared / "Office files";
    stdfs::create_directories(copy);
    stdfs::create_directories(dir.path() / "Empty");
    // The announced folder comes first, with its backslashes turned into slashes, though it cannot
    // exist here. After it comes the subfolder of the same name found in Shared; the folder Empty
    // has none and adds nothing.
    auto places = office_places(std::string("C:\\Users\\ann\\Office files"), {dir.path() / "Empty", shared});
    ASSERT_EQ(places, (std::vector<stdfs::path> {"C:/Users/ann/Office files", copy}));

    // Six spellings of one file: three relative, two by the Windows path and one by the local
    // copy's path. They must behave alike both before and after the file exists.
    std::vector<std::string> ways {"Reports/a.docx", "./Reports/a.docx", "Office files/Reports/a.docx",
        "C:\\Users\\ann\\Office files\\Reports\\a.docx", "C:/Users/ann/Office files/Reports/a.docx",
        (copy / "Reports" / "a.docx").string()};
    // The local copy of the folder exists, so a missing file can be noticed and is refused, even
    // when it is asked for by its Windows path.
    for (auto const& way : ways)
        check({{way, refusal(NO_FILE)}}, places);
    // Putting the file into the copy is enough for the Windows spellings to resolve as well, since
    // the lookup happens there and the answer is relative to the office folder.
    put(copy / "Reports" / "a.docx", "doc");
    for (auto const& way : ways)
        check({{way, "Reports/a.docx"}}, places);
    // A path on another drive is outside whichever separators it uses, and the text shows it with
    // slashes. A single leading slash makes the path absolute; it is not taken as starting from
    // the office folder.
    check({{"Reports/../../secret.txt", refusal(LEAVES)},
              {"C:/Users/ann/Office files/../secret.txt", refusal(LEAVES)},
              {"D:/other/a.docx", refusal(outside("D:/other/a.docx"))},
              {"D:\\other\\a.docx", refusal(outside("D:/other/a.docx"))},
              {"/Reports/a.docx", refusal(outside("/Reports/a.docx"))}},
        places);

    // Nothing of the folder here: relative paths pass unchecked, ".." still not.
    auto far = office_places(std::string("C:/Users/ann/Office files"), {dir.path() / "Empty"});
    ASSERT_EQ(far, std::vector<stdfs::path> {"C:/Users/ann/Office files"});
    // Reports/../a.docx would end up inside the folder, but any ".." is refused without working
    // out where it leads.
    check({{"Reports/a.docx", "Reports/a.docx"}, {"C:/Users/ann/Office files/Reports/a.docx", "Reports/a.docx"},
              {"Reports/../a.docx", refusal(LEAVES)}},
        far);

    // A folder given to the tools that is itself called like the office's folder.
    EXPECT_EQ(office_places(std::string("C:/Users/ann/Office files"), {copy}),
        (std::vector<stdfs::path> {"C:/Users/ann/Office files", copy}));
    // A drive root has no last name to look for, not even a folder called like the drive.
    stdfs::create_directories(shared / "C:");
    // The path comes back as it was given: "C:/" keeps its slash and "C:" gains none.
    EXPECT_EQ(office_places(std::string("C:/"), {shared}), std::vector<stdfs::path> {"C:/"});
    EXPECT_EQ(office_places(std::string("C:"), {shared}), std::vector<stdfs::path> {"C:"});
    EXPECT_EQ(office_places(std::string("/"), {shared}), std::vector<stdfs::path> {"/"});
}

TEST(OfficeFiles, NoFolderAnnounced)
{
    // No root and an empty root mean the same, and then a folder given to the tools is not taken
    // as a place by itself.
    for (auto const& root : {std::optional<std::string> {}, std::optional<std::string> {""}})
        EXPECT_TRUE(office_places(root, {"/tmp"}).empty());
    // With no places there is nothing to check a file against, so a relative path is only tidied.
    // Absolute paths are refused, and so is C:x.docx, which has a drive but no slash and on
    // Windows would depend on that drive's current folder.
    check({{"Reports/a.docx", "Reports/a.docx"}, {"./Reports/a.docx", "Reports/a.docx"},
              {"a/../b", refusal(LEAVES)}, {"/etc/passwd", refusal(outside("/etc/passwd"))},
              {"C:/x.docx", refusal(outside("C:/x.docx"))}, {"C:x.docx", refusal(outside("C:x.docx"))}},
        {});
    // A fixed HOME makes the expansion of "~" the same on any machine. The folder need not exist
    // to be listed.
    test_support::ScopedEnv const home("HOME", "/home/ann");
    EXPECT_EQ(office_places(std::string("~/Office files"), {}),
        std::vector<stdfs::path> {"/home/ann/Office files"});
}

TEST(OfficeArguments, Screens)
{
    struct Screen {
        char const* input;
        char const* screen;
    };
    // Case is ignored and the spelling "Theatre" is accepted too. Anything else falls back to the
    // projector rather than failing: a missing, empty or non-string value, and also " theater", as
    // the argument is not trimmed.
    for (auto c : {Screen {"{}", "projector"}, Screen {R"({"screen":"Theatre"})", "theater"},
             Screen {R"({"screen":"THEATER"})", "theater"}, Screen {R"({"screen":" theater"})", "projector"},
             Screen {R"({"screen":"projector"})", "projector"}, Screen {R"({"screen":3})", "projector"},
             Screen {R"({"screen":""})", "projector"}}) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(screen_target(QLM_MUST(json::parse(c.input))), c.screen);
    }
}

TEST(OfficeArguments, TheFiveToolsAsOffered)
{
    // These two fragments are compared as exact text within the schemas below, so a changed word
    // in a description fails the test. The keys stand in alphabetical order, which is how the
    // serialised schema has them.
    std::string const file
        = R"("file":{"description":"path inside the office's files folder, e.g. Reports/Quarterly review.docx","type":"string"})";
    std::string const screen
        = R"("screen":{"description":"projector (main office) or theater","enum":["projector","theater"],"type":"string"})";
    struct Tool {
        std::string name;
        std::string description;
        std::string schema;
    };
    // The order counts, since the tools are compared by position. The first two entries differ
    // from the third in their wording for "page", and the last two require no argument at all.
    std::vector<Tool> expected {
        {"builtin__office__hand",
            "Hand the person a document as paper in the RO Zezozo. Find the file with the file tools first.",
            R"({"properties":{)" + file
                + R"(,"page":{"description":"first page to show, default 1","type":"integer"}},"required":["file"],"type":"object"})"},
        {"builtin__office__play", "Play a video from the office's files folder on a screen in the office.",
            R"({"properties":{)" + file + "," + screen + R"(},"required":["file"],"type":"object"})"},
        {"builtin__office__show_file", "Show one page of a document large on a screen in the office.",
            R"({"properties":{)" + file + R"(,"page":{"type":"integer"},)" + screen
                + R"(},"required":["file"],"type":"object"})"},
        {"builtin__office__show_desktop",
            "Show the office computer's desktop on a screen, refreshed about once a second.",
            R"({"properties":{)" + screen + R"(},"required":[],"type":"object"})"},
        {"builtin__office__stop",
            "Clear a screen, or everything including the paper in the person's hand when no screen is given.",
            R"({"properties":{)" + screen + R"(},"required":[],"type":"object"})"},
    };
    auto tools = office_tools();
    // Stops the test if the counts differ, because the loop uses one index for both lists.
    ASSERT_EQ(tools.size(), expected.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(tools[i].def.name, expected[i].name);
        EXPECT_EQ(tools[i].def.description, expected[i].description);
        EXPECT_EQ(json::to_string(tools[i].def.input_schema), expected[i].schema);
    }
}

} // namespace
} // namespace qlm::office
