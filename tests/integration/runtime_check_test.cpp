// The node's runtime check: the build the download service names, installed from the release host.

#include "tests/fakes/fake_file_host.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/archives.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace runtime_check_test {

namespace {

using qlm::fakes::FakeFileHost;
using qlm::test_support::put;
using qlm::test_support::read_file;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::wait_until;
using qlm::test_support::write_guest_config;

// Runs a node whose download service and release host are replaced by local addresses, and checks
// what its first runtime check fetches and installs. The settings from configure name the service
// and the variables from environment name the release host, so both must be ready before the node
// starts. The check runs beside the node's normal work, so the tests wait for a trace of it, the
// VERSION file or a log line, before they look at the results.
constexpr char RELEASES[] = "/ggml-org/llama.cpp/releases/download/";

class NodeRuntimeCheck : public ::testing::Test {
protected:
    // The guest account's settings, with the download service at `service_url`.
    void configure(std::string const& service_url) const
    {
        write_guest_config(root(), 0);
        auto const config = root() / "accounts" / "guest" / "config.toml";
        // The file is read back and written again with the account section at its end, so the node
        // and server sections stay.
        put(config, read_file(config) + "\n[account]\nservice_url = \"" + service_url + "\"\n");
    }

    std::map<std::string, std::string> environment() const
    {
        // The 0 takes the place of the day's delay that RunningNode sets when a test names none;
        // without it the check would not come within the test.
        return {{"QLM_RUNTIME_CHECK_FIRST_MS", "0"}, {"QLM_BASE_LLAMA", host.base()},
            {"QLM_LOG", "info,zk_core::local=debug"}};
    }

    std::filesystem::path root() const { return dir.path() / "data"; }
    // A missing file reads as empty text, so this can be polled before anything is installed.
    std::string version() const { return read_file(root() / "runtime" / "llama" / "VERSION"); }

    TempDir dir;
    // The node is a local of the test body and the host a member of the fixture, so the node ends
    // first and has its host for as long as it runs.
    FakeFileHost host;
};

TEST_F(NodeRuntimeCheck, TheFirstCheckInstallsTheBuildTheServiceNames)
{
    auto const tree = dir.path() / "tree";
    // The archive has the program inside a folder named after the build, yet it is expected
    // directly under runtime/llama, so the install has to drop that folder.
    put(tree / "llama-b11669" / "llama-server", "#!/bin/sh\n");
    qlm::test_support::write_tar(dir.path() / "release.tar.gz", tree);
    host.add_llama_release(
        "b11669", "llama-b11669-bin-ubuntu-vulkan-x64.tar.gz", read_file(dir.path() / "release.tar.gz"));
    host.set_version_document(R"({"runtime_build":"b11669"})");
    configure(host.account_service_url());

    RunningNode node(root(), environment());
    ASSERT_TRUE(node.wait_listening()) << node.log();
    // The checks below rely on the program being in place once VERSION has this text.
    ASSERT_TRUE(wait_until([&] { return version() == "b11669 vulkan"; })) << node.log();
    EXPECT_NE(node.log().find("INFO zk_core::local: installing the local model runtime b11669 (had: none)"),
        std::string::npos)
        << node.log();
    EXPECT_TRUE(std::filesystem::exists(root() / "runtime" / "llama" / "llama-server"));
    EXPECT_EQ(host.requests_for("/version.json"), 1u);
    EXPECT_EQ(host.requests_for(RELEASES), 1u);
}

TEST_F(NodeRuntimeCheck, WithTheBuildInPlaceAndTheServiceDownNothingIsInstalled)
{
    put(root() / "runtime" / "llama" / "llama-server", "#!/bin/sh\n");
    put(root() / "runtime" / "llama" / "VERSION", "b11669 vulkan");
    // Nothing listens on the discard port.
    configure("http://127.0.0.1:9/account/");

    RunningNode node(root(), environment());
    ASSERT_TRUE(node.wait_listening()) << node.log();
    // This line shows that the first check is over. Without the wait, the checks that nothing was
    // installed could pass simply because it had not run yet.
    ASSERT_TRUE(wait_until([&] {
        return node.log().find("the next local model runtime check in 86400 s") != std::string::npos;
    })) << node.log();
    EXPECT_EQ(node.log().find("installing the local model runtime"), std::string::npos) << node.log();
    EXPECT_EQ(host.requests_for(RELEASES), 0u);
    EXPECT_EQ(version(), "b11669 vulkan");
}

} // namespace

} // namespace runtime_check_test
