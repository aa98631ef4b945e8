// The folder browser and dropped files from another computer: refused with 403 even when the
// caller holds a valid access key, which opens every other route to it.

#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qlm::test_support::NetnsPair;
using qlm::test_support::put;
using qlm::test_support::RawSocket;
using qlm::test_support::RunningNode;

constexpr char KEY[] = "k-0123456789abcdef";

TEST(FsFromAnotherComputer, IsRefusedWithAValidKey)
{
    auto pair = NetnsPair::make();
    ASSERT_TRUE(pair) << "network namespaces cannot be made here: " << pair.error();
    ASSERT_TRUE((*pair)->enter_node());
    qlm::test_support::TempDir dir;
    auto const root = dir.path() / "data";
    qlm::test_support::write_guest_config(root, 0, "0.0.0.0", true);
    put(root / "accounts" / "guest" / "secrets.toml", std::string("api_key_test = \"") + KEY + "\"\n");
    put(dir.path() / "drop.txt", "dropped");
    {
        RunningNode node(root);
        ASSERT_TRUE(node.wait_listening()) << node.log();
        auto const ask = [&](std::string const& path) {
            RawSocket raw(RawSocket::Adopt {},
                (*pair)->connect_from_peer((*pair)->peer_addresses().at(0), node.port()));
            EXPECT_TRUE(raw.send("GET " + path + " HTTP/1.1\r\nHost: " + NetnsPair::NODE_ADDRESS
                + "\r\nAuthorization: Bearer " + KEY + "\r\nConnection: close\r\n\r\n"));
            return raw.read_until_closed();
        };
        auto const node_info = ask("/api/node");
        EXPECT_TRUE(node_info.starts_with("HTTP/1.1 200 ")) << node_info;
        auto const dirs = ask("/api/fs/dirs");
        EXPECT_TRUE(dirs.starts_with("HTTP/1.1 403 ")) << dirs;
        EXPECT_TRUE(dirs.ends_with(R"({"error":"folders are chosen on the computer itself"})")) << dirs;
        auto const file = ask("/api/fs/file?path=" + (dir.path() / "drop.txt").string());
        EXPECT_TRUE(file.starts_with("HTTP/1.1 403 ")) << file;
        EXPECT_TRUE(file.ends_with(R"({"error":"files are attached on the computer itself"})")) << file;
    }
    (*pair)->leave();
}

} // namespace
