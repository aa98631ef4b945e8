/*
 * Tests running "ollama create" on a Modelfile and composing that Modelfile from its parts. A
 * shell script takes the place of the real program, chosen through ZK_OLLAMA_BIN, and leaves its
 * arguments and a copy of the Modelfile in the test's folder for checking. Each run works in a
 * folder of its own below TMPDIR, which must be gone afterwards whether the run succeeded, failed
 * or ran out of time.
 */
#include "core/providers/ollama_create.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <set>
#include <signal.h>

namespace qlm::models {
namespace {

using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// The working folders left in the temporary folder, which each test points into its own TempDir so
// that tests running side by side do not see each other's folders.
std::set<std::string> working_folders()
{
    // A set, so that comparing before and after does not depend on the order in which the
    // directory is read.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        if (entry.path().filename().string().starts_with("qlm-modelfile-"))
            names.insert(entry.path().filename().string());
    return names;
}

// A stand-in for the Ollama program: records its arguments and the Modelfile, then acts as told.
std::string stub(TempDir const& dir, std::string const& behaviour)
{
    auto path = dir.path() / "ollama";
    // The fourth argument is the Modelfile's path, after create, the model name and -f. The script
    // copies the file while it runs, since its working folder is removed before the test can look.
    put(path,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \""
            + (dir.path() / "args").string()
            + "\"\n"
              "cp \"$4\" \""
            + (dir.path() / "seen").string() + "\"\n" + behaviour);
    // Without execute permission the script could not be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

TEST(OllamaCreate, RunsTheProgramOnTheModelfile)
{
    TempDir dir;
    // This has to come before the first call to working_folders, which finds the temporary folder
    // through TMPDIR.
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    auto program = stub(dir, "echo 'using base'\necho 'writing manifest' >&2\nexit 0\n");
    ScopedEnv env("ZK_OLLAMA_BIN", program.c_str());
    EXPECT_EQ(ollama_bin(), program);
    auto before = working_folders();
    auto output = ollama_create("my-model", "FROM llama3\n");
    ASSERT_TRUE(output.has_value()) << output.error().full_text();
    // Standard output and standard error end up in one text, in the order written.
    EXPECT_EQ(*output, "using base\nwriting manifest\n");
    EXPECT_EQ(get(dir.path() / "seen"), "FROM llama3\n");
    auto args = get(dir.path() / "args");
    // The script prints one argument per line, so this fixes their order and shows that the
    // Modelfile's path is absolute.
    EXPECT_TRUE(args.starts_with("create\nmy-model\n-f\n/")) << args;
    EXPECT_TRUE(args.ends_with("/Modelfile\n")) << args;
    EXPECT_EQ(working_folders(), before);
}

TEST(OllamaCreate, FailuresAndTheTimeLimit)
{
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    auto before = working_folders();
    {
        ScopedEnv env("ZK_OLLAMA_BIN",
            stub(dir, "echo 'Error: pull model manifest: file does not exist' >&2\nexit 1\n").c_str());
        auto failed = ollama_create("m", "FROM nothing\n");
        ASSERT_FALSE(failed.has_value());
        // The program's message goes into the error without its final newline.
        EXPECT_EQ(failed.error().full_text(),
            "ollama create failed: Error: pull model manifest: file does not exist");
    }
    {
        auto missing = (dir.path() / "no-such-ollama").string();
        ScopedEnv env("ZK_OLLAMA_BIN", missing.c_str());
        auto failed = ollama_create("m", "FROM x\n");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().full_text(),
            "could not run '" + missing + "': No such file or directory (is Ollama installed?)");
    }
    {
        // The shell writes its own process id and then exec replaces it with sleep under the same
        // id, so the id in the file belongs to the process that has to be stopped.
        ScopedEnv env("ZK_OLLAMA_BIN",
            stub(dir, "echo $$ > \"" + (dir.path() / "pid").string() + "\"\nexec sleep 30\n").c_str());
        auto failed = ollama_create("m", "FROM x\n", std::chrono::milliseconds(500));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().full_text(), "ollama create took longer than an hour");
        EXPECT_TRUE(failed.error().is(ErrorKind::Timeout));
        auto pid = std::stoi(get(dir.path() / "pid"));
        // Signal 0 sends nothing and just checks that the process exists. An ended child that has
        // not been waited for would still count, so this also needs the child to be reaped.
        EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
    }
    // Covers the three failures above: a non-zero exit, a program that could not start and a
    // timeout.
    EXPECT_EQ(working_folders(), before);
    ScopedEnv unset("ZK_OLLAMA_BIN", nullptr);
    EXPECT_EQ(ollama_bin(), "ollama");
}

TEST(OllamaCreate, ComposesTheModelfile)
{
    // A template of blanks alone is left out, while the system text keeps its leading spaces and
    // final newline between the quotes. Parameters keep the order given.
    ModelfileParts parts {"llama3", " \n\t", "  Be kind.\n", {{"temperature", "0.2"}, {"stop", "<|end|>"}}};
    auto text = compose_modelfile(parts);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
        "FROM llama3\nSYSTEM \"\"\"  Be kind.\n\"\"\"\nPARAMETER temperature 0.2\nPARAMETER stop <|end|>\n");

    struct Refused {
        char const* name;
        ModelfileParts parts;
        char const* error;
    };
    // Three quotation marks would close the quoted block early, and a line break would let the
    // remainder be read as a new instruction, as with "FROM evil" after the carriage return. Such
    // parts are refused, not escaped, and the error names the part at fault.
    Refused const cases[] = {
        {"quotes in template", {"m", "a \"\"\" b", {}, {}},
            "the template cannot hold three quotation marks in a row"},
        {"quotes in system", {"m", {}, "\"\"\"", {}},
            "the system text cannot hold three quotation marks in a row"},
        {"break in name", {"m", {}, {}, {{"top\nk", "1"}}}, "a parameter name cannot hold a line break"},
        {"break in value", {"m", {}, {}, {{"stop", "a\rFROM evil"}}},
            "the value of parameter stop cannot hold a line break"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = compose_modelfile(c.parts);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().full_text(), c.error);
    }
}

} // namespace
} // namespace qlm::models
