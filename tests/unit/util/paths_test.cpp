#include "core/util/paths.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilPaths, FileNameText)
{
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    Case const cases[] = {
        {"models/a.gguf", "a.gguf"},
        {"models/a.gguf/", "a.gguf"},
        {"models/a.gguf//", "a.gguf"},
        {"a/.", "a"},
        {"a/./", "a"},
        {"a/./.", "a"},
        {"/abs/file", "file"},
        {"plain", "plain"},
        {".hidden", ".hidden"},
        {"a/..", ""},
        {"..", ""},
        {".", ""},
        {"./", ""},
        {"/", ""},
        {"//", ""},
        {"/.", ""},
        {"", ""},
        {"dir/bad\xff"
         "name",
            "bad\xef\xbf\xbdname"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(util::file_name_text(std::filesystem::path(std::string(c.path))), c.expected);
    }
}

TEST(UtilPaths, NamesWithCharactersNoFileNameMayHold)
{
    struct Case {
        char const* label;
        std::string name;
        bool forbidden;
    };
    Case const cases[] = {
        {"plain", "notes.txt", false},
        {"letters beyond ASCII", "caf\u00e9 \u65e5\u8a18.txt", false},
        {"a no-break space", "a\u00a0b.txt", false},
        {"a zero-width joiner", "a\u200db.txt", false},
        {"bytes that are not UTF-8", "a\xff\x85_b.txt", false},
        {"line feed", "a\nb.txt", true},
        {"NUL", std::string("a\0b.txt", 7), true},
        {"tab", "a\tb.txt", true},
        {"DEL", "a\x7f_b.txt", true},
        {"next line (C1)", "a\xc2\x85_b.txt", true},
        {"line separator", "a\u2028b.txt", true},
        {"paragraph separator", "a\u2029b.txt", true},
        {"left-to-right embedding", "a\u202ab.txt", true},
        {"right-to-left override", "x\u202etxt.exe", true},
        {"left-to-right isolate", "a\u2066b.txt", true},
        {"pop directional isolate", "a\u2069b.txt", true},
        {"byte-order mark", "\ufeffa.txt", true},
        {"left-to-right mark", "a\u200eb.txt", true},
        {"right-to-left mark", "x\u200ftxt.exe", true},
        {"Arabic letter mark", "a\u061cb.txt", true},
        {"an Arabic letter beside the mark's place", "a\u061bb.txt", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(util::has_forbidden_name_character(c.name), c.forbidden);
    }
}

TEST(SamePath, ComponentByComponent)
{
    EXPECT_TRUE(util::same_path("/a/b", "/a/b/"));
    EXPECT_TRUE(util::same_path("/a//b", "/a/./b"));
    EXPECT_FALSE(util::same_path("/a/b", "/a/c"));
    EXPECT_FALSE(util::same_path("/a/b/..", "/a"));
    EXPECT_FALSE(util::same_path("a/b", "/a/b"));
}

} // namespace
} // namespace qlm
