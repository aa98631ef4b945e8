/*
 * Checks the workflow files: how the default ones are written, how the folder is listed, and how
 * placeholders are filled in. The first two tests work on a scratch data folder that
 * write_default_workflows fills and the test then alters. The last one works on texts in memory
 * and ends by filling a default workflow and parsing the result.
 */
#include "core/media/media.hpp"

#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::TempDir;

// Folds each workflow into one line, such as "cut: a b []", so that names, placeholder order and
// descriptions are compared at once and a failure prints readably.
std::vector<std::string> listed(std::vector<MediaWorkflow> const& workflows)
{
    std::vector<std::string> lines;
    for (auto const& workflow : workflows) {
        std::string line = workflow.name + ":";
        for (auto const& name : workflow.placeholders)
            line += " " + name;
        lines.push_back(line + " [" + workflow.description + "]");
    }
    return lines;
}

TEST(Workflows, TheDefaultFilesAreWrittenOnceAndNeverOverAnEditedOne)
{
    TempDir dir;
    // Two different roots, so the check on the folder shows that workflows lie under the second
    // and not under the account.
    config::DataPaths const paths {dir.path() / "account", dir.path() / "data"};
    write_default_workflows(paths);
    auto const folder = dir.path() / "data" / "workflows";
    EXPECT_EQ(workflows_dir(paths), folder);
    // These byte counts pin the default texts: changing even one character's length there means
    // changing the number here.
    EXPECT_EQ(stdfs::file_size(folder / "image.json"), 958U);
    EXPECT_EQ(stdfs::file_size(folder / "music.json"), 1535U);
    EXPECT_EQ(stdfs::file_size(folder / "README.md"), 745U);
    EXPECT_TRUE(get(folder / "README.md").starts_with("# Workflows\n\nEach `.json` here is a ComfyUI workflow"));
    EXPECT_FALSE(get(folder / "image.json").ends_with("\n"));
    for (auto const& [name, text] : default_workflows())
        EXPECT_EQ(get(folder / std::string(name)), text) << name;

    // One file edited and one removed, so the second call has to decide file by file: it restores
    // the missing one and leaves the other.
    put(folder / "image.json", "edited");
    stdfs::remove(folder / "README.md");
    write_default_workflows(paths);
    EXPECT_EQ(get(folder / "image.json"), "edited");
    EXPECT_EQ(stdfs::file_size(folder / "README.md"), 745U);
}

TEST(Workflows, TheListingNamesEachJsonFileWithItsPlaceholdersAndDescription)
{
    TempDir dir;
    config::DataPaths const paths {dir.path() / "account", dir.path() / "data"};
    write_default_workflows(paths);
    auto const folder = workflows_dir(paths);
    // The name prompt stands here twice, with and without blanks, and is listed once, at its first
    // place.
    put(folder / "upscale.json", R"({"_description": "Upscale", "1": {"text": "{{ prompt }} {{prompt}} {{scale}}"}})");
    // Not JSON at all, and still listed: the placeholders are found in the raw text, the
    // description stays empty, and the unclosed {{c gives no name.
    put(folder / "cut.json", "{{a}} {{ b }} {{c");
    // This file and the next three stay out of the listing: an ending in capitals, no ending,
    // nothing before the ending, and a byte that is not valid UTF-8.
    put(folder / "video.JSON", "{{prompt}}");
    put(folder / "noext", "{{prompt}}");
    put(folder / ".json", "{{hidden}}");
    put(folder / "bad.json", std::string("\xff{{x}}"));
    EXPECT_EQ(listed(list_workflows(paths)),
        (std::vector<std::string> {
            "cut: a b []",
            "image: seed steps cfg ckpt width height prompt negative []",
            "music: tags lyrics seconds seed steps []",
            "upscale: prompt scale [Upscale]",
        }));
    EXPECT_TRUE(list_workflows(config::DataPaths {dir.path() / "x", dir.path() / "none"}).empty());
}

TEST(Workflows, PlaceholdersAreFilledSoTheWorkflowStaysJson)
{
    // Used where the inputs lack a name, as seed does in the second case; where both have it, as
    // with width, the input wins.
    json::Object const defaults {{"seed", 7}, {"width", 1024}, {"cfg", 6.0}, {"negative", ""}};
    struct Case {
        char const* name;
        char const* text;
        json::Object inputs;
        char const* filled;
    };
    // Inside quotes a text is escaped, so its own quotes and line feed cannot end the string.
    // Without quotes a text goes in bare, so "800" becomes the number 800. A fraction keeps its .0
    // and a list becomes compact JSON. A name nobody supplies stays as written, and so does one
    // with two blanks inside the braces.
    Case const cases[] = {
        {"a quote and a line feed", R"({"t": "{{prompt}}"})", {{"prompt", "say \"hi\"\nnow\""}},
            R"({"t": "say \"hi\"\nnow\""})"},
        {"a number unquoted", R"({"w": {{width}}, "s": {{ seed }}})", {{"width", 800}}, R"({"w": 800, "s": 7})"},
        {"a text unquoted", R"({"w": {{width}}})", {{"width", "800"}}, R"({"w": 800})"},
        {"a number quoted", R"({"w": "{{width}}"})", {{"width", 800}}, R"({"w": "800"})"},
        {"a fraction and a list", R"({{cfg}} {{list}} {{  seed  }})", {{"list", json::Array {1, "a"}}},
            R"(6.0 [1,"a"] {{  seed  }})"},
        {"no such name", R"({"d": {{denoise}}})", {}, R"({"d": {{denoise}}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fill_placeholders(c.text, c.inputs, defaults), c.filled);
    }
    // A filled default workflow parses.
    auto filled = fill_placeholders(default_workflows()[0].second,
        {{"prompt", "a \"red\" fox\n"}, {"ckpt", "sd.safetensors"}, {"steps", 25}, {"height", 512}}, defaults);
    // The quotes and the line feed in the prompt would break the JSON here if they went in raw.
    EXPECT_TRUE(json::parse(filled)) << filled;
}

} // namespace
} // namespace qlm::media
