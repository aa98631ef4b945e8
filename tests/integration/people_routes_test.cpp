// GET /api/people of a real node signed in to the fake account service.
#include "tests/integration/running_node.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace people_routes_test {

namespace {

class PeopleRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.set_account("acc-1", "Ann Lee", "ann@example.org");
        for (auto const* name : {"guest", "acc-1"})
            put(root() / "accounts" / name / "config.toml",
                fmt::format("[node]\nid = \"node-desk\"\nname = \"Desk\"\n\n[server]\nbind = \"127.0.0.1\"\n"
                            "port = 0\n\n[account]\nservice_url = \"{}\"\n",
                    service.base_url()));
        node.emplace(root());
        ASSERT_TRUE(node->wait_listening()) << node->log();
        auto login = node->request("POST", "/api/account/login", {{"content-type", "application/json"}},
            R"({"email":"ann@example.org","password":"first long pass"})");
        ASSERT_EQ(login.status, 200) << login.body;
    }

    std::filesystem::path root() const { return dir.path() / "data"; }
    std::filesystem::path account_folder() const
    {
        return root() / "accounts" / read_file(root() / "accounts" / "current");
    }

    http::Response people() { return node->request("GET", "/api/people", {}, ""); }

    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (auto const& request : service.requests()) {
            if (request.op.starts_with("people"))
                out.push_back(request.op);
        }
        return out;
    }

    fakes::FakeAccountService service;
    TempDir dir;
    std::optional<RunningNode> node;
};

TEST_F(PeopleRoutes, AFreshDevicePublishesItsKeyFirstAndMarksTheVerified)
{
    service.set_people("acc-1", *json::parse(R"({"people":[
        {"account":"acc-2","public":"KEY-2","name":"Ben","state":"accepted"},
        {"account":"acc-3","public":"KEY-3","name":"Cleo","state":"accepted"},
        {"account":"acc-4","public":"","name":"Dee","state":"invited"}]})"));
    {
        RawDb db(account_folder() / "koltrane.db");
        db.exec("INSERT INTO kv (k, v) VALUES ('people_verified.acc-2', 'KEY-2'), "
                "('people_verified.acc-3', 'OLD-KEY'), ('people_verified.acc-4', '')");
    }
    auto const answer = people();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(ops(), (std::vector<std::string> {"people_keys_get", "people_keys_put", "people_list"}));
    auto const body = *json::parse(answer.body);
    auto const& list = body["people"].array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["verified"], json::Value(true));
    EXPECT_EQ(list[1]["verified"], json::Value(false));
    EXPECT_EQ(list[2]["verified"], json::Value(false));
    EXPECT_EQ(list[0]["name"].string(), "Ben") << "the service's fields pass through";
    EXPECT_FALSE(service.person_key("acc-1")["public"].string().empty());

    // The key is this device's now: the next visit asks nothing of the keys.
    ASSERT_EQ(people().status, 200);
    EXPECT_EQ(service.requests("people_keys_get").size(), 1u);
}

TEST_F(PeopleRoutes, AKeyFailureStillListsAndAListFailureIsTold)
{
    service.set_answer("people_keys_get", 503, R"({"error":"keys are resting"})");
    service.set_answer("people_list", 500, R"({"error":"the list is away"})");
    auto const failed = people();
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, R"({"error":"the list is away"})");

    service.set_answer("people_list", 200, R"({"invites":[]})");
    auto const listed = people();
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(*json::parse(listed.body), *json::parse(R"({"invites":[],"people":null})"));
    EXPECT_EQ(service.requests("people_keys_get").size(), 2u);
    EXPECT_TRUE(service.requests("people_keys_put").empty());
}

} // namespace
} // namespace people_routes_test
} // namespace qlm::test_support
