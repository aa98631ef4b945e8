/*
 * File names with control characters or invisible direction marks must be refused when a name is
 * new, and accepted when it is already on disk. The rule is first tested alone, code point by code
 * point, with the neighbours of the refused ones as a counter-check. Then the functions listed in
 * makers() are run with such names, and the folder tree is compared before and after to show that
 * a refusal made nothing. The last tests cover names that exist already, names with a NUL, and a
 * move that must not replace its target.
 */
#include "core/fs/fs.hpp"

#include "tests/support/name_characters.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qlm::fs {
namespace name_test {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// Encodes one code point in one, two or three bytes, which reaches up to U+FFFF; the callers pass
// nothing higher. U+061C, for instance, takes the second branch: 0xc0 | 0x18 and 0x80 | 0x1c give
// the bytes d8 9c.
std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

// Walks down to any depth, so that a folder made on the way to a refused file would show up too.
// Paths are given relative to the root.
std::set<std::string> tree_of(stdfs::path const& root)
{
    std::set<std::string> names;
    for (auto const& entry : stdfs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).native());
    return names;
}

// Writes through the standard stream and so goes round the name rule, which is how the tests get
// forbidden names onto the disk. The folder must exist.
void put(stdfs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

TEST(NameRule, EveryControlAndEveryMarkThatHidesTheNameIsRefusedAndTheirNeighboursAreNot)
{
    // The refused set is 0x00 to 0x1f, 0x7f to 0x9f and the single marks listed below.
    std::vector<char32_t> refused;
    for (char32_t c = 0; c < 0x20; ++c)
        refused.push_back(c);
    for (char32_t c = 0x7f; c < 0xa0; ++c)
        refused.push_back(c);
    for (char32_t c : {U'\u061c', U'\u200e', U'\u200f', U'\u2028', U'\u2029', U'\u202a', U'\u202b', U'\u202c',
             U'\u202d', U'\u202e', U'\u2066', U'\u2067', U'\u2068', U'\u2069', U'\ufeff'})
        refused.push_back(c);
    for (char32_t c : refused) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        // For code point 0 the string holds a real NUL byte in its middle, so the check has to go
        // by the length and not stop there.
        auto const name = "a" + utf8(c) + "b.txt";
        EXPECT_TRUE(has_forbidden_name_character(name));
        auto const checked = check_new_name(name);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().full_text(), FORBIDDEN_CHARACTER_IN_NAME);
        EXPECT_TRUE(checked.error().is(ErrorKind::InvalidInput));
    }
    // The code points on each side of every refused run.
    for (char32_t c : {U'\u0020', U'\u007e', U'\u00a0', U'\u061b', U'\u061d', U'\u200d', U'\u2010', U'\u2027',
             U'\u202f', U'\u2065', U'\ufefe', U'\uff00'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(check_new_name("a" + utf8(c) + "b.txt"));
    }
    for (auto const& c : test_support::allowed_name_neighbours()) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(check_new_name("a" + c.raw + "b.txt"));
    }
    struct Case {
        char const* label;
        std::string name;
        bool refused;
    };
    // The rule looks at decoded characters, not at bytes: a lone 0x85 is no UTF-8 and passes,
    // while c2 85 is the control U+0085 and is refused. The joiners U+200C and U+200D must pass
    // because emoji and Persian words are written with them. The NUL row gives its length, 7,
    // since the literal would otherwise end after "a".
    Case const cases[] = {
        {"letters beyond ASCII", "caf\u00e9 \u65e5\u8a18.txt", false},
        {"a family emoji, joined", "\U0001f468\u200d\U0001f469\u200d\U0001f467.png", false},
        {"a Persian word with a non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.txt", false},
        {"bytes that are not UTF-8, the lone 0x85 among them", "a\xff\x85_b.txt", false},
        {"a C1 control in its UTF-8 form", "a\xc2\x85_b.txt", true},
        {"NUL", std::string("a\0b.txt", 7), true},
        {"a mark at the very start", "\u202etxt.exe", true},
        {"a control at the very end", "name\x1b", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(has_forbidden_name_character(c.name), c.refused);
    }
}

// One way this module makes a name, given the folder and the name to make.
struct Maker {
    char const* label;
    // The folder is passed as well because the moves and the copy take their "source.txt" from it.
    std::function<Result<>(stdfs::path const& folder, stdfs::path const& made)> make;
};

// Brings functions with different signatures into one shape, so that each test can run through
// them in a loop. create_folders gets one more level, "below", which makes the name under test a
// folder on the way. The two open functions drop the File and report only whether opening worked.
std::vector<Maker> makers()
{
    return {
        {"write_unshared_file", [](auto const&, auto const& made) { return write_unshared_file(made, "x"); }},
        {"update_file",
            [](auto const&, auto const& made) {
                return update_file(
                    made, [](auto) -> Result<std::optional<std::string>> { return std::string("x"); });
            }},
        {"create_folders", [](auto const&, auto const& made) { return create_folders(made / "below"); }},
        {"File::open_append",
            [](auto const&, auto const& made) -> Result<> {
                QLM_TRY(File::open_append(made));
                return {};
            }},
        {"File::open_truncated",
            [](auto const&, auto const& made) -> Result<> {
                QLM_TRY(File::open_truncated(made));
                return {};
            }},
        {"move_entry",
            [](auto const& folder, auto const& made) { return move_entry(folder / "source.txt", made); }},
        {"move_entry_new",
            [](auto const& folder, auto const& made) { return move_entry_new(folder / "source.txt", made); }},
        {"copy_regular_file",
            [](auto const& folder, auto const& made) {
                return fs::copy_regular_file(folder / "source.txt", made);
            }},
    };
}

TEST(NewNames, EveryMakerRefusesThemAndMakesNothing)
{
    TempDir dir;
    put(dir.path() / "source.txt", "source");
    // One folder serves all the cases, which works only because a refusal changes nothing:
    // source.txt must still be there after a refused move.
    auto const before = tree_of(dir.path());
    for (auto const& maker : makers()) {
        for (auto const& c : test_support::forbidden_name_characters()) {
            // The name as the file's own and as a folder on the way to it.
            for (auto const& made :
                {dir.path() / ("a" + c.raw + "b.txt"), dir.path() / ("d" + c.raw) / "b.txt"}) {
                SCOPED_TRACE(std::string(maker.label) + ", " + c.label + ", " + made.string());
                auto const outcome = maker.make(dir.path(), made);
                ASSERT_FALSE(outcome);
                // In the second form the parent folder does not exist either. The error must still
                // be the one about the name, so the name is checked before the disk gets a chance
                // to fail.
                EXPECT_EQ(outcome.error().full_text(), FORBIDDEN_CHARACTER_IN_NAME);
                EXPECT_EQ(tree_of(dir.path()), before);
            }
        }
    }
}

TEST(NewNames, EveryMakerMakesTheNeighbours)
{
    for (auto const& maker : makers()) {
        for (auto const& c : test_support::allowed_name_neighbours()) {
            SCOPED_TRACE(std::string(maker.label) + ", " + c.label);
            // Each case needs a fresh folder, since the moving makers take source.txt away.
            TempDir dir;
            put(dir.path() / "source.txt", "source");
            auto const made = dir.path() / ("a" + c.raw + "b.txt");
            ASSERT_TRUE(maker.make(dir.path(), made));
            EXPECT_TRUE(stdfs::exists(made));
        }
    }
}

// A name that came by other means (another program, an older copy of this one) is no new name:
// it can be written over, appended to, moved away and copied over.
TEST(NewNames, ANameAlreadyOnDiskIsNoNewName)
{
    for (auto const& c : test_support::forbidden_name_characters()) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The folder carries the character as well, so an existing part on the way has to be
        // accepted just like the last one.
        auto const folder = dir.path() / ("in" + c.raw + "side");
        stdfs::create_directory(folder);
        auto const there = folder / ("a" + c.raw + "b.txt");
        put(there, "old");
        put(dir.path() / "source.txt", "source");
        EXPECT_TRUE(check_new_path(there));
        EXPECT_TRUE(write_unshared_file(there, "new"));
        EXPECT_TRUE(File::open_append(there));
        EXPECT_TRUE(create_folders(folder));
        EXPECT_TRUE(fs::copy_regular_file(dir.path() / "source.txt", there));
        // The target has a plain name, so only the source is unusual. After this move the old name
        // is free, which the next step relies on.
        EXPECT_TRUE(move_entry(there, folder / "plain.txt"));
        EXPECT_TRUE(stdfs::exists(folder / "plain.txt"));
        // Once gone, the name is new again.
        auto const again = write_unshared_file(there, "x");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().full_text(), FORBIDDEN_CHARACTER_IN_NAME);
        // And a new name below the folder that is there is checked for itself.
        EXPECT_TRUE(write_unshared_file(folder / "fine.txt", "x"));
    }
}

TEST(NewNames, ANulIsRefusedEvenWhereTheNameBeforeItIsThere)
{
    TempDir dir;
    put(dir.path() / "a", "old");
    // The system reads a path only up to its NUL, so "a\0b" would be taken for the existing file
    // "a". Asking the disk whether the name is there would then let it pass as an old name, and
    // the write would replace "a".
    auto const with_nul = dir.path() / std::string("a\0b", 3);
    auto const checked = check_new_path(with_nul);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full_text(), FORBIDDEN_CHARACTER_IN_NAME);
    EXPECT_FALSE(write_unshared_file(with_nul, "new"));
    EXPECT_EQ(QLM_MUST(read_file(dir.path() / "a")), "old");
}

TEST(NewNames, MoveEntryNewNeverReplaces)
{
    TempDir dir;
    put(dir.path() / "source.txt", "source");
    put(dir.path() / "taken.txt", "taken");
    auto const moved = move_entry_new(dir.path() / "source.txt", dir.path() / "taken.txt");
    ASSERT_FALSE(moved);
    // The refusal must leave the source in place too, since the next move uses it again.
    EXPECT_TRUE(moved.error().is(ErrorKind::Exists));
    EXPECT_EQ(QLM_MUST(read_file(dir.path() / "taken.txt")), "taken");
    EXPECT_TRUE(move_entry_new(dir.path() / "source.txt", dir.path() / "free.txt"));
    EXPECT_EQ(QLM_MUST(read_file(dir.path() / "free.txt")), "source");
}

} // namespace
} // namespace name_test
} // namespace qlm::fs
