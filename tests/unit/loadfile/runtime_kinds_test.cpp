// The runtime parts loaded from archives and folders made here: the name tests, and each kind
// handing its pick to the part's installer on a real Engine.
#include "core/local/install.hpp"
#include "core/local/local_state.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/archives.hpp"
#include "tests/unit/loadfile/fixture.hpp"

#include <optional>

namespace qlm::loadfile::testing {
namespace {

using test_support::get;
using test_support::put;

constexpr char NOT_A_RUNNER[] = "That is not a model runner for this computer. Its file is named like "
                                "llama-b1234-bin-ubuntu-vulkan-x64.tar.gz.";
constexpr char NOT_NODE[]
    = "That is not Node.js for this computer. Its file is named like node-v22.21.1-linux-x64.tar.xz.";

// A name is read as llama-, the build, -bin-ubuntu, an optional variant and -x64.tar.gz. The build
// is "b" with digits, so "bx", "b" and "11669" all fail. No variant means "cpu", and a variant may
// hold a dash of its own, as "cuda-12.4" does. Another system, processor or archive type gives the
// one refusal sentence.
TEST(RuntimeArchiveNames, ARunnerNamesItsBuildAndVariant)
{
    struct Case {
        char const* name;
        std::optional<RunnerArchiveName> read;
    } const cases[] = {
        {"llama-b11669-bin-ubuntu-vulkan-x64.tar.gz", RunnerArchiveName {"b11669", "vulkan"}},
        {"llama-b11669-bin-ubuntu-x64.tar.gz", RunnerArchiveName {"b11669", "cpu"}},
        {"llama-b12000-bin-ubuntu-cuda-12.4-x64.tar.gz", RunnerArchiveName {"b12000", "cuda-12.4"}},
        {"llama-b7-bin-ubuntu-ubuntu-x64.tar.gz", RunnerArchiveName {"b7", "cpu"}},
        {"llama-b11669-bin-ubuntu-arm64.tar.gz", std::nullopt},
        {"llama-b11669-bin-ubuntu-s390x.tar.gz", std::nullopt},
        {"llama-b11669-bin-win-vulkan-x64.zip", std::nullopt},
        {"llama-b11669-bin-macos-x64.tar.gz", std::nullopt},
        {"llama-bx-bin-ubuntu-x64.tar.gz", std::nullopt},
        {"llama-b-bin-ubuntu-x64.tar.gz", std::nullopt},
        {"llama-11669-bin-ubuntu-x64.tar.gz", std::nullopt},
        {"llama-b11669-ubuntu-x64.tar.gz", std::nullopt},
        {"llama-b11669-bin-ubuntu-x64.tar.xz", std::nullopt},
        {"lama-b11669-bin-ubuntu-x64.tar.gz", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_runner_archive_name(c.name);
        if (c.read) {
            // Stops the test before the result is dereferenced.
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), NOT_A_RUNNER);
        }
    }
}

// The version is what stands between "node-" and "-linux-x64.tar.xz", and it must begin with "v".
// Nothing is asked of the rest, so a lone "v" passes while the empty version in
// "node--linux-x64.tar.xz" does not.
TEST(RuntimeArchiveNames, NodeNamesItsVersion)
{
    EXPECT_EQ(QLM_MUST(read_node_archive_name("node-v22.21.1-linux-x64.tar.xz")), "v22.21.1");
    EXPECT_EQ(QLM_MUST(read_node_archive_name("node-v-linux-x64.tar.xz")), "v");
    for (auto const* name :
        {"node-22.21.1-linux-x64.tar.xz", "node--linux-x64.tar.xz", "node-linux-x64.tar.xz",
            "node-v22.21.1-win-x64.zip", "node-v22.21.1-linux-arm64.tar.xz", "nodejs-v22-linux-x64.tar.xz"}) {
        SCOPED_TRACE(name);
        auto read = read_node_archive_name(name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), NOT_NODE);
    }
}

// The archives hold small shell scripts in place of the real programs, so an installer can run
// them and each test decides what they answer.
class RuntimeKinds : public Loading {
protected:
    // A tar of the files given by their paths and contents; scripts are made runnable.
    stdfs::path tar_of(std::string const& name, std::vector<std::pair<std::string, std::string>> const& files,
        std::vector<std::string> flags = {"-czf"})
    {
        // Each archive gets a source tree of its own, so files of one never end up in another.
        auto const folder = picks.path() / ("tree-" + name);
        for (auto const& [path, content] : files) {
            put(folder / path, content);
            if (content.starts_with("#!"))
                stdfs::permissions(folder / path, stdfs::perms(0755));
        }
        auto const file = pick(name);
        // The flags must fit the name: the default packs with gzip for .tar.gz, and the Node.js
        // tests pass -cJf for .tar.xz.
        test_support::write_tar(file, folder, std::move(flags));
        return file;
    }

    stdfs::path runtime() const { return paths.data_root / "runtime"; }

    // A sleep of 600 seconds runs under the id of the runtime's runner, so the installer has a
    // live process to stop. The second assertion makes sure it was really running; otherwise the
    // later check that it has stopped would prove nothing.
    void runner_running() const
    {
        config::RunnerConfig sleeper;
        sleeper.id = local::RUNTIME_RUNNER;
        sleeper.command = "sleep";
        sleeper.args = {"600"};
        ASSERT_TRUE(runners::start(*engine->runners, sleeper));
        ASSERT_TRUE(runners::status(*engine->runners, local::RUNTIME_RUNNER).running);
    }
};

// Installing a runner also resets what was tied to the old one: its process, the served model and
// the remembered launch attempts. The test fills all three first, so that finding them empty
// afterwards means something.
TEST_F(RuntimeKinds, ARunnerBuildReplacesTheRunningOneAndRecordsItsVariant)
{
    auto const flat = tar_of("llama-b11669-bin-ubuntu-x64.tar.gz",
        {{"llama-b11669/llama-server", "#!/bin/sh\nexit 0\n"}, {"llama-b11669/libggml.so", "library"}});
    runner_running();
    engine->local->served = local::ServedModel {.file = "m.gguf"};
    engine->local->launch_memory["m.gguf"] = local::LaunchAttempt {.ctx = 4096, .gpu_layers = 0};

    auto loaded = load(ask("runner", flat.string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The model runner is ready.");
    // The name has no variant, so "llama-b11669-bin-ubuntu-x64.tar.gz" is recorded as "b11669
    // cpu". The archive's top folder is dropped, which puts llama-server directly in llama.
    EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b11669 cpu");
    EXPECT_TRUE(stdfs::exists(runtime() / "llama" / "llama-server"));
    EXPECT_FALSE(runners::status(*engine->runners, local::RUNTIME_RUNNER).running);
    EXPECT_FALSE(engine->local->served);
    EXPECT_TRUE(engine->local->launch_memory.empty());
    // try_lock succeeds when the install has let the lock go. It also takes the lock, so each one
    // is given back at once, before the next load.
    EXPECT_TRUE(engine->local->start_lock.try_lock());
    engine->local->start_lock.unlock();
    EXPECT_TRUE(engine->local->install_lock.try_lock());
    engine->local->install_lock.unlock();
    EXPECT_EQ(events().back(), R"({"done":true,"status":"The model runner is ready."})");

    // The converter of the same build can come next.
    auto const source = tar_of("b11669.tar.gz",
        {{"llama.cpp-b11669/convert_hf_to_gguf.py", "print('convert')"},
            {"llama.cpp-b11669/conversion/base.py", ""}, {"llama.cpp-b11669/gguf-py/gguf/__init__.py", ""}});
    loaded = load(ask("converter", source.string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The model converter is ready.");
    EXPECT_EQ(get(runtime::converter_script_path(paths.data_root)), "print('convert')");
    // A folder is refused for a part that comes as a single file.
    EXPECT_EQ(refusal(ask("converter", picks.path().string())), "Pick the file itself, not a folder.");
}

// The archives fail at different stages: the arm64 one by its name, b11000 by its build number and
// b11700 when it is started. The VERSION written first must read the same at the end, so the
// installed build survives each of them.
TEST_F(RuntimeKinds, ARunnerThatIsOldOrForAnotherComputerChangesNothing)
{
    put(runtime() / "llama" / "VERSION", "b11669 vulkan");
    // This script would start without error, so the build number is what refuses it: 11000 is
    // below 11669.
    auto const old
        = tar_of("llama-b11000-bin-ubuntu-vulkan-x64.tar.gz", {{"llama-b11000/llama-server", "#!/bin/sh\n"}});
    EXPECT_EQ(refusal(ask("runner", old.string())),
        "That runner is build b11000; this version of the app needs b11669 or newer.");
    auto const arm
        = tar_of("llama-b11669-bin-ubuntu-arm64.tar.gz", {{"llama-b11669/llama-server", "#!/bin/sh\n"}});
    EXPECT_EQ(refusal(ask("runner", arm.string())), NOT_A_RUNNER);
    // The start test keeps a build that does not run on this computer out.
    auto const broken = tar_of(
        "llama-b11700-bin-ubuntu-vulkan-x64.tar.gz", {{"llama-b11700/llama-server", "#!/bin/sh\nexit 1\n"}});
    // Name and number are in order here, but llama-server exits with 1.
    EXPECT_EQ(refusal(ask("runner", broken.string())), runtime::RUNNER_DOES_NOT_START);
    EXPECT_EQ(refusal(ask("runner", picks.path().string())), "Pick the file itself, not a folder.");
    EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b11669 vulkan");
}

TEST_F(RuntimeKinds, UvAndNodeComeFromTheirArchives)
{
    // The archive carries the release name set for this platform. The script answers "uv 0.9.1",
    // and VERSION ends up with the bare number.
    auto const uv = tar_of(std::string(runtime::PLATFORM.uv_release),
        {{"uv-x86_64-unknown-linux-gnu/uv", "#!/bin/sh\necho uv 0.9.1\n"},
            {"uv-x86_64-unknown-linux-gnu/uvx", "#!/bin/sh\n"}});
    auto loaded = load(ask("uv", uv.string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The Python runner is ready.");
    EXPECT_EQ(get(runtime() / "uv" / "VERSION"), "0.9.1");

    // The name and the script's answer agree on v22.21.1, which is stored with its "v".
    auto const node = tar_of("node-v22.21.1-linux-x64.tar.xz",
        {{"node-v22.21.1-linux-x64/bin/node", "#!/bin/sh\necho v22.21.1\n"},
            {"node-v22.21.1-linux-x64/bin/npm", "#!/bin/sh\n"}},
        {"-cJf"});
    loaded = load(ask("node", node.string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "Node.js is ready.");
    EXPECT_EQ(get(runtime() / "node" / "VERSION"), "v22.21.1");

    // The program inside answers with a proper version, yet the name lacks the "v", so the pick is
    // refused by its name.
    auto const unversioned = tar_of("node-22.21.1-linux-x64.tar.xz",
        {{"node-22.21.1-linux-x64/bin/node", "#!/bin/sh\necho v22.21.1\n"}}, {"-cJf"});
    EXPECT_EQ(refusal(ask("node", unversioned.string())), NOT_NODE);
    EXPECT_EQ(refusal(ask("uv", picks.path().string())), "Pick the file itself, not a folder.");
}

// The steps build up one folder: first without packages, then with a Python archive and a wheel,
// which together are enough for an install.
TEST_F(RuntimeKinds, TheEngineComesFromAFolderOfPackages)
{
    // A uv of the test's own: "venv" makes the environment's python, whose probe answers a
    // processor build; every other run does nothing.
    put(runtime() / "uv" / "uv",
        "#!/bin/sh\ncase \"$1\" in\nvenv) mkdir -p \"$4/bin\"; printf '#!/bin/sh\\necho \" torch 2.5.1+cpu "
        "cpu \"\\n' > "
        "\"$4/bin/python\"; chmod +x \"$4/bin/python\";;\nesac\n");
    stdfs::permissions(runtime() / "uv" / "uv", stdfs::perms(0755));
    auto const packages = pick("packages");
    put(packages / "notes.txt", "no packages yet");
    EXPECT_EQ(
        refusal(ask("engine", packages.string())), "That folder holds no engine packages (.whl files).");
    EXPECT_EQ(
        refusal(ask("engine", (packages / "notes.txt").string())), "Pick the folder that holds its files.");

    // The interpreter is packed from a tree with python/bin/python3 in it and lies in the picked
    // folder among the packages.
    auto const tree = pick("cpython");
    put(tree / "python" / "bin" / "python3", "#!/bin/sh\n");
    stdfs::permissions(tree / "python" / "bin" / "python3", stdfs::perms(0755));
    test_support::write_tar(
        packages / "cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz", tree);
    // An empty wheel will do, because the uv made above never opens it.
    put(packages / "torch-2.5.1-cp312-none-linux_x86_64.whl", "");
    auto loaded = load(ask("engine", packages.string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The engine is installed from your folder.");
    // The picked folder gave the base part and no other.
    EXPECT_EQ(get(runtime() / "engine" / "PARTS"), "base");
}

} // namespace
} // namespace qlm::loadfile::testing
