/*
 * Packs small archives on disk, hands them to the install functions by path or through a local
 * fake HTTP host, then checks the files left under the runtime folder, the error texts and the
 * progress events. The fixture keeps two temporary folders apart: one is the data folder the
 * installs write to, the other holds their inputs. A derived fixture adds a PyPI document and a
 * wheel for the uv downloads. Fetches reach the fake host through environment variables, which
 * have to be set before the call. Several tests first seed a VERSION file, because the outcome
 * depends on what is already installed.
 */
#include "core/runtime/runtime.hpp"

#include "core/json/json.hpp"

#include "tests/fakes/fake_file_host.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/event_texts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

// The converter, uv, Node.js and CPython installs against archives made here and fake hosts.
namespace qlm::runtime {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// GoogleTest builds a new fixture for each test, so folders, host and channel start empty every
// time and no test sees another's installs.
class PartInstalls : public ::testing::Test {
protected:
    stdfs::path runtime() const { return data.path() / "runtime"; }

    // A gzip tar of the files given by their paths and contents; programs are made runnable.
    stdfs::path tar_of(std::string const& name, std::vector<std::pair<std::string, std::string>> const& files,
        std::vector<std::string> flags = {"-czf"})
    {
        // Files from an earlier call with the same name stay in this folder. A test that needs a
        // clean tree picks a new name, as the Node.js cases do with their counter.
        auto const folder = scratch.path() / ("tree-" + name);
        stdfs::create_directories(folder);
        for (auto const& [path, content] : files) {
            put(folder / path, content);
            // The first two characters decide: "#!/bin/sh..." becomes 0755, "print('convert')"
            // keeps its mode. It has to happen before packing, since tar records the mode of each
            // file.
            if (content.starts_with("#!"))
                stdfs::permissions(folder / path, stdfs::perms(0755));
        }
        auto const file = scratch.path() / name;
        test_support::write_tar(file, folder, std::move(flags));
        return file;
    }

    // Reading takes the events out of the channel, so a second call returns only what was sent
    // since the first. Keep the result in a variable to check more than one event.
    std::vector<std::string> events() { return test_support::event_texts(channel.receiver); }

    TempDir data;
    TempDir scratch;
    fakes::FakeFileHost host;
    // Nothing reads the channel while an install runs, so its 1000 places have to hold all the
    // events of a call until events() is used.
    BoundedChannel<json::Value> channel = make_channel<json::Value>(1000);
};

// Lays the files out below one top folder named for the tag, as in "llama.cpp-b11669/". The README
// is there to show that an install leaves out what the converter does not need.
std::vector<std::pair<std::string, std::string>> converter_files(
    std::string const& tag, bool with_gguf_py = true)
{
    std::vector<std::pair<std::string, std::string>> files {
        {"llama.cpp-" + tag + "/convert_hf_to_gguf.py", "print('convert')"},
        {"llama.cpp-" + tag + "/conversion/base.py", ""},
        {"llama.cpp-" + tag + "/README.md", "the rest of the sources"},
    };
    // Without gguf-py the archive still unpacks, but the converter in it is incomplete.
    if (with_gguf_py)
        files.emplace_back("llama.cpp-" + tag + "/gguf-py/gguf/__init__.py", "");
    return files;
}

// Each archive holds a complete converter, so a refusal here comes from the file's name or the
// runner's VERSION and not from missing contents.
TEST_F(PartInstalls, AChosenConverterMustBeNamedForTheRunnersBuild)
{
    struct Case {
        char const* name;
        char const* file_name;
        char const* version; // of runtime/llama; empty: none
        std::string message;
    } const cases[] = {
        {".tgz", "b11669.tgz", "b11669 vulkan", NOT_CONVERTER_FILE},
        {"a branch", "master.tar.gz", "b11669 vulkan", NOT_CONVERTER_FILE},
        {"b alone", "b.tar.gz", "b11669 vulkan", NOT_CONVERTER_FILE},
        {"a letter after the digits", "b11669a.tar.gz", "b11669 vulkan", NOT_CONVERTER_FILE},
        {"no runner", "b11669.tar.gz", "", "Load the model runner first; the converter has to match it."},
        {"another build", "llama.cpp-b11670.tar.gz", "b11669 vulkan",
            "This converter is for b11670, but the runner here is b11669. Load the converter of the same "
            "build."},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the VERSION of the case before; otherwise "no runner" would still find b11669.
        stdfs::remove_all(runtime());
        if (*test.version)
            put(runtime() / "llama" / "VERSION", test.version);
        // The archive's top folder says b11670 in every case, even under the name b11669.tar.gz,
        // yet the messages expected follow the file name.
        auto checked
            = check_converter_archive(data.path(), tar_of(test.file_name, converter_files("b11670")));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), test.message);
    }
}

TEST_F(PartInstalls, AChosenConverterOfTheSameBuildIsTakenIn)
{
    put(runtime() / "llama" / "VERSION", "b11669 vulkan");
    // The prefix may stand twice in the name: "llama.cpp-llama.cpp-b11669.tar.gz" still gives
    // b11669, which is matched with the first word of "b11669 vulkan".
    auto checked = check_converter_archive(
        data.path(), tar_of("llama.cpp-llama.cpp-b11669.tar.gz", converter_files("b11669")));
    ASSERT_TRUE(checked) << checked.error().full_text();
    EXPECT_EQ(*checked, runtime() / "llama" / "convert_hf_to_gguf.py");
    EXPECT_TRUE(stdfs::is_directory(runtime() / "llama" / "conversion"));
    EXPECT_TRUE(stdfs::exists(runtime() / "llama" / "gguf-py" / "gguf" / "__init__.py"));
    // Only the script and the folders it needs move next to the runner; the unpacking folder goes
    // away with the rest.
    EXPECT_FALSE(stdfs::exists(runtime() / "llama" / "README.md"));
    EXPECT_FALSE(stdfs::exists(runtime() / "convert.unpack"));
}

// Two failures with different messages: a file that is no archive at all, and a real archive that
// lacks gguf-py. Both must clear the unpacking folder, so that no half-unpacked tree stays behind.
TEST_F(PartInstalls, AConverterDownloadThatIsNotTheSourceSaysSo)
{
    put(runtime() / "llama" / "VERSION", "b11669 vulkan");
    put(scratch.path() / "b11669.tar.gz", "<html>Too many requests</html>");
    auto page = check_converter_archive(data.path(), scratch.path() / "b11669.tar.gz");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), NOT_CONVERTER_SOURCE);
    EXPECT_FALSE(stdfs::exists(runtime() / "convert.unpack"));

    // This archive has the same path as the web page above and replaces it.
    auto short_one
        = check_converter_archive(data.path(), tar_of("b11669.tar.gz", converter_files("b11669", false)));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(
        short_one.error().message(), "could not unpack the converter (the file may be damaged or cut short)");
    EXPECT_FALSE(stdfs::exists(runtime() / "convert.unpack"));
}

// The first call downloads and installs, the second finds the script in place and must neither ask
// the host nor send an event.
TEST_F(PartInstalls, TheConverterIsFetchedForTheInstalledBuildOnlyWhenMissing)
{
    ScopedEnv base("QLM_BASE_LLAMA", host.base().c_str());
    // No VERSION is written in this test, so the tag in this address has to equal the built-in
    // build. When that build changes, this path and the archive's tag change with it.
    host.add_file("/ggml-org/llama.cpp/archive/refs/tags/b11669.tar.gz",
        get(tar_of("source.tar.gz", converter_files("b11669"))));
    // Without a runtime, the built-in build's converter.
    ASSERT_TRUE(stdfs::create_directories(runtime() / "llama"));
    auto fetched = ensure_converter(data.path(), channel.sender);
    ASSERT_TRUE(fetched) << fetched.error().full_text();
    EXPECT_TRUE(stdfs::exists(runtime() / "llama" / "convert_hf_to_gguf.py"));
    EXPECT_FALSE(stdfs::exists(runtime() / "convert.part"));
    // This also empties the channel, which the check for no events after the second call relies
    // on.
    EXPECT_EQ(events().front(), R"({"status":"Fetching the model converter"})");

    ASSERT_TRUE(ensure_converter(data.path(), channel.sender));
    // Still one request after two calls: the second did not download again.
    EXPECT_EQ(host.requests_for("/ggml-org/"), 1u);
    EXPECT_EQ(events(), std::vector<std::string> {});
}

// A uv wheel of the version, holding the programs named.
std::string uv_wheel(
    stdfs::path const& scratch, std::string const& version, std::vector<std::string> const& programs)
{
    // Programs go under "uv-0.13.8.data/scripts/", the place a wheel keeps its scripts. Each one
    // echoes its own name, so a test can tell which program ended up at which path.
    std::vector<test_support::ZipEntry> entries {{.path = "uv/__init__.py", .data = ""}};
    for (auto const& program : programs)
        entries.push_back(
            {.path = "uv-" + version + ".data/scripts/" + program, .data = "#!/bin/sh\necho " + program});
    // The number of programs is part of the name, so a wheel with uv alone does not overwrite one
    // of the same version with uv and uvx.
    auto const file = scratch / ("wheel-" + version + "-" + std::to_string(programs.size()) + ".whl");
    test_support::write_zip(file, entries);
    return get(file);
}

// The variable is set by a member, so every test of this fixture asks the fake host instead of
// PyPI. Its initialiser and the wheel's use the host and scratch folder of the base class, which
// is built first.
class UvFromPypi : public PartInstalls {
protected:
    // The PyPI JSON document of uv whose newest version lists these files.
    void publish(json::Array files)
    {
        // The older release has no files, so a lookup under any version but the one in "info"
        // finds nothing to install.
        host.add_file("/uv/json",
            json::to_string(json::Object {{"info", json::Object {{"version", "0.13.8"}}},
                {"releases", json::Object {{"0.13.8", std::move(files)}, {"0.13.7", json::Array {}}}}}));
    }

    // An empty checksum leaves out "digests" altogether, which makes a file whose contents cannot
    // be checked.
    json::Value record(std::string const& filename, std::string const& path, std::string const& sha256) const
    {
        json::Object file {{"filename", filename}, {"url", host.base() + path}};
        if (!sha256.empty())
            file.insert_or_assign("digests", json::Object {{"sha256", sha256}});
        return file;
    }

    ScopedEnv pypi {"QLM_BASE_PYPI", host.base().c_str()};
    std::string const wheel = uv_wheel(scratch.path(), "0.13.8", {"uv", "uvx"});
    std::string const linux_name = "uv-0.13.8-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl";
};

// Goes through a file because file_sha256 takes a path. Each call overwrites the same file, so
// only the returned text may be kept.
std::string sha256_of(std::string const& bytes, stdfs::path const& scratch)
{
    put(scratch / "hashed", bytes);
    return QLM_MUST(file_sha256(scratch / "hashed"));
}

// Three files are listed and only the last will do: the first is for Windows, the second fits this
// computer but has no checksum.
TEST_F(UvFromPypi, InstallsTheWheelWhoseChecksumMatches)
{
    host.add_file("/files/other.whl", "not for this computer");
    host.add_file("/files/uv.whl", wheel);
    publish({
        record("uv-0.13.8-py3-none-win_amd64.whl", "/files/other.whl", sha256_of("x", scratch.path())),
        record(linux_name, "/files/unchecked.whl", ""),
        record(linux_name, "/files/uv.whl", sha256_of(wheel, scratch.path())),
    });
    auto installed = download_uv(data.path(), channel.sender);
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(get(runtime() / "uv" / "uvx"), "#!/bin/sh\necho uvx");
    EXPECT_EQ(stdfs::status(runtime() / "uv" / "uv").permissions() & stdfs::perms::owner_exec,
        stdfs::perms::owner_exec);
    EXPECT_EQ(get(runtime() / "uv" / "VERSION"), "0.13.8");
    EXPECT_FALSE(stdfs::exists(runtime() / "uv.part"));
    // One request in all shows that the two unsuitable files were passed over by their records,
    // without being fetched.
    EXPECT_EQ(host.requests_for("/files/"), 1u);
    // Read once and kept, because a second events() call would find the channel empty.
    auto const all = events();
    EXPECT_EQ(all.front(), R"({"status":"Finding the current uv release"})");
    EXPECT_EQ(all.back(), R"({"done":true,"status":"Python runner ready"})");
}

TEST_F(UvFromPypi, AWrongChecksumDeletesTheDownload)
{
    host.add_file("/files/uv.whl", wheel);
    publish({record(linux_name, "/files/uv.whl", std::string(64, '0'))});
    auto installed = download_uv(data.path(), channel.sender);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "the uv download did not match its published checksum");
    // Bytes that failed the check must not stay behind for a later try, and nothing may be
    // installed from them.
    EXPECT_FALSE(stdfs::exists(runtime() / "uv.part"));
    EXPECT_FALSE(stdfs::exists(runtime() / "uv" / "uv"));
}

TEST_F(UvFromPypi, WheelsForOtherComputersOnlyAreNoBuild)
{
    // Each file has a checksum, so what rules it out is its name: Windows, another processor, or
    // musl instead of glibc. None of them is on the host.
    publish({record("uv-0.13.8-py3-none-win_amd64.whl", "/files/a.whl", "ab"),
        record("uv-0.13.8-py3-none-manylinux_2_17_aarch64.whl", "/files/b.whl", "ab"),
        record("uv-0.13.8-py3-none-musllinux_1_1_x86_64.whl", "/files/c.whl", "ab")});
    auto installed = download_uv(data.path(), channel.sender);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "no build of uv for this computer on PyPI");
}

// A version comes back only for a uv wheel built for manylinux on x86_64. Another system or
// processor, a .zip ending, a word in place of the version or another package gives nullopt.
TEST_F(PartInstalls, WheelNamesGiveTheirVersionOnlyForThisComputer)
{
    struct Case {
        char const* name;
        std::optional<std::string> version;
    } const cases[] = {
        {"uv-0.13.8-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", "0.13.8"},
        {"uv-0.13.8-py3-none-manylinux_2_17_aarch64.whl", std::nullopt},
        {"uv-0.13.8-py3-none-win_amd64.whl", std::nullopt},
        {"uv-0.13.8-py3-none-manylinux_2_17_x86_64.zip", std::nullopt},
        {"uv-latest-manylinux_2_17_x86_64.whl", std::nullopt},
        {"ruff-0.13.8-py3-none-manylinux_2_17_x86_64.whl", std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(uv_wheel_version(test.name), test.version);
    }
}

TEST_F(PartInstalls, UvFromAChosenFile)
{
    // The release archive's name carries no version, so the install has to learn it by running the
    // uv inside. The script given here decides what that prints.
    auto const release = [&](std::string const& uv_script) {
        return tar_of(std::string(PLATFORM.uv_release),
            {{"uv-x86_64-unknown-linux-gnu/uv", uv_script},
                {"uv-x86_64-unknown-linux-gnu/uvx", "#!/bin/sh\n"}});
    };
    // From the output "uv 0.9.1 (abc 2025-01-01)" only the second word reaches VERSION.
    ASSERT_TRUE(install_uv_archive(
        data.path(), release("#!/bin/sh\necho uv 0.9.1 '(abc 2025-01-01)'\n"), channel.sender));
    EXPECT_EQ(get(runtime() / "uv" / "VERSION"), "0.9.1");
    EXPECT_FALSE(stdfs::exists(runtime() / "uv.unpack"));
    stdfs::remove(scratch.path() / PLATFORM.uv_release);
    // A uv that prints nothing still installs. VERSION is then written empty, replacing the 0.9.1
    // from before.
    ASSERT_TRUE(install_uv_archive(data.path(), release("#!/bin/sh\n"), channel.sender));
    EXPECT_EQ(get(runtime() / "uv" / "VERSION"), "");

    // The name is accepted, so the refusal comes from the contents: uvx is missing.
    put(scratch.path() / "uv-0.13.8-py3-none-manylinux_2_17_x86_64.whl",
        uv_wheel(scratch.path(), "0.13.8", {"uv"}));
    auto half = install_uv_archive(
        data.path(), scratch.path() / "uv-0.13.8-py3-none-manylinux_2_17_x86_64.whl", channel.sender);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().message(), "uv and uvx were not both in the package");

    // No file was made at this path, so the message can only come from the name.
    auto wrong = install_uv_archive(data.path(), scratch.path() / "uv.zip", channel.sender);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
        "That is not uv for this computer. Its file is named like "
        "uv-0.13.8-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl, or "
        "uv-x86_64-unknown-linux-gnu.tar.gz.");
}

// A new Node.js replaces the old one only after its node has run. The older VERSION seeded first
// shows that a failed install leaves the old copy alone.
TEST_F(PartInstalls, NodeIsPutInPlaceOnlyWhenItRuns)
{
    put(runtime() / "node" / "VERSION", "v20.0.0");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> files;
        char const* message;
    } const cases[] = {
        {"node failing --version", {{"node-v22.21.1-linux-x64/bin/node", "#!/bin/sh\nexit 1\n"}},
            "That Node.js does not run on this computer."},
        {"no node", {{"node-v22.21.1-linux-x64/README.md", "x"}}, "node was not in the archive"},
        {"no top folder", {{"README.md", "x"}}, "empty Node.js archive"},
    };
    // Gives each case an archive name, and so a tree, of its own. With a shared one, the failing
    // node of the first case would also be packed for "no node".
    int made = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto archive = tar_of("bad-" + std::to_string(++made) + ".tar.xz", test.files, {"-cJf"});
        auto installed = install_node_archive(data.path(), archive, "v22.21.1", channel.sender);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), test.message);
        EXPECT_EQ(get(runtime() / "node" / "VERSION"), "v20.0.0");
    }
    auto archive = tar_of("node-v22.21.1-linux-x64.tar.xz",
        {{"node-v22.21.1-linux-x64/bin/node", "#!/bin/sh\necho v22.21.1\n"},
            {"node-v22.21.1-linux-x64/bin/npm", "#!/bin/sh\n"}},
        {"-cJf"});
    ASSERT_TRUE(install_node_archive(data.path(), archive, "v22.21.1", channel.sender));
    EXPECT_EQ(get(runtime() / "node" / "VERSION"), "v22.21.1");
    EXPECT_TRUE(stdfs::exists(node_program(data.path(), "npm")));
    EXPECT_FALSE(stdfs::exists(runtime() / "node.unpack"));
    EXPECT_EQ(not_node_archive_error().message(),
        "That is not Node.js for this computer. Its file is named like node-v22.21.1-linux-x64.tar.xz.");
}

// The folder is searched by file name first, and the archive chosen is then judged by its
// contents.
TEST_F(PartInstalls, CPythonComesFromAFolderOfPackages)
{
    auto const packages = scratch.path() / "packages";
    stdfs::create_directories(packages);
    // Empty files are enough, since neither name fits: one is Python 3.11, the other is 3.12 for
    // aarch64.
    put(packages / "cpython-3.11.9+20240814-x86_64-unknown-linux-gnu-install_only.tar.gz", "");
    put(packages / "cpython-3.12.7+20241016-aarch64-unknown-linux-gnu-install_only.tar.gz", "");
    auto none = install_python_from_folder(data.path(), packages);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
        "That folder has no Python for this computer (a file named like "
        "cpython-3.12.x-x86_64-unknown-linux-gnu-install_only.tar.gz).");

    auto const name = std::string("cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz");
    // The name is right but the archive holds no python folder, so the error names the file.
    stdfs::rename(tar_of("empty.tar.gz", {{"other/readme", ""}}), packages / name);
    auto empty = install_python_from_folder(data.path(), packages);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Python was not in " + name);

    // Renaming replaces the unsuitable archive of the same name.
    stdfs::rename(tar_of("python.tar.gz", {{"python/bin/python3", "#!/bin/sh\n"}}), packages / name);
    auto python = install_python_from_folder(data.path(), packages);
    ASSERT_TRUE(python) << python.error().full_text();
    // The first "python" is the part's folder, the second the archive's own top folder.
    EXPECT_EQ(*python, runtime() / "python" / "python" / "bin" / "python3");
}

} // namespace
} // namespace qlm::runtime
