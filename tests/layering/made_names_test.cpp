/*
 * Tests the search for calls that make a name, the parser of the allowance list and the check that
 * joins them. The first test feeds source snippets straight to the scanner; the second writes
 * small trees into scratch folders and runs the parser and then the check on them; the third looks
 * at the parser alone, mostly at its messages for lines it refuses. Each test loops over a table
 * of cases, with the case's label or line as the trace.
 */
#include "tests/layering/made_names.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qlm::layering {
namespace made_names_test {
namespace {

using test_support::put;
using test_support::TempDir;

// Gives each call as word@line, such as rename@2, so that one comparison checks the words, their
// lines and their order in the source.
std::vector<std::string> calls_in(std::string_view source)
{
    std::vector<std::string> found;
    for (auto const& made : name_making(scan_source(source).words))
        found.push_back(made.call + "@" + std::to_string(made.line));
    return found;
}

TEST(MadeNames, FindsEveryCallThatMakesANameAndNothingThatOnlyLooksLikeOne)
{
    struct Case {
        char const* label;
        std::string source;
        std::vector<std::string> calls;
    };
    Case const cases[] = {
        {"the system's rename, plain and global", "void f() {\n  rename(a, b);\n  ::rename(a, b);\n}\n",
            {"rename@2", "rename@3"}},
        {"std::filesystem's, however named",
            "namespace stdfs = std::filesystem;\nvoid f() {\n  stdfs::rename(a, b, code);\n"
            "  std::filesystem::create_directories(p);\n  stdfs::copy(a, b);\n  create_hard_link(a, b);\n}\n",
            {"rename@3", "create_directories@4", "copy@5", "create_hard_link@6"}},
        {"the kernel's other makers",
            "int f() {\n  ::mkdir(p, 0700);\n  ::link(a, b);\n  ::symlink(a, b);\n"
            "  ::renameat2(0, a, 0, b, 0);\n  return ::mkstemp(t);\n}\n",
            {"mkdir@2", "link@3", "symlink@4", "renameat2@5", "mkstemp@6"}},
        {"a flag or a stream that creates, wherever it stands",
            "int f() {\n  int flags = O_WRONLY | O_CREAT;\n  std::ofstream out(p);\n"
            "  zip_open(p, ZIP_CREATE, &e);\n  return open(p, flags);\n}\n",
            {"O_CREAT@2", "ofstream@3", "ZIP_CREATE@4"}},
        {"fs's makers and the algorithm std::copy",
            "void f() {\n  fs::write_unshared_file(p, x);\n  fs::move_entry(a, b);\n"
            "  fs::copy_regular_file(a, b);\n  std::copy(a.begin(), a.end(), out);\n}\n",
            {}},
        {"members, declarations and words that only share a name",
            "struct S { void rename(int); };\nvoid f() {\n  s.rename(1);\n  p->link(2);\n"
            "  Link link(display);\n  auto mkdir = 3;\n  return link;\n}\n",
            {}},
        {"a call after return is a call", "int f() {\n  return rename(a, b);\n}\n", {"rename@2"}},
        {"comments, texts and includes",
            "#include <fstream>\n// rename(a, b);\n/* ::mkdir(p) */\nchar const* t = \"O_CREAT rename(a, "
            "b)\";\n"
            "auto r = R\"(std::ofstream o; ::link(a, b);)\";\n",
            {}},
        {"lines counted across a raw text and a comment",
            "auto r = R\"(\n\n)\";\n/*\n*/\nvoid f() { ::rename(a, b); }\n", {"rename@6"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(calls_in(c.source), c.calls);
    }
}

TEST(MadeNames, ACountThatChangesOrALineThatLetsNothingPassFails)
{
    struct Case {
        char const* label;
        std::map<std::string, std::string> files;
        std::string allowed;
        // Openings of the findings, in the order they are returned: those about the sources first,
        // then those about unmatched entries.
        std::vector<std::string> findings;
    };
    std::string const two_renames = "void f() {\n  ::rename(a, b);\n  ::rename(c, d);\n}\n";
    Case const cases[] = {
        {"nothing made past fs", {{"core/x/a.cpp", "void f() { fs::move_entry(a, b); }\n"}}, "", {}},
        {"every call on its line", {{"core/x/a.cpp", two_renames}}, "core/x/a.cpp rename 2 # own names\n",
            {}},
        {"a new call in a file with a line", {{"core/x/a.cpp", two_renames}},
            "core/x/a.cpp rename 1 # own names\n",
            {"core/x/a.cpp: rename makes a name past fs 2 times (lines 2, 3) where made_names.txt lets 1 "
             "pass"}},
        {"a new file", {{"server/b.cpp", "void f() { std::filesystem::create_directories(p); }\n"}}, "",
            {"server/b.cpp: create_directories makes a name past fs 1 times (lines 1) where made_names.txt "
             "lets 0 "
             "pass"}},
        {"tests are not looked at", {{"tests/t.cpp", two_renames}}, "", {}},
        {"a line whose call went", {{"core/x/a.cpp", "void f() {}\n"}},
            "\n# kept for a while\ncore/x/a.cpp rename 2 # own names\n",
            {"made_names.txt line 3 (core/x/a.cpp rename) lets nothing pass now: delete it"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, so that no source of an earlier case is counted in a later
        // one.
        TempDir root;
        for (auto const& [path, text] : c.files)
            put(root.path() / path, text);
        auto allowed = QLM_MUST(parse_making_allowances(c.allowed));
        auto findings = QLM_MUST(check_name_making(root.path(), allowed));
        // Stops here when the sizes differ, since the loop below indexes both lists by i.
        ASSERT_EQ(findings.size(), c.findings.size());
        // Only the opening is compared; the finding about a count goes on with advice on how to
        // make the name.
        for (std::size_t i = 0; i < findings.size(); ++i)
            EXPECT_TRUE(findings[i].starts_with(c.findings[i])) << findings[i];
    }
}

TEST(MadeNames, AnAllowanceNeedsItsCountAndItsReason)
{
    struct Case {
        char const* line;
        char const* error;
    };
    Case const cases[] = {
        {"core/a.cpp rename 2\n", "line 1: no reason after '#': core/a.cpp rename 2"},
        {"core/a.cpp rename # why\n", "line 1: not \"<file> <call> <count>  # reason\": core/a.cpp rename"},
        {"core/a.cpp rename two # why\n",
            "line 1: not \"<file> <call> <count>  # reason\": core/a.cpp rename two"},
        {"core/a.cpp rename 0 # why\n",
            "line 1: not \"<file> <call> <count>  # reason\": core/a.cpp rename 0"},
        {"# a comment\ncore/a.cpp rename 2 x # why\n",
            "line 2: not \"<file> <call> <count>  # reason\": core/a.cpp rename 2 x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const parsed = parse_making_allowances(c.line);
        // The error is asked for only once the parse is known to have failed.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().full_text(), c.error);
    }
    // The accepted form, with two blanks before the '#': the body is trimmed and its fields are
    // split at blanks.
    auto const parsed = QLM_MUST(parse_making_allowances("core/a.cpp rename 2  # own names\n"));
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].file, "core/a.cpp");
    EXPECT_EQ(parsed[0].call, "rename");
    EXPECT_EQ(parsed[0].count, 2);
}

} // namespace
} // namespace made_names_test
} // namespace qlm::layering
