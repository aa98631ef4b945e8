// GET /api/people of a real node signed in to the fake account service.
#include "tests/integration/running_node.hpp"

#include "core/json/json.hpp"
#include "core/people/people.hpp"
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

TEST_F(PeopleRoutes, ContactOpsPassTheirMembersAndAnswersThrough)
{
    struct Case {
        std::string path;
        std::string op;
        std::string body;
        std::string sent;
    };
    for (auto const& [path, op, body, sent] : std::vector<Case> {
             {"/api/people/invite", "people_invite", R"({"to":" ben ","email":"b@x.org"})",
                 R"({"email":"b@x.org","to":" ben "})"},
             {"/api/people/invite", "people_invite", R"({"to":"ben"})", R"({"email":"","to":"ben"})"},
             {"/api/people/answer", "people_answer", R"({"account":"acc-2","accept":false})",
                 R"({"accept":false,"account":"acc-2"})"},
             {"/api/people/remove", "people_remove", R"({"email":"c@x.org"})", R"({"account":"","email":"c@x.org"})"},
             {"/api/people/handle", "people_handle", R"({"handle":"ann_l"})", R"({"handle":"ann_l"})"}}) {
        auto const answer = R"({"state":"invited","name":"Ben","extra":[1,{"b":2}]})";
        service.set_answer(op, 200, answer);
        auto const got = node->request("POST", path, {{"content-type", "application/json"}}, body);
        EXPECT_EQ(got.status, 200) << path;
        EXPECT_EQ(got.body, json::to_string(*json::parse(answer))) << path;
        EXPECT_EQ(*json::parse(service.requests(op).back().body), *json::parse(sent)) << path << " " << body;
        service.set_answer(op, 409, R"({"error":"Already invited."})");
        EXPECT_EQ(node->request("POST", path, {{"content-type", "application/json"}}, body).body,
            R"({"error":"Already invited."})");
    }
    EXPECT_EQ(node->request("POST", "/api/people/answer", {{"content-type", "application/json"}},
                      R"({"account":"acc-2"})")
                  .status,
        422);
}

TEST_F(PeopleRoutes, SafetyCodesAreComparedByTheirDigitsInTheContactsOrder)
{
    std::string const ben_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    std::string const dee_key = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
    service.set_people("acc-1", *json::parse(fmt::format(R"({{"people":[
        {{"account":"acc-2","public":"{}","name":"Ben","state":"accepted"}},
        {{"account":"acc-3","public":"","name":"Cleo","state":"invited"}},
        {{"account":"acc-4","public":"{}","state":"accepted"}}]}})",
        ben_key, dee_key)));
    ASSERT_EQ(people().status, 200);
    std::string const own_key(service.person_key("acc-1")["public"].string());
    auto const verify = [&](std::string const& account, std::string const& code) {
        return node->request("POST", "/api/people/verify", {{"content-type", "application/json"}},
            json::to_string(json::Object {{"account", account}, {"code", code}}));
    };
    auto const shown = node->request("GET", "/api/people/verify?account=acc-2", {}, "");
    ASSERT_EQ(shown.status, 200) << shown.body;
    auto const mine = *people::safety_code(own_key, ben_key);
    EXPECT_EQ(*json::parse(shown.body),
        json::Value(json::Object {{"code", mine}, {"name", "Ben"}, {"verified", false}}));

    std::string const refusal
        = "'s code. Ask them to read the code shown on their screen for you, or scan it.";
    // This side's own code has the keys the other way round.
    EXPECT_EQ(verify("acc-2", mine).body, json::to_string(json::Object {{"error", "That is not Ben" + refusal}}));
    EXPECT_EQ(verify("acc-4", "").body, json::to_string(json::Object {{"error", "That is not their" + refusal}}));
    EXPECT_EQ((*json::parse(node->request("GET", "/api/people/verify?account=acc-4", {}, "").body))["name"],
        json::Value());
    EXPECT_EQ(verify("acc-3", "1").body, R"({"error":"That person has not accepted yet."})");
    EXPECT_EQ(node->request("GET", "/api/people/verify?account=acc-3", {}, "").body,
        R"({"error":"That person has not accepted yet."})");

    // The contact's code as read out with spaces, typed with dashes, or scanned with a prefix.
    auto const theirs = *people::safety_code(ben_key, own_key);
    auto dashed = theirs;
    std::ranges::replace(dashed, ' ', '-');
    for (auto const& typed : {theirs, " " + dashed + " ", "QLM:" + dashed})
        EXPECT_EQ(verify("acc-2", typed).body, R"({"ok":true})") << typed;
    {
        RawDb db(account_folder() / "koltrane.db");
        EXPECT_EQ(db.rows("SELECT v FROM kv WHERE k = 'people_verified.acc-2'"),
            (std::vector<std::vector<std::optional<std::string>>> {{ben_key}}));
    }
    EXPECT_EQ((*json::parse(node->request("GET", "/api/people/verify?account=acc-2", {}, "").body))["verified"],
        json::Value(true));
}

} // namespace
} // namespace people_routes_test
} // namespace qlm::test_support
