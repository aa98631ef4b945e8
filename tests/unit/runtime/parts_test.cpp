/*
 * Checks what the runtime code concludes from the files it finds: which parts are installed or
 * arriving, where their programs lie, and which part a command still lacks. Tests write small stub
 * files below a temporary data folder and then call the query under test. PATH is pointed at an
 * empty folder, so programs installed on the computer cannot change a result. Tests that run
 * through a table of commands clear the runtime folder before each case.
 */
#include "core/runtime/runtime.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qlm::runtime {
namespace {

using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

class RuntimeParts : public ::testing::Test {
protected:
    std::filesystem::path runtime() const { return dir.path() / "runtime"; }
    // Writes a stub at a path relative to the runtime folder. The tests check paths and states,
    // never what the stub prints.
    void program(std::filesystem::path const& relative) const { put(runtime() / relative, "#!/bin/sh\n"); }

    TempDir dir;
    // Has to be declared before the variable below, whose initialiser reads this folder's path.
    TempDir path_folder;
    // No program a test asks about lies in the folder that PATH names.
    ScopedEnv path {"PATH", path_folder.path().c_str()};
};

TEST_F(RuntimeParts, AFreshDataFolderHasFourPartsNotInstalled)
{
    auto parts = parts_status(dir.path());
    // The test never creates this folder; asking for the status does.
    EXPECT_TRUE(std::filesystem::is_directory(runtime()));
    // The lists are compared element by element, so the order of the parts counts too. The next
    // test relies on the same order.
    std::vector<records::RuntimePart> expected {
        {"llama", "Text model runtime", false, "", (runtime() / "llama").string(), false},
        {"node", "Node.js (for tool servers)", false, "", (runtime() / "node").string(), false},
        {"uv", "Python runner (for tool servers and the engine)", false, "", (runtime() / "uv").string(),
            false},
        {"engine", "Training, media and voice engine", false, "", (runtime() / "engine").string(), false},
    };
    EXPECT_EQ(parts, expected);
}

// Each part is in another state: llama has only a partial download, node a program and a version,
// uv a program without a VERSION file, and engine only its installing marker.
TEST_F(RuntimeParts, ProgramsMarkInstalledAndMarkersDownloading)
{
    put(runtime() / "llama.part", "partial");
    program("node/bin/node");
    put(runtime() / "node" / "VERSION", "  v22.21.1\n");
    program("uv/uv");
    put(runtime() / "engine.installing", "");
    auto parts = parts_status(dir.path());
    // Stops the test on another count, because the loop below would read past the four expected
    // rows.
    ASSERT_EQ(parts.size(), 4u);
    struct Case {
        bool installed;
        bool downloading;
        char const* version;
    } const expected[] = {{false, true, ""}, {true, false, "v22.21.1"}, {true, false, ""}, {false, true, ""}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].id);
        EXPECT_EQ(parts[i].installed, expected[i].installed);
        EXPECT_EQ(parts[i].downloading, expected[i].downloading);
        EXPECT_EQ(parts[i].version, expected[i].version);
    }
}

TEST_F(RuntimeParts, RecipeReadsAnUnsigned32BitNumberElseOne)
{
    // Nothing is written yet: a missing RECIPE file counts as 1.
    EXPECT_EQ(engine_recipe(dir.path()), 1u);
    // 4294967295 is the largest value 32 bits hold and is kept; 4294967296 is one too many and
    // gives 1 instead of wrapping to 0. A plus sign is accepted, while a minus sign, a word or an
    // empty file gives 1.
    struct Case {
        char const* text;
        std::uint32_t recipe;
    } const cases[] = {
        {" 2 \n", 2},
        {"+2", 2},
        {"4294967295", 4294967295u},
        {"4294967296", 1},
        {"two", 1},
        {"-2", 1},
        {"", 1},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        put(runtime() / "engine" / "RECIPE", test.text);
        EXPECT_EQ(engine_recipe(dir.path()), test.recipe);
    }
}

TEST_F(RuntimeParts, PartsAreTheTrimmedNonEmptyLines)
{
    EXPECT_EQ(engine_parts(dir.path()), std::vector<std::string> {});
    // With Windows line ends, "base\r" is trimmed to "base", and the second line, a lone "\r",
    // becomes empty and is dropped. The last line counts without a line end.
    put(runtime() / "engine" / "PARTS", "base\r\n\r\n  media \r\nhearing");
    EXPECT_EQ(engine_parts(dir.path()), (std::vector<std::string> {"base", "media", "hearing"}));
}

// None of these programs exists here, so the functions only build paths; a caller has to check for
// the file itself.
TEST_F(RuntimeParts, ProgramPathsFollowThisComputersLayout)
{
    EXPECT_EQ(node_program(dir.path(), "npm"), runtime() / "node" / "bin" / "npm");
    EXPECT_EQ(node_program(dir.path(), "node"), runtime() / "node" / "bin" / "node");
    EXPECT_EQ(uv_program(dir.path(), "uvx"), runtime() / "uv" / "uvx");
    EXPECT_EQ(llama_server_path(dir.path()), runtime() / "llama" / "llama-server");
    EXPECT_EQ(engine_python(dir.path()), runtime() / "engine" / "bin" / "python");
}

// Only a bare name is replaced, and only when that very program is installed: uv alone does not
// resolve uvx. Both python and python3 lead to the engine's single python. Anything with a folder
// or an extension comes back unchanged.
TEST_F(RuntimeParts, ResolvesBareProgramNamesOfInstalledParts)
{
    auto const installed = [&](char const* relative) { return (runtime() / relative).string(); };
    struct Case {
        char const* name;
        char const* command;
        std::vector<char const*> programs; // made before resolving
        std::optional<char const*> resolved; // none: unchanged
    } const cases[] = {
        {"uvx installed", "uvx", {"uv/uvx"}, "uv/uvx"},
        {"uvx missing", "uvx", {"uv/uv"}, std::nullopt},
        {"uv", "uv", {"uv/uv"}, "uv/uv"},
        {"npm", "npm", {"node/bin/npm"}, "node/bin/npm"},
        {"npx without its program", "npx", {"node/bin/node"}, std::nullopt},
        {"python3 with the engine", "python3", {"engine/bin/python"}, "engine/bin/python"},
        {"python with the engine", "python", {"engine/bin/python"}, "engine/bin/python"},
        {"python3 without the engine", "python3", {}, std::nullopt},
        {"absolute path ending in node", "/usr/bin/node", {"node/bin/node"}, std::nullopt},
        {"relative path ending in node", "./node", {"node/bin/node"}, std::nullopt},
        {"folder and name", "tools/uv", {"uv/uv"}, std::nullopt},
        {"an extension is a name of its own", "uv.exe", {"uv/uv"}, std::nullopt},
        {"another program", "deno", {"node/bin/node"}, std::nullopt},
        {"empty", "", {}, std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(runtime());
        for (auto const* relative : test.programs)
            program(relative);
        EXPECT_EQ(resolve_command(dir.path(), test.command),
            test.resolved ? installed(*test.resolved) : std::string(test.command));
    }
}

// Unlike resolving, this goes by the last component, so "/opt/tools/npm" needs node as well. A
// part counts as present by its main program: uvx still needs uv when only uv/uvx exists. A
// program found on PATH needs no part.
TEST_F(RuntimeParts, TellsWhichMissingPartACommandNeeds)
{
    struct Case {
        char const* name;
        char const* command;
        std::vector<char const*> programs; // below the runtime folder
        std::vector<char const*> on_path; // files in the PATH folder
        std::optional<std::string> part;
    } const cases[] = {
        {"npx without Node.js", "npx", {}, {}, "node"},
        {"npx with Node.js", "npx", {"node/bin/node"}, {}, std::nullopt},
        {"npm through a path", "/opt/tools/npm", {}, {}, "node"},
        {"npx on PATH", "npx", {}, {"npx"}, std::nullopt},
        {"uvx needs uv itself", "uvx", {"uv/uvx"}, {}, "uv"},
        {"uvx with uv", "uvx", {"uv/uv"}, {}, std::nullopt},
        {"uv on PATH", "uv", {}, {"uv"}, std::nullopt},
        {"python needs nothing", "python", {}, {}, std::nullopt},
        {"uv.exe is not uv", "uv.exe", {}, {}, std::nullopt},
        {"a trailing parent step names nothing", "uv/..", {}, {}, std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(runtime());
        // Empties the folder but keeps it, since PATH still names it.
        for (auto const& entry : std::filesystem::directory_iterator(path_folder.path()))
            std::filesystem::remove_all(entry.path());
        for (auto const* relative : test.programs)
            program(relative);
        for (auto const* name : test.on_path)
            put(path_folder.path() / name, "");
        EXPECT_EQ(part_needed_for_command(dir.path(), test.command), test.part);
    }
}

// The first PATH folder holds a directory called "tool", which must be skipped in favour of the
// file in the second. The name has to match exactly, so "tool.exe" is not found.
TEST_F(RuntimeParts, FindsOnlyFilesOnPath)
{
    TempDir second;
    std::filesystem::create_directories(path_folder.path() / "tool");
    put(second.path() / "tool", "");
    auto const both = path_folder.path().string() + ":" + second.path().string();
    {
        ScopedEnv list("PATH", both.c_str());
        EXPECT_EQ(find_on_path("tool"), second.path() / "tool");
        EXPECT_EQ(find_on_path("tool.exe"), std::nullopt);
    }
    // A null value removes PATH altogether, and the search then finds nothing instead of failing.
    ScopedEnv unset("PATH", nullptr);
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

} // namespace
} // namespace qlm::runtime
