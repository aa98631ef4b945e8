// Access keys made through the node, used from another computer: the node in a network namespace
// of its own, the caller in a second one joined to it by a veth pair.

#include "core/json/json.hpp"
#include "tests/netns/namespace_node.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qlm::test_support::NamespaceNodeTest;
using qlm::test_support::NetnsPair;
using qlm::test_support::RawSocket;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AccessKeysFromElsewhere : public NamespaceNodeTest {
protected:
    // One request from the other computer; the whole answer as it came.
    std::string from_elsewhere(std::string const& method, std::string const& path,
        std::optional<std::string> const& key, std::string const& body = "") const
    {
        auto fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(0), m_node->port());
        EXPECT_GE(fd, 0);
        RawSocket raw(RawSocket::Adopt {}, fd);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + std::string(NetnsPair::NODE_ADDRESS)
            + ":" + std::to_string(m_node->port()) + "\r\nConnection: close\r\n";
        if (key)
            request += "Authorization: Bearer " + *key + "\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        EXPECT_TRUE(raw.send(request));
        return raw.read_until_closed();
    }
};

TEST_F(AccessKeysFromElsewhere, AMadeKeyPassesAndAReplacedOrEmptyOneNever)
{
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", std::nullopt), StartsWith("HTTP/1.1 401 "));
    auto const first = make_key("laptop");
    ASSERT_EQ(first.size(), 68u);
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", first), StartsWith("HTTP/1.1 200 "));

    // The same label again: the first key stops working at once.
    auto const second = make_key("Laptop");
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", first), StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", second), StartsWith("HTTP/1.1 200 "));

    // A secret with an empty value under an access key's name is no key.
    EXPECT_EQ(m_node->request("POST", "/api/secrets", {{"content-type", "application/json"}},
                        R"({"name":"api_key_blank","value":""})")
                  .status,
        200);
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", std::string()), StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys?key=", std::nullopt), StartsWith("HTTP/1.1 401 "));

    EXPECT_EQ(m_node->request("DELETE", "/api/auth/keys/laptop").status, 200);
    EXPECT_THAT(from_elsewhere("GET", "/api/auth/keys", second), StartsWith("HTTP/1.1 401 "));
}

TEST_F(AccessKeysFromElsewhere, OnlyThisComputersWindowOpensLinks)
{
    auto const key = make_key("phone");
    auto const answer = from_elsewhere("POST", "/api/open-url", key, R"({"url":"https://example.test/"})");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(answer, HasSubstr(R"({"error":"only this computer's own window can open links here"})"));
}

TEST_F(AccessKeysFromElsewhere, FilesAreLoadedOnlyFromThisComputer)
{
    auto const key = make_key("tablet");
    qlm::test_support::put(m_dir.path() / "picked" / "model.gguf", "GGUF");
    auto const body = R"({"what":"model-file","path":")" + (m_dir.path() / "picked" / "model.gguf").string() + R"("})";
    auto const answer = from_elsewhere("POST", "/api/load-file", key, body);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(answer, HasSubstr(R"({"error":"files are loaded on the computer itself"})"));
    EXPECT_FALSE(std::filesystem::exists(root() / "models" / "model.gguf"));
    // From the computer itself the same request streams.
    auto const here = m_node->request("POST", "/api/load-file", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(here.status, 200);
    EXPECT_THAT(here.body, StartsWith("data: {"));
}

} // namespace
