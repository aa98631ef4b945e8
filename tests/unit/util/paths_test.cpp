/*
 * Pins down two path helpers that read a path as components: one gives the last component's name
 * as text, the other compares two paths. Neither row set resolves "..".
 */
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
    // Trailing slashes and "." parts are passed over, so "a/./." gives "a", while an ending ".."
    // leaves no name. The invalid byte 0xff comes back as U+FFFD, the bytes ef bf bd.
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

TEST(SamePath, ComponentByComponent)
{
    EXPECT_TRUE(util::same_path("/a/b", "/a/b/"));
    EXPECT_TRUE(util::same_path("/a//b", "/a/./b"));
    EXPECT_FALSE(util::same_path("/a/b", "/a/c"));
    // If b is a symbolic link, "/a/b/.." need not be "/a", so the texts count as different.
    EXPECT_FALSE(util::same_path("/a/b/..", "/a"));
    EXPECT_FALSE(util::same_path("a/b", "/a/b"));
}

} // namespace
} // namespace qlm
