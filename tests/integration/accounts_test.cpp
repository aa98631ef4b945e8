// Two real nodes signed in to one account of the fake account service: they register, open each
// other's keys, call each other directly on 127.0.0.1 and list each other's models.
#include "tests/integration/running_node.hpp"

#include "core/account/account.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qlm::test_support {
namespace accounts_test {

namespace {

using fakes::FakeAccountService;
using fakes::FakeHttpServer;

class TwoComputersOfOneAccount : public ::testing::Test {
protected:
    struct Computer {
        TempDir dir;
        std::optional<RunningNode> node;
        std::filesystem::path root() const { return dir.path() / "data"; }
        config::DataPaths paths() const { return {root() / "accounts" / "guest", root()}; }
    };

    void SetUp() override
    {
        models.on("GET", "/v1/models").reply(200, R"({"data":[{"id":"lab-model"}]})");
        models.on("POST", "/v1/chat/completions")
            .stream(200,
                {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello from the lab\"}}]}\n\n",
                    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                    "data: [DONE]\n\n"},
                std::chrono::milliseconds(0), {{"content-type", "text/event-stream"}});
        start(desk, "node-desk", "Desk", false, "");
        // The lab asks every caller for a key, so only the key opened from the account gets in.
        start(lab, "node-lab", "Lab", true,
            fmt::format(
                "[providers.shop]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"local\"\n",
                models.url("/v1")));
        sign_in(desk);
        sign_in(lab);
    }

    void start(Computer& computer, std::string const& id, std::string const& name, bool require_auth,
        std::string const& more)
    {
        put(computer.paths().account_dir / "config.toml",
            fmt::format("[node]\nid = \"{}\"\nname = \"{}\"\n\n[server]\nbind = \"127.0.0.1\"\nport = "
                        "0\nrequire_auth "
                        "= {}\n\n[account]\nservice_url = \"{}\"\n\n{}",
                id, name, require_auth, service.base_url(), more));
        computer.node.emplace(computer.root());
        ASSERT_TRUE(computer.node->wait_listening()) << computer.node->log();
    }

    // What the sign-in routes do after the service's answer, on the running node's folder; the node
    // then reads its settings again.
    void sign_in(Computer& computer)
    {
        {
            auto engine = engine::create(computer.paths());
            ASSERT_TRUE(engine) << engine.error().full_text();
            engine::set_port(**engine, computer.node->port());
            auto answer
                = account::call(**engine, "login", json::Object {{"email", "ann@example.org"}}, false);
            ASSERT_TRUE(answer);
            auto done = account::handle_sign_in_answer(*engine, *answer, "correct horse");
            ASSERT_TRUE(done) << done.error().full_text();
        }
        EXPECT_EQ(call(computer, "POST", "/api/reload").status, 200);
    }

    // The lab's node finds the token in its folder before it reads the settings holding its sealed
    // key, so it may register once without the key; the desk keeps the account's list of computers
    // a while, and with a list from that moment calls the lab unlinked (and a chat there "off").
    // A call through the relay that answers says the desk holds a list with the key.
    void wait_until_desk_reaches_lab()
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        http::Response answer;
        while (std::chrono::steady_clock::now() < deadline) {
            answer = call(desk, "GET", "/api/via/node-lab/api/node");
            if (answer.status == 200)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the desk never reached the lab: " << answer.status << " " << answer.body;
    }

    std::string key_of(Computer const& computer) const
    {
        return config::load_secrets(computer.paths().account_dir)->at("api_key_account");
    }

    http::Response call(
        Computer const& computer, std::string method, std::string_view path, std::string body = {})
    {
        return computer.node->request(std::move(method), path,
            {{"authorization", "Bearer " + key_of(computer)}, {"content-type", "application/json"}},
            std::move(body));
    }

    FakeAccountService service;
    FakeHttpServer models;
    Computer desk;
    Computer lab;
};

TEST_F(TwoComputersOfOneAccount, RegisterAndCallEachOtherThroughTheRelay)
{
    // Each sign-in registers its computer; the nodes' own account loops may have registered again.
    auto const registered = service.requests("node_register");
    ASSERT_GE(registered.size(), 2U);
    std::optional<json::Value> lab_registered;
    for (auto const& request : registered) {
        auto body = json::parse(request.body);
        ASSERT_TRUE(body) << request.body;
        if (auto const* id = body->find("node_id"); id && id->is_string() && id->string() == "node-lab")
            lab_registered = std::move(*body);
    }
    ASSERT_TRUE(lab_registered.has_value());
    auto const& lab_body = *lab_registered;
    EXPECT_EQ(lab_body.find("port")->u64(), lab.node->port());
    EXPECT_EQ(lab_body.find("platform")->string(), "linux");

    // Without a key the lab lets nobody in, not even this machine.
    EXPECT_EQ(lab.node->request("GET", "/api/node").status, 401);

    ASSERT_NO_FATAL_FAILURE(wait_until_desk_reaches_lab());
    auto from_desk = call(desk, "GET", "/api/via/node-lab/api/node");
    EXPECT_EQ(from_desk.status, 200) << from_desk.body;
    EXPECT_NE(from_desk.body.find("node-lab"), std::string::npos) << from_desk.body;
    auto from_lab = call(lab, "GET", "/api/via/node-desk/api/node");
    EXPECT_EQ(from_lab.status, 200) << from_lab.body;
    EXPECT_NE(from_lab.body.find("node-desk"), std::string::npos) << from_lab.body;

    struct Case {
        char const* path;
        int status;
        std::string body;
    };
    std::vector<Case> const refused {
        {"/api/via/node-lab/api/via/node-desk/api/node", 502, R"({"error":"not an interface call"})"},
        {"/api/via/node-lab/index.html", 502, R"({"error":"not an interface call"})"},
        {"/api/via/nobody/api/node", 502, R"({"error":"That computer is not on your account any more."})"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.path);
        auto answer = call(desk, "GET", c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(TwoComputersOfOneAccount, DevicesSayHowEachComputerWasReached)
{
    ASSERT_NO_FATAL_FAILURE(wait_until_desk_reaches_lab());
    auto devices = call(desk, "GET", "/api/account/devices");
    ASSERT_EQ(devices.status, 200) << devices.body;
    auto const listed = *json::parse(devices.body);
    std::map<std::string, std::string> reach;
    for (auto const& device : listed.find("devices")->array()) {
        auto const* note = device.find("reach");
        reach[std::string(device.find("node_id")->string())] = note ? std::string(note->string()) : "";
    }
    EXPECT_EQ(reach.at("node-lab"),
        fmt::format("reached directly on the network at 127.0.0.1:{}", lab.node->port()));
    EXPECT_EQ(reach.at("node-desk"), "");
}

TEST_F(TwoComputersOfOneAccount, EachListsTheOthersModels)
{
    // Each round has the desk ask the lab again ("fresh" lists at once, the lab's answer within its
    // own limit) rather than wait for the stored list to age, so a slow first answer is not waited
    // out; the limit only stops a test that hangs.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string listed;
    std::string elsewhere;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const asked = call(desk, "GET", "/api/models/elsewhere?fresh=1");
        ASSERT_EQ(asked.status, 200) << asked.body;
        elsewhere = asked.body;
        listed = call(desk, "GET", "/api/models").body;
        if (listed.find("@node-lab/shop/lab-model") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(listed.find("@node-lab/shop/lab-model"), std::string::npos)
        << listed << "\nelsewhere: " << elsewhere << "\nthe lab's own: " << call(lab, "GET", "/api/models?own=1").body;
}

TEST_F(TwoComputersOfOneAccount, AChatLivesOnTheComputerOfItsModelAndItsSendsAreRelayed)
{
    ASSERT_NO_FATAL_FAILURE(wait_until_desk_reaches_lab());
    auto made
        = call(desk, "POST", "/api/sessions", R"({"agent":"assistant","model":"@node-lab/shop/lab-model"})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto const chat = *json::parse(made.body);
    auto const id = std::string(chat.find("id")->string());
    EXPECT_EQ(chat.find("model")->find("provider")->string(), "shop");
    // Made on the lab, not here.
    EXPECT_EQ(call(lab, "GET", "/api/sessions/" + id).status, 200);
    EXPECT_EQ(desk.node->request("GET", "/api/sessions/" + id).status, 404);

    auto sent = call(desk, "POST", "/api/sessions/" + id + "/send", R"({"text":"hi"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_NE(sent.headers.get("content-type").value_or("").find("event-stream"), std::string::npos);
    EXPECT_NE(sent.body.find("Hello from the lab"), std::string::npos) << sent.body;

    // The messages and the interview switch are the lab's.
    auto messages = call(desk, "GET", "/api/sessions/" + id + "/messages");
    EXPECT_EQ(messages.status, 200);
    EXPECT_NE(messages.body.find("Hello from the lab"), std::string::npos) << messages.body;
    auto interview = call(desk, "POST", "/api/sessions/" + id + "/interview", R"({"on":true})");
    EXPECT_EQ(interview.status, 200) << interview.body;
    EXPECT_EQ(call(lab, "GET", "/api/sessions/" + id + "/interview").body,
        call(desk, "GET", "/api/sessions/" + id + "/interview").body);

    // With the lab gone, the chat is away; its messages are this computer's copy, with a warning.
    lab.node.reset();
    auto local = call(desk, "GET", "/api/sessions/" + id + "/messages");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body, "[]");
    EXPECT_NE(desk.node->log().find("messages of chat " + id + " from its computer: "), std::string::npos);
    auto away = call(desk, "POST", "/api/sessions/" + id + "/send", R"({"text":"again"})");
    EXPECT_EQ(away.status, 409) << away.body;
    auto const answer = *json::parse(away.body);
    EXPECT_EQ(answer.find("away")->as_bool(), true);
    EXPECT_EQ(answer.find("home")->string(), "node-lab");
}

TEST_F(TwoComputersOfOneAccount, WithoutTheWrapKeyTheRelayAsksForThePassword)
{
    ASSERT_TRUE(config::update_secrets(desk.paths().account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets.erase("wrap_key");
        return {};
    }));
    auto answer = call(desk, "GET", "/api/via/node-lab/api/node");
    EXPECT_EQ(answer.status, 423);
    EXPECT_EQ(answer.body, R"({"error":"locked","locked":true})");
}

TEST_F(TwoComputersOfOneAccount, NoTokenPasswordOrKeyReachesALogLine)
{
    // Made only so that their logs are written; the answers do not matter here.
    (void)call(desk, "GET", "/api/via/node-lab/api/node");
    (void)call(desk, "GET", "/api/via/nobody/api/node");
    for (auto const* computer : {&desk, &lab}) {
        auto const secrets = *config::load_secrets(computer->paths().account_dir);
        auto const log = computer->node->log();
        EXPECT_EQ(log.find("correct horse"), std::string::npos);
        for (auto const& [name, value] : secrets) {
            if (value.size() >= 8) {
                EXPECT_EQ(log.find(value), std::string::npos) << name;
            }
        }
    }
}

} // namespace
} // namespace qlm::test_support

} // namespace accounts_test
