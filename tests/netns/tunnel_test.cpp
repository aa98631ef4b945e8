// Computers of one account on two private networks that do not reach each other, the account
// service on a host of both: a call between the networks goes through the service's tunnel, one
// on the same network goes directly.

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qlm;
using test_support::NetnsHub;
using test_support::RawSocket;
using test_support::RunningNode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one node per computer in network namespaces and checks which route a call between them
// takes. The fixture starts a fake account service reachable from both networks, a fake model
// server on one computer, then the nodes, and waits until their addresses are registered. The
// tests call through a node's relay, post tunnel operations straight to the service, or write raw
// requests, and the count of tunnel_request operations at the service tells a tunnelled call from
// a direct one. Sockets belong to the namespace they are opened in, so servers and calls are made
// between enter and leave of the right host.
constexpr int DESK = 0;
constexpr int FAR = 1;
constexpr int NEAR = 2;
// These four are host indexes in the hub, which is made with four hosts. This one joins both
// networks; the other three join one each.
constexpr int SERVICE = 3;

// One node under test: its id names its folder, its token and its place in /api/via/ paths, and
// key is the bearer key its own interface asks for.
struct Computer {
    std::string id;
    int host = 0;
    int network = 0;
    std::string key;
    std::string bind;
    std::unique_ptr<RunningNode> node;
};

class TunnelAcrossNetworks : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // half-built fixture.
    void SetUp() override
    {
        auto made = NetnsHub::make("htunnel", 4, 2);
        ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
        hub = std::move(*made);
        // Desk and near share network 0 and far is alone on network 1. The service host appears
        // twice, once for each network.
        for (auto [host, network] : {std::pair {DESK, 0}, {NEAR, 0}, {FAR, 1}, {SERVICE, 0}, {SERVICE, 1}})
            ASSERT_EQ(hub->join(host, network), "");
        ASSERT_TRUE(hub->enter(SERVICE));
        // It must listen on every address, because the computers reach it by a different address
        // from each network.
        service = std::make_unique<fakes::FakeAccountService>(fakes::FakeHttpServer::Reach::EveryAddress);
        hub->leave();
        // Far's model service, on far's own loopback.
        ASSERT_TRUE(hub->enter(FAR));
        model = std::make_unique<fakes::FakeHttpServer>();
        hub->leave();
        // The reply is streamed in two pieces, the second with the end marker in it, so a relayed
        // send has two text deltas whose order can be checked.
        model->on("POST", "/v1/chat/completions")
            .stream(200,
                {R"(data: {"choices":[{"delta":{"content":"Hello"}}]})"
                 "\n\n",
                    R"(data: {"choices":[{"delta":{"content":" there"}}]})"
                    "\n\ndata: [DONE]\n\n"},
                std::chrono::milliseconds(0), {{"content-type", "text/event-stream"}});
        // Needed before any node starts: start seals each computer's key with it and writes it to
        // that computer's secrets.
        wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
        // Only near listens on its network; the others answer on their loopback alone.
        computers.push_back({"desk", DESK, 0, "key-of-desk", "127.0.0.1", nullptr});
        computers.push_back({"far", FAR, 1, "key-of-far", "127.0.0.1", nullptr});
        computers.push_back({"near", NEAR, 0, "key-of-near", "0.0.0.0", nullptr});
        for (auto& computer : computers)
            start(computer);
        // Each has registered its own addresses through its account loop.
        ASSERT_TRUE(test_support::wait_until([&] {
            std::size_t registered = 0;
            // Adds 0 or 1 for each body, so a registration sent without such an address does not
            // count towards the total.
            for (auto const& sent : service->requests("node_register"))
                registered += sent.body.find("10.201.") != std::string::npos;
            return registered >= computers.size();
        }));
    }

    void TearDown() override
    {
        for (auto& computer : computers) {
            // A computer whose node was never made is skipped. If the hub itself could not be made
            // the list is empty, so the null hub is not touched.
            if (computer.node) {
                hub->enter(computer.host);
                computer.node.reset();
                hub->leave();
            }
        }
        service.reset();
        model.reset();
        // Last, so that the namespaces outlive the nodes and servers that run in them.
        hub.reset();
    }

    // Writes the computer's configuration, agent and secrets, then launches its node inside its
    // host's namespace. All files and the accepted token must be in place first, since the node
    // uses them as it comes up.
    void start(Computer& computer)
    {
        auto const root = dir.path() / computer.id;
        auto const folder = root / "accounts" / "guest";
        // The service address is the one on the computer's own network: far gets the service's
        // address on network 1, as it cannot reach network 0. Port 0 lets the system pick a free
        // port, read back later with port(). Only far is given a provider, whose base URL is on
        // far's loopback, so a model answer can only be produced there.
        test_support::put(folder / "config.toml",
            fmt::format("[node]\nid = \"{0}\"\nname = \"{0}\"\n[server]\nbind = \"{3}\"\nport = 0\n"
                        "[account]\nservice_url = \"{1}\"\naccount_id = \"acc-1\"\nwrapped_key = \"{2}\"\n",
                computer.id, service->base_url_at(NetnsHub::address(SERVICE, computer.network)),
                *account::seal(wrap, computer.key), computer.bind)
                + (computer.id == "far"
                        ? fmt::format("[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\n"
                                      "locality = \"cloud\"\nmodels = [\"m\"]\n",
                            model->url("/v1"))
                        : std::string()));
        test_support::put(folder / "agents" / "ada" / "agent.toml", "name = \"Ada\"\nrole = \"Helper\"\n");
        auto const token = "tok-" + computer.id;
        service->accept_token(token);
        test_support::put(folder / "secrets.toml",
            fmt::format("account_token = \"{}\"\nwrap_key = \"{}\"\napi_key_account = \"{}\"\n", token,
                encoding::hex_encode(wrap), computer.key));
        ASSERT_TRUE(hub->enter(computer.host));
        computer.node = std::make_unique<RunningNode>(root);
        bool const listening = computer.node->wait_listening();
        // Leaves before the assertion, which returns on failure and would otherwise keep the test
        // thread in this computer's namespace.
        hub->leave();
        ASSERT_TRUE(listening) << computer.node->log();
    }

    // Sends a request to a computer's own node from that computer's namespace, which is what makes
    // a loopback bind reachable. It returns a value, so it uses EXPECT, as fatal assertions need a
    // void function.
    http::Response call(Computer const& computer, std::string method, std::string_view path,
        http::Headers headers = {}, std::string body = {})
    {
        EXPECT_TRUE(hub->enter(computer.host));
        auto answer = computer.node->request(std::move(method), path, std::move(headers), std::move(body));
        hub->leave();
        return answer;
    }

    // A tunnel_request op as another computer of the account sends it, from the desk's network.
    json::Value tunnelled(std::string const& node_id, std::string const& path, json::Object headers,
        std::string_view body = "{}")
    {
        // The service is spoken to directly with desk's token, so no relay looks at the path or
        // adds a key first. The carried method is POST whatever the path, and the body travels as
        // base64.
        http::Request post {.method = "POST",
            .url = service->base_url_at(NetnsHub::address(SERVICE, 0)) + "api.php?op=tunnel_request",
            .headers = {{"authorization", "Bearer tok-desk"}, {"content-type", "application/json"}},
            .body = json::to_string(json::Object {{"body", encoding::base64_encode(body)},
                {"headers", std::move(headers)}, {"method", "POST"}, {"node_id", node_id}, {"path", path}}),
            .options = {.total_timeout = std::chrono::seconds(60)}};
        EXPECT_TRUE(hub->enter(DESK));
        auto answer = http::send(post);
        hub->leave();
        EXPECT_TRUE(answer) << answer.error().full_text();
        // A failed send, an unparsable answer or an empty chunk list gives a default Value, and
        // the caller's own expectations then report it.
        if (!answer)
            return json::Value();
        auto parsed = json::parse(answer->body);
        if (!parsed || !(*parsed)["chunks"].is_array() || (*parsed)["chunks"].array().empty())
            return json::Value();
        // Only the first chunk is returned. The status inside it is the one the target computer
        // gave, apart from the status of the service's own HTTP answer.
        return *(*parsed)["chunks"].array().begin();
    }

    // A request from `host` sent byte for byte, dot segments kept where an HTTP client would fold
    // them; what came back before the connection closed.
    std::string sent_as_written(int host, std::string const& address, std::uint16_t port,
        std::string_view method, std::string_view path, std::string_view more_headers = "",
        std::string_view body = "")
    {
        // The hub opens the connection from the given host and RawSocket takes it over, so the
        // test thread does not enter a namespace here.
        RawSocket raw(RawSocket::Adopt {}, hub->connect_from(host, address, port));
        // Each line in more_headers must bring its own line ending, because the blank line that
        // closes the head follows at once. Connection: close makes the server end the connection,
        // which the read below waits for.
        EXPECT_TRUE(raw.send(fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
            method, path, address, port, body.size(), more_headers, body)));
        auto said = raw.read_until_closed();
        EXPECT_TRUE(raw.peer_closed()) << said;
        return said;
    }

    // Declared first and so destroyed last: the folders stay until the nodes that use them are
    // gone.
    test_support::TempDir dir;
    std::unique_ptr<NetnsHub> hub;
    std::unique_ptr<fakes::FakeAccountService> service;
    std::unique_ptr<fakes::FakeHttpServer> model;
    account::Key wrap {};
    // Filled in the order desk, far, near, matching the host indexes; the tests pick computers[0]
    // and computers[2] by position.
    std::vector<Computer> computers;
};

TEST_F(TunnelAcrossNetworks, ACallToTheOtherNetworkGoesThroughTheTunnelAndOneOnTheSameGoesDirect)
{
    auto& desk = computers[0];
    // The tests compare against a count taken just before the call, so earlier traffic does not
    // matter.
    auto const before = service->requests("tunnel_request").size();
    auto const direct = call(desk, "GET", "/api/via/near/api/node");
    EXPECT_EQ(direct.status, 200) << direct.body;
    EXPECT_EQ(service->requests("tunnel_request").size(), before);

    auto const far = call(desk, "GET", "/api/via/far/api/node");
    EXPECT_EQ(far.status, 200) << far.body;
    // Far's id in the body shows that far answered, not desk about itself.
    EXPECT_NE(far.body.find("\"far\""), std::string::npos) << far.body;
    ASSERT_EQ(service->requests("tunnel_request").size(), before + 1);
    auto const record = *json::parse(service->requests("tunnel_request").back().body);
    // The call gave no authorization header, and the files written for desk hold only key-of-desk,
    // so far's key was put in by desk's relay.
    EXPECT_EQ(record["headers"]["authorization"].string(), "Bearer key-of-far");

    // Served on far's loopback bind, a tunnelled call still needs far's key, and with it far's own
    // window's routes stay closed.
    auto const keyless = tunnelled("far", "/api/node", {});
    EXPECT_EQ(keyless["status"].as_u64(), 401U);
    auto const opened = tunnelled("far", "/api/open-url",
        {{"authorization", "Bearer key-of-far"}, {"content-type", "application/json"}},
        R"({"url":"https://x.test/"})");
    // 403 rather than 401: the key was accepted and the route itself is refused.
    EXPECT_EQ(opened["status"].as_u64(), 403U);
}

TEST_F(TunnelAcrossNetworks, ARelayedSendStreamsItsFramesThroughTheTunnel)
{
    auto& desk = computers[0];
    auto const json_type = http::Headers {{"content-type", "application/json"}};
    auto const created
        = call(desk, "POST", "/api/sessions", json_type, R"({"agent":"ada","model":"@far/fake/m"})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto const chat = std::string(json::parse(created.body).value()["id"].as_string().value_or(""));
    // Taken after the session is created, so the difference of one belongs to the send alone.
    auto const before = service->requests("tunnel_request").size();
    auto const sent = call(desk, "POST", "/api/sessions/" + chat + "/send", json_type, R"({"text":"Hi"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_NE(sent.headers.get("content-type").value_or("").find("event-stream"), std::string_view::npos);
    EXPECT_EQ(service->requests("tunnel_request").size(), before + 1);
    // The frames as far wrote them: its text pieces in order, then the end.
    auto const hello = sent.body.find(R"("text":"Hello")");
    auto const there = sent.body.find(R"("text":" there")");
    ASSERT_NE(hello, std::string::npos) << sent.body;
    ASSERT_NE(there, std::string::npos) << sent.body;
    EXPECT_LT(hello, there);
    // Searched from the second piece onwards, so an end frame that came earlier would not satisfy
    // it.
    EXPECT_NE(sent.body.find(R"("type":"done")", there), std::string::npos) << sent.body;
    // Every "data: " must open the body or come right after a blank line, so frames that were
    // merged or cut by the relay fail. The test for position 0 comes first, as nothing stands
    // before it to compare.
    for (std::size_t at = sent.body.find("data: "); at != std::string::npos;
         at = sent.body.find("data: ", at + 1))
        EXPECT_TRUE(at == 0 || sent.body.compare(at - 2, 2, "\n\n") == 0) << sent.body;
}

TEST_F(TunnelAcrossNetworks, APathReachesNothingButInterfaceCallsAndBrandImages)
{
    auto const& desk = computers[0];
    auto const& near = computers[2];
    // A well-formed call with a body the /mcp route could serve, so that a refusal is about the
    // path.
    std::string const list_tools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto const tunnelled_before = service->requests("tunnel_request").size();

    // Through the relay, to the computer on the same network and to the one behind the tunnel:
    // refused before anything leaves, so neither a second hop nor a call outside /api/ is made.
    struct Relayed {
        char const* method;
        char const* path;
    };
    // Each path hides a dot segment in the part after the computer's id, plain or with %2E for a
    // dot in either case. Folded, /api/../mcp would become /mcp, and /api/./via/desk/api/node
    // would become a second hop back to desk.
    Relayed const relayed[] = {
        {"GET", "/api/via/near/api/../api/via/desk/api/node"},
        {"POST", "/api/via/near/api/../mcp"},
        {"GET", "/api/via/near/api/./via/desk/api/node"},
        {"POST", "/api/via/near/api/%2e%2e/mcp"},
        {"GET", "/api/via/far/api/%2E/via/desk/api/node"},
        {"POST", "/api/via/far/api/.%2E/mcp"},
    };
    for (auto const& c : relayed) {
        SCOPED_TRACE(c.path);
        auto const said = sent_as_written(DESK, "127.0.0.1", desk.node->port(), c.method, c.path, "",
            std::string_view(c.method) == "POST" ? std::string_view(list_tools) : std::string_view());
        EXPECT_THAT(said, StartsWith("HTTP/1.1 502 "));
        EXPECT_THAT(said, HasSubstr(R"({"error":"not an interface call"})"));
    }
    // This covers the far entries, which would have used the tunnel; calls to near go direct and
    // rest on the error text above.
    EXPECT_EQ(service->requests("tunnel_request").size(), tunnelled_before);

    // Carried to far by the tunnel with far's key, from a caller that checked nothing.
    for (auto const* path : {"/api/../mcp", "/brand/../mcp", "/api/%2e%2e/mcp", "/brand/%2E%2E/mcp",
             "/api/./via/desk/api/node"}) {
        SCOPED_TRACE(path);
        auto const part = tunnelled("far", path,
            {{"authorization", "Bearer key-of-far"}, {"content-type", "application/json"}}, list_tools);
        // The right key was sent, so this is not the 401 of a missing key. The refusal is one
        // finished part with no headers and an empty body.
        EXPECT_EQ(part["status"].as_u64(), 403U);
        EXPECT_EQ(part["body"].string(), "");
        EXPECT_EQ(part["headers"], json::Value(json::Object {}));
        EXPECT_TRUE(part["done"].bool_value());
    }

    // Under /brand/ only the images answer; any other name is no page of far's.
    struct Brand {
        char const* path;
        std::uint64_t status;
        char const* type;
        std::string_view body_start;
    };
    // The image is known by the first four bytes of the PNG signature; the 404 cases by the start
    // of a JSON error. The bare folder is treated like an unknown name.
    Brand const brand[] = {
        {"/brand/favicon.png", 200, "image/png", "\x89PNG"},
        {"/brand/no-such-name", 404, "application/json", R"({"error")"},
        {"/brand/", 404, "application/json", R"({"error")"},
    };
    for (auto const& c : brand) {
        SCOPED_TRACE(c.path);
        auto const part = tunnelled("far", c.path, {{"authorization", "Bearer key-of-far"}}, "");
        EXPECT_EQ(part["status"].as_u64(), c.status);
        EXPECT_EQ(part["headers"]["content-type"].string(), c.type);
        // Part bodies are base64, so they are decoded before the binary prefix is compared.
        auto const body = encoding::base64_decode(part["body"].string());
        ASSERT_TRUE(body);
        EXPECT_THAT(std::string(body->begin(), body->end()), StartsWith(std::string(c.body_start)));
    }

    // Sent straight to near with its key, the path is matched as it came: no route has it.
    auto const direct = sent_as_written(DESK, NetnsHub::address(NEAR, 0), near.node->port(), "POST",
        "/api/../mcp", "Authorization: Bearer key-of-near\r\n", list_tools);
    // Near listens beyond its loopback, so desk can connect to it without the relay. With near's
    // own key sent, the 404 is about the path: it is not folded to /mcp.
    EXPECT_THAT(direct, StartsWith("HTTP/1.1 404 "));
}

} // namespace
