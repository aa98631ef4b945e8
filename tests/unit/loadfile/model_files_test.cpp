/*
 * Checks which names count as model files and how a directory listing is reduced to them.
 */
#include "core/loadfile/loadfile.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::loadfile {
namespace {

// The test is on the text of the name: case counts, a bare ".gguf" passes, and so does a trailing
// slash.
TEST(ModelFiles, NamesEndInGgufAndAreNoProjectors)
{
    struct Case {
        std::string path;
        bool passes;
    };
    std::vector<Case> const cases {
        {"models/llama.gguf", true},
        {"models/mmproj-llama.gguf", false},
        {"models/LLAMA.GGUF", false},
        {"models/llama.txt", false},
        {".gguf", true},
        {"models/a.gguf/", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_model_file_name(c.path), c.passes);
    }
}

TEST(ModelFiles, MatchingPathsOfAListingInItsOrder)
{
    test_support::TempDir dir;
    for (auto const* name : {"a.gguf", "mmproj-a.gguf", "b.GGUF", "notes.txt"})
        test_support::put(dir.path() / name, "x");
    // A folder with a matching name is kept, since the name alone decides.
    std::filesystem::create_directories(dir.path() / "folder.gguf");
    std::filesystem::directory_iterator listing(dir.path());
    auto found = matching_paths(listing);
    std::ranges::sort(found);
    EXPECT_EQ(
        found, (std::vector<std::filesystem::path> {dir.path() / "a.gguf", dir.path() / "folder.gguf"}));
    // matching_paths has run the listing to its end, so one more step finds nothing.
    EXPECT_FALSE(matching_paths_step(listing));
}

} // namespace
} // namespace qlm::loadfile
