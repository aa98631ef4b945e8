/*
 * Checks the name filters and the folder walk that loading is built on. The wildcard and filter
 * tests are tables of names with the expected answer, and need no disk. The walk tests share a
 * fixture that builds a fresh tree with regular files, folders, links and a pipe, then compare
 * what the walk hands out with what is in that tree.
 */
#include "core/loadfile/loadfile.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

namespace qlm::loadfile {
namespace {

using test_support::put;
using test_support::TempDir;

// The first star splits the pattern into a head and a tail; the name must begin with the one, end
// with the other and be at least as long as both together. "ab*ba" needs four bytes, so "aba"
// fails although it starts with "ab" and ends with "ba". In "a*b*c" the tail is "b*c" with a
// literal star, so "axb*c" passes and "axbyc" does not. Without a star the two strings must be
// equal.
TEST(LoadfileWildcard, MatchesAtTheFirstStar)
{
    struct Case {
        char const* pattern;
        char const* name;
        bool matches;
    };
    Case const cases[] = {
        {"vae/*", "vae/diffusion_pytorch_model.safetensors", true},
        {"vae/*", "vae/sub/x", true}, // the star crosses "/"
        {"vae/*", "vae/", true},
        {"vae/*", "vae", false},
        {"*.json", "config.json", true},
        {"*.json", ".json", true},
        {"*.json", "config.JSON", false},
        {"model_index.json", "model_index.json", true},
        {"model_index.json", "unet/model_index.json", false},
        {"a*b", "a", false},
        {"a*b", "ab", true},
        {"ab*ba", "aba", false}, // head and tail may not share bytes
        {"a*b*c", "axb*c", true}, // a later star is an ordinary byte
        {"a*b*c", "axbyc", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches);
    }
}

// An empty pattern list takes every name, even the empty one; otherwise one matching pattern is
// enough. "*.json" reaches into folders, since its star can stand for "unet/config", while the
// top-level filter turns away a name with "/" in it. A backslash is an ordinary byte there. The
// two voice filters want the exact name, down to case and trailing spaces.
TEST(LoadfileFilters, EachFilterTakesItsFiles)
{
    // The lists are named locals declared before the table, so they outlive the filters made from
    // them.
    std::vector<std::string> const none;
    std::vector<std::string> const folders {"scheduler/*", "unet/*"};
    std::vector<std::string> const json {"*.json"};
    std::vector<std::string> const exact {"model_index.json"};
    std::vector<std::string> const exact_then_folder {"model_index.json", "vae/*"};
    struct Case {
        char const* filter;
        NameFilter take;
        std::string name;
        bool taken;
    };
    Case const cases[] = {
        {"no patterns", pattern_filter(none), "anything/at all.bin", true},
        {"no patterns", pattern_filter(none), "", true},
        {"folders", pattern_filter(folders), "unet/config.json", true},
        {"folders", pattern_filter(folders), "unet/", true},
        {"folders", pattern_filter(folders), "unet", false},
        {"folders", pattern_filter(folders), "UNET/config.json", false},
        {"folders", pattern_filter(folders), "text_encoder/unet/config.json", false},
        {"json", pattern_filter(json), "model_index.json", true},
        {"json", pattern_filter(json), "unet/config.json", true},
        {"json", pattern_filter(json), "config.JSON", false},
        {"exact", pattern_filter(exact), "unet/model_index.json", false},
        {"exact then folder", pattern_filter(exact_then_folder), "vae/config.json", true},
        {"top level", top_level_filter(), "model.bin", true},
        {"top level", top_level_filter(), "", true},
        {"top level", top_level_filter(), "snapshots/model.bin", false},
        {"top level", top_level_filter(), "snapshots\\model.bin", true},
        {"voice model", voice_model_filter(), "kokoro-v1.0.onnx", true},
        {"voice model", voice_model_filter(), "Kokoro-v1.0.onnx", false},
        {"voice model", voice_model_filter(), "kokoro-v1.0.onnx ", false},
        {"voice model", voice_model_filter(), "kokoro-v1.0.fp16.onnx", false},
        {"voices file", voices_file_filter(), "voices-v1.0.bin", true},
        {"voices file", voices_file_filter(), "voices-v1.0.bin.part", false},
        {"voices file", voices_file_filter(), "voices-v1.0.bi", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + ": " + c.name);
        EXPECT_EQ(c.take(c.name), c.taken);
        // Asking again gives the same answer: the filters keep nothing.
        EXPECT_EQ(c.take(c.name), c.taken);
    }
}

// The tree holds one file at each depth from one to four, so a depth limit shows in which names
// come back.
class LoadfileWalk : public testing::Test {
protected:
    void SetUp() override
    {
        put(root() / "model.gguf", "m");
        put(root() / "a" / "one.gguf", "1");
        put(root() / "a" / "b" / "two.gguf", "2");
        put(root() / "a" / "b" / "c" / "three.gguf", "3");
        put(root() / "notes.txt", "n");
        std::filesystem::create_directories(root() / "empty");
        std::filesystem::create_symlink(root() / "model.gguf", root() / "link.gguf");
        std::filesystem::create_directory_symlink(root() / "a", root() / "linked-folder");
        // The pipe has the extension the reader accepts, so the walk itself has to keep it out.
        // Opening a pipe for reading would also wait for a writer and hang the test. A failed
        // assertion in SetUp keeps the test body from running.
        ASSERT_EQ(::mkfifo((root() / "pipe.gguf").c_str(), 0600), 0);
    }

    std::filesystem::path root() const { return m_dir.path() / "models"; }

    // The relative paths of the files the reader saw, and of those it took.
    std::set<std::string> walked(std::size_t max_depth, std::set<std::string>* offered = nullptr) const
    {
        std::function<std::optional<std::string>(WalkEntry const&)> read
            = [&](WalkEntry const& entry) -> std::optional<std::string> {
            EXPECT_EQ(entry.path, root() / entry.relative);
            // Recorded before the extension is looked at, so that rejected files show up here too.
            if (offered)
                offered->insert(entry.relative.string());
            // An empty optional leaves the file out of the result; the walk goes on.
            if (entry.relative.extension() != ".gguf")
                return std::nullopt;
            return entry.relative.string();
        };
        auto taken = walk_matching_files_step(Walk {root(), max_depth}, read);
        // A set, because the order in which a folder lists its entries is not fixed.
        return {taken.begin(), taken.end()};
    }

    TempDir m_dir;
};

// The depth counts path parts below the root: 1 gives the files directly in it, 3 still reaches
// "a/b/two.gguf" but not "a/b/c/three.gguf", and 0 gives nothing. SIZE_MAX stands for no limit.
TEST_F(LoadfileWalk, OnlyRegularFilesReachTheReaderToTheDepthAsked)
{
    std::set<std::string> offered;
    EXPECT_EQ(walked(SIZE_MAX, &offered),
        (std::set<std::string> {"model.gguf", "a/one.gguf", "a/b/two.gguf", "a/b/c/three.gguf"}));
    // No folder, link (to a file or a folder) or pipe is offered; the rejected text file is.
    EXPECT_EQ(offered,
        (std::set<std::string> {
            "model.gguf", "notes.txt", "a/one.gguf", "a/b/two.gguf", "a/b/c/three.gguf"}));

    EXPECT_EQ(walked(1), (std::set<std::string> {"model.gguf"}));
    EXPECT_EQ(walked(3), (std::set<std::string> {"model.gguf", "a/one.gguf", "a/b/two.gguf"}));
    EXPECT_EQ(walked(0), (std::set<std::string> {}));
}

TEST_F(LoadfileWalk, AFolderComesBeforeItsEntries)
{
    std::vector<std::string> order;
    // The plain walk reports folders and links as entries of their own, unlike
    // walk_matching_files_step, which offers regular files.
    walk(Walk {root()}, [&](WalkEntry const& entry) { order.push_back(entry.relative.string()); });
    for (auto const& path : order) {
        auto const parent = std::filesystem::path(path).parent_path().string();
        // Entries directly under the root have no parent in the list, as the root itself is not
        // expected there.
        if (parent.empty())
            continue;
        // The search for the parent stops at the entry's own position; std::find returns that end
        // when the parent has not come earlier.
        auto const at = std::ranges::find(order, path);
        EXPECT_NE(std::find(order.begin(), at, parent), at) << path << " came before " << parent;
    }
    EXPECT_EQ(std::ranges::count(order, "linked-folder"), 1);
    EXPECT_EQ(std::ranges::count(order, "linked-folder/one.gguf"), 0); // links are not followed
}

// A missing root and a root that is a file both give an empty result, not an error. The last line
// is the counterpart: the same reader on a real folder with one file gives one value.
TEST_F(LoadfileWalk, AFolderThatCannotBeListedGivesNothing)
{
    std::function<std::optional<int>(WalkEntry const&)> read = [](WalkEntry const&) { return 1; };
    EXPECT_TRUE(walk_matching_files_step(Walk {root() / "missing"}, read).empty());
    EXPECT_TRUE(walk_matching_files_step(Walk {root() / "model.gguf"}, read).empty());
    EXPECT_EQ(walk_matching_files_step(Walk {root() / "a" / "b" / "c"}, read), std::vector<int> {1});
}

} // namespace
} // namespace qlm::loadfile
