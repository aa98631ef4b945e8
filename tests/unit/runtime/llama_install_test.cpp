/*
 * Checks how a llama.cpp build gets into runtime/llama, from a local archive or by download from a
 * fake file host. The fixture packs small archives whose llama-server is a shell script, and the
 * tests compare the installed files, the VERSION text and the events sent. An install unpacks
 * beside the old build, can try the new program there, and only then replaces the old folder, so
 * the failure tests check that the earlier VERSION survives.
 */
#include "core/runtime/runtime.hpp"

#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"

#include "tests/fakes/fake_file_host.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/event_texts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::runtime {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// TopFolder puts the files in one folder inside the archive and Flat directly at its top; NoServer
// has the folder but lacks llama-server.
enum class Layout { TopFolder, Flat, Empty, NoServer };

class LlamaInstall : public ::testing::Test {
protected:
    // A release archive of the build in the layout, as a gzip tar; `server` is the program's script.
    stdfs::path archive(Layout layout, std::string const& server = "#!/bin/sh\nexit 0\n")
    {
        // The counter gives each archive its own tree and file name, so a test that makes several
        // does not pack files left over from an earlier layout.
        auto const folder = scratch.path() / ("tree-" + std::to_string(++m_made));
        stdfs::create_directories(folder);
        // write_tar packs what is inside the folder, so llama-b1 becomes the archive's top folder
        // except in the flat layout.
        auto const top = layout == Layout::Flat ? folder : folder / "llama-b1";
        if (layout != Layout::Empty) {
            put(top / "libggml.so", "library");
            if (layout != Layout::NoServer) {
                put(top / "llama-server", server);
                stdfs::permissions(top / "llama-server", stdfs::perms(0755));
            }
        }
        auto const file = scratch.path() / ("archive-" + std::to_string(m_made) + ".tar.gz");
        test_support::write_tar(file, folder);
        return file;
    }

    std::vector<std::string> events() { return test_support::event_texts(channel.receiver); }

    stdfs::path runtime() const { return data.path() / "runtime"; }

    TempDir data;
    TempDir scratch;
    BoundedChannel<json::Value> channel = make_channel<json::Value>(1000);

private:
    int m_made = 0;
};

TEST_F(LlamaInstall, TakesTheBuildFromATopFolderOrTheArchivesTop)
{
    for (auto layout : {Layout::TopFolder, Layout::Flat}) {
        SCOPED_TRACE(layout == Layout::Flat ? "flat" : "top folder");
        // This file is in no archive, so its absence after the install shows that the old folder
        // is replaced as a whole and not merged with the new one.
        put(runtime() / "llama" / "convert_hf_to_gguf.py", "old converter");
        auto installed
            = install_llama_archive(data.path(), {.archive = archive(layout), .build = "b7"}, channel.sender);
        ASSERT_TRUE(installed) << installed.error().full_text();
        EXPECT_TRUE(stdfs::exists(runtime() / "llama" / "llama-server"));
        EXPECT_EQ(get(runtime() / "llama" / "libggml.so"), "library");
        // VERSION is the build, a space and the variant, which is "vulkan" when the caller names
        // none.
        EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b7 vulkan");
        EXPECT_FALSE(stdfs::exists(runtime() / "llama" / "convert_hf_to_gguf.py"));
        EXPECT_FALSE(stdfs::exists(runtime() / "llama.unpack"));
        EXPECT_FALSE(stdfs::exists(runtime() / "llama.old"));
        // Reading also empties the channel, so the second pass sees just its own two events.
        EXPECT_EQ(events(),
            (std::vector<std::string> {
                R"({"status":"Unpacking…"})", R"({"done":true,"status":"Text model runtime ready"})"}));
    }
}

TEST_F(LlamaInstall, AnArchiveWithoutTheServerChangesNothing)
{
    // An earlier build is recorded first, so that the checks after each refusal can tell whether
    // it was touched.
    put(runtime() / "llama" / "VERSION", "b1 vulkan");
    struct Case {
        char const* name;
        Layout layout;
        char const* message;
    } const cases[] = {
        {"empty", Layout::Empty, "the runtime archive was empty"},
        {"a folder without llama-server", Layout::NoServer, "llama-server was not in the archive"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto installed = install_llama_archive(
            data.path(), {.archive = archive(test.layout), .build = "b7"}, channel.sender);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), test.message);
        EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b1 vulkan");
    }
}

TEST_F(LlamaInstall, TheStartTestKeepsABuildThatDoesNotRun)
{
    put(runtime() / "llama" / "VERSION", "b1 vulkan");
    // The program exits with 1, which the start test counts as not starting. The unpacked files
    // are removed and the earlier build stays in place.
    auto broken = install_llama_archive(data.path(),
        {.archive = archive(Layout::TopFolder, "#!/bin/sh\nexit 1\n"),
            .build = "b7",
            .variant = "cpu",
            .start_test = true},
        channel.sender);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), RUNNER_DOES_NOT_START);
    EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b1 vulkan");
    EXPECT_FALSE(stdfs::exists(runtime() / "llama.unpack"));

    // The test runs the program in its own folder with "--version".
    auto const records = scratch.path() / "ran";
    auto const script = "#!/bin/sh\necho \"$PWD $1\" > '" + records.string() + "'\n";
    auto fine = install_llama_archive(data.path(),
        {.archive = archive(Layout::TopFolder, script), .build = "b7", .variant = "cpu", .start_test = true},
        channel.sender);
    ASSERT_TRUE(fine) << fine.error().full_text();
    EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b7 cpu");
    // The recorded folder is the one inside llama.unpack, not runtime/llama, which shows that the
    // program is tried before the old build is replaced.
    EXPECT_EQ(get(records), (runtime() / "llama.unpack" / "llama-b1").string() + " --version\n");
}

TEST_F(LlamaInstall, DownloadsTheBuildsReleaseArchiveAndInstallsIt)
{
    fakes::FakeFileHost host;
    // The variable sends the release address to the fake host, so the download stays on this
    // computer.
    ScopedEnv base("QLM_BASE_LLAMA", host.base().c_str());
    host.add_llama_release(
        "b12000", "llama-b12000-bin-ubuntu-vulkan-x64.tar.gz", get(archive(Layout::TopFolder)));
    EXPECT_EQ(llama_release_address("b12000"),
        host.base()
            + "/ggml-org/llama.cpp/releases/download/b12000/llama-b12000-bin-ubuntu-vulkan-x64.tar.gz");

    auto installed = install_llama(data.path(), "b12000", channel.sender);
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(get(runtime() / "llama" / "VERSION"), "b12000 vulkan");
    EXPECT_FALSE(stdfs::exists(runtime() / "llama.part"));
    // Both the partial file and its entry in the downloads list are gone once the build is
    // installed.
    EXPECT_FALSE(downloads::get("llama.part"));
    auto const all = events();
    // The number of events between the first and the last is not fixed, so only a minimum and the
    // two ends are checked.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), R"x({"status":"Downloading the text model runtime (b12000)"})x");
    EXPECT_EQ(all.back(), R"({"done":true,"status":"Text model runtime ready"})");
}

TEST_F(LlamaInstall, AFailedUnpackKeepsThePartialFileForTheNextAttempt)
{
    fakes::FakeFileHost host;
    ScopedEnv base("QLM_BASE_LLAMA", host.base().c_str());
    // The host answers with a page instead of an archive. Its length is 6 + 12 + 7 = 25 bytes, the
    // number quoted in the expected message.
    host.add_llama_release(
        "b11669", "llama-b11669-bin-ubuntu-vulkan-x64.tar.gz", "<html>rate limited</html>");
    auto installed = install_llama(data.path(), "b11669", channel.sender);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
        "llama.part is not an archive (25 bytes). The download may have been replaced by an error page or "
        "cut short; "
        "try again.");
    EXPECT_TRUE(stdfs::exists(runtime() / "llama.part"));
    // No build was there before, and the failed attempt must not leave a folder that looks like
    // one.
    EXPECT_FALSE(stdfs::exists(runtime() / "llama"));
}

} // namespace
} // namespace qlm::runtime
