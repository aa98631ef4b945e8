// The account routes of a real node against the fake account service: what each route sends,
// where a sign-in puts the account, and that no password stays behind.
#include "tests/integration/running_node.hpp"

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace account_routes_test {

namespace {

using fakes::FakeAccountService;

constexpr char PASSWORD[] = "first long pass";

class AccountRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.set_account("acc-1", "Ann Lee", "ann@example.org");
        // The guest folders a sign-out may move to know the fake too, so nothing leaves this machine.
        for (auto const* name : {"guest", "guest-2", "guest-3", "acc-2"})
            put(root() / "accounts" / name / "config.toml",
                fmt::format(
                    "[node]\nid = \"node-desk\"\nname = \"Desk\"\n\n[server]\nbind = \"127.0.0.1\"\n"
                    "port = 0\n\n[account]\nservice_url = \"{}\"\n\n[providers.fake]\nkind = "
                    "\"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\nlocality = \"cloud\"\n\n"
                    "[providers.lab]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                    "locality = \"local\"\n",
                    service.base_url()));
        node.emplace(root());
        ASSERT_TRUE(node->wait_listening()) << node->log();
    }

    std::filesystem::path root() const { return dir.path() / "data"; }
    std::filesystem::path folder(std::string const& name) const { return root() / "accounts" / name; }
    std::string current() const { return read_file(root() / "accounts" / "current"); }

    http::Response post(std::string_view path, std::string body = "{}")
    {
        return node->request("POST", path, {{"content-type", "application/json"}}, std::move(body));
    }

    // What the service got with the op's last request.
    json::Value sent(std::string_view op) const
    {
        auto const requests = service.requests(op);
        EXPECT_FALSE(requests.empty()) << op;
        return requests.empty() ? json::Value() : *json::parse(requests.back().body);
    }

    http::Response login(std::string const& password = PASSWORD)
    {
        return post("/api/account/login",
            json::to_string(json::Object {{"email", "ann@example.org"}, {"password", password}}));
    }

    std::string secret(std::string const& folder_name, std::string const& name) const
    {
        auto secrets = config::load_secrets(folder(folder_name));
        if (!secrets || !secrets->contains(name))
            return {};
        return secrets->at(name);
    }

    // Every byte under the data folder and of the log.
    void expect_nowhere(std::string const& text) const
    {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(root())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()).find(text), std::string::npos) << entry.path();
            }
        }
        EXPECT_EQ(node->log().find(text), std::string::npos);
    }

    FakeAccountService service;
    TempDir dir;
    std::optional<RunningNode> node;
};

std::string body_of(http::Response const& response)
{
    return response.body;
}

TEST_F(AccountRoutes, SignUpSendsItsMembersAndTakesTheGuestFolder)
{
    auto no_terms = post("/api/account/signup",
        R"({"name":"Ann","email":"ann@example.org","password":"first long pass","terms":""})");
    EXPECT_EQ(no_terms.status, 400);
    EXPECT_EQ(no_terms.body, R"({"error":"Please read and accept the Terms to create an account."})");
    EXPECT_TRUE(service.requests("signup").empty());

    ASSERT_EQ(post("/api/account/signup-code", R"({"email":"ann@example.org"})").status, 200);
    EXPECT_EQ(json::to_string(sent("signup_code")), R"({"email":"ann@example.org","invite":""})");
    EXPECT_EQ(service.requests("signup_code").back().token, std::nullopt);

    auto const signup = [&](std::string const& code) {
        return post("/api/account/signup",
            json::to_string(json::Object {{"name", "Ann Lee"}, {"email", "ann@example.org"},
                {"password", PASSWORD}, {"terms", "2026-11-15-2"}, {"email_code", code}, {"device", ""}}));
    };
    auto wrong = signup("not-the-code");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("code"), std::string::npos) << wrong.body;
    EXPECT_TRUE(secret("guest", "account_token").empty());

    auto const code = service.mailed_code();
    auto made = signup(code);
    ASSERT_EQ(made.status, 200) << made.body;
    auto const answer = *json::parse(made.body);
    EXPECT_EQ(answer.find("ok")->as_bool(), true);
    EXPECT_EQ(answer.find("name")->string(), "Ann Lee");
    EXPECT_EQ(answer.find("pending"), nullptr);
    EXPECT_EQ(json::to_string(sent("signup")),
        fmt::format(
            R"({{"device":"Desk","email":"ann@example.org","email_code":"{}","invite":"","name":"Ann Lee",)"
            R"("node_id":"node-desk","password":"first long pass","platform":"linux","share_chats":true,)"
            R"("terms":"2026-11-15-2"}})",
            code));
    EXPECT_EQ(current(), "guest");
    EXPECT_FALSE(secret("guest", "account_token").empty());
    EXPECT_EQ(secret("guest", "wrap_key"),
        encoding::hex_encode(account::derive_key(PASSWORD, "acc-1", account::KeyPurpose::Wrap)));
    expect_nowhere(PASSWORD);
}

TEST_F(AccountRoutes, LoginGivesTheSecondStepAndLoginCodeSendsNoPassword)
{
    service.set_second_step(true);
    auto first = post("/api/account/login",
        R"({"email":"ann@example.org","password":"first long pass","device":"Laptop"})");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true,"pending":null,"second_step":true})");
    EXPECT_EQ(json::to_string(sent("login")),
        R"({"device":"Laptop","email":"ann@example.org","node_id":"node-desk","password":"first long pass",)"
        R"("platform":"linux"})");
    EXPECT_TRUE(secret("guest", "account_token").empty());

    auto second = post(
        "/api/account/login-code", R"({"pending":"2fa-ref","code":"123456","password":"first long pass"})");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(json::to_string(sent("login_code")),
        R"({"code":"123456","device":"Desk","node_id":"node-desk","pending":"2fa-ref","platform":"linux"})");
    EXPECT_FALSE(secret("guest", "wrap_key").empty());
    expect_nowhere(PASSWORD);
}

TEST_F(AccountRoutes, TwoStepCodesFromTheAuthenticatorAndSingleUseRecoveryCodes)
{
    service.set_password(PASSWORD);
    ASSERT_EQ(login().status, 200);
    auto begun = post("/api/account/totp/begin", R"({"password":"first long pass","code":"x"})");
    ASSERT_EQ(begun.status, 200) << begun.body;
    EXPECT_EQ(json::to_string(sent("totp_begin")), R"({"password":"first long pass"})");
    EXPECT_NE(json::parse(begun.body)->find("uri")->string().find("otpauth://totp/"), std::string::npos);
    auto confirmed = post("/api/account/totp/confirm",
        json::to_string(json::Object {{"code", service.totp_code()}, {"password", "p"}}));
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(
        json::to_string(sent("totp_confirm")), json::to_string(json::Object {{"code", service.totp_code()}}));
    auto const recovery = std::string(json::parse(confirmed.body)->find("recovery")->array()[0].string());
    // The state read after the change is the service's new one, not a cached one.
    EXPECT_NE(node->request("GET", "/api/account/totp").body.find(R"("enabled":true)"), std::string::npos);

    ASSERT_EQ(post("/api/account/logout").status, 200);
    auto const code_login = [&](std::string const& code) {
        auto const answer = login().body;
        auto first = *json::parse(answer);
        EXPECT_NE(first.find("second_step"), nullptr) << answer;
        if (!first.find("pending"))
            return http::Response {};
        return post("/api/account/login-code",
            json::to_string(json::Object {
                {"pending", first.find("pending")->string()}, {"code", code}, {"password", PASSWORD}}));
    };
    EXPECT_EQ(code_login(service.totp_code()).status, 200);
    ASSERT_EQ(post("/api/account/logout").status, 200);
    EXPECT_EQ(code_login(recovery).status, 200);
    ASSERT_EQ(post("/api/account/logout").status, 200);
    auto again = code_login(recovery);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"error":"That code is not right."})");
}

TEST_F(AccountRoutes, EachAccountHasItsFolderAndSignOutMovesToAGuestFolder)
{
    ASSERT_EQ(login().status, 200);
    EXPECT_EQ(current(), "guest");
    auto out = post("/api/account/logout");
    EXPECT_EQ(out.body, R"({"ok":true,"switched":true})");
    EXPECT_EQ(current(), "guest-2");
    EXPECT_TRUE(secret("guest", "account_token").empty());
    EXPECT_TRUE(secret("guest", "wrap_key").empty());

    // Another account takes the guest folder over.
    service.set_account("acc-2", "Bo", "bo@example.org");
    ASSERT_EQ(login().status, 200);
    EXPECT_EQ(current(), "guest-2");
    EXPECT_EQ(post("/api/account/logout").body, R"({"ok":true,"switched":true})");
    EXPECT_EQ(current(), "guest-3");
    // From a folder no account owns, a sign-out stays.
    EXPECT_EQ(post("/api/account/logout").body, R"({"ok":true})");

    service.set_account("acc-1", "Ann Lee", "ann@example.org");
    ASSERT_EQ(login().status, 200);
    EXPECT_EQ(current(), "guest");
    auto const summary = *json::parse(node->request("GET", "/api/account").body);
    EXPECT_EQ(summary.find("signed_in")->as_bool(), true);
    EXPECT_EQ(summary.find("email")->string(), "ann@example.org");

    // Everywhere: refused by the service, nothing changes here.
    service.set_answer("logout_all", 500, R"({"error":"try later"})");
    EXPECT_EQ(body_of(post("/api/account/logout-all")), R"({"error":"try later"})");
    EXPECT_FALSE(secret("guest", "account_token").empty());
    service.clear_answer("logout_all");
    EXPECT_EQ(post("/api/account/logout-all").body, R"({"ok":true,"switched":true})");
    EXPECT_EQ(current(), "guest-3");
}

TEST_F(AccountRoutes, ApprovalEndsOnlyOnApproved)
{
    service.set_sign_in_pending(R"({"id":"apr-9"})");
    auto signed_in = login();
    ASSERT_EQ(signed_in.status, 200);
    EXPECT_EQ(json::to_string(*json::parse(signed_in.body)->find("pending")), R"({"id":"apr-9"})");
    auto const pending
        = [&] { return json::parse(node->request("GET", "/api/account").body)->find("pending")->as_bool(); };
    EXPECT_EQ(pending(), true);
    for (auto const* status : {"Approved", " approved", "pending"}) {
        SCOPED_TRACE(status);
        auto const body = json::to_string(json::Object {{"number", 42}, {"status", status}});
        service.set_answer("approval_status", 200, body);
        auto polled = node->request("GET", "/api/account/approval");
        EXPECT_EQ(polled.body, body);
        EXPECT_EQ(pending(), true);
    }
    service.set_answer("approval_status", 200, R"({"status":"approved"})");
    EXPECT_EQ(node->request("GET", "/api/account/approval").body, R"({"status":"approved"})");
    EXPECT_EQ(pending(), false);
}

TEST_F(AccountRoutes, UnlockLinkedNeverLinkedWrongPasswordAndChangedElsewhere)
{
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"x"})").body, R"({"error":"Sign in first."})");
    service.set_password(PASSWORD);
    ASSERT_EQ(login().status, 200);
    auto const config_path = folder("guest") / "config.toml";
    auto const wrapped = [&] {
        auto text = read_file(config_path);
        auto at = text.find("wrapped_key = \"");
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 15, text.find('"', at + 15) - at - 15);
    };
    auto const wrap_of = [](std::string const& password) {
        return account::derive_key(password, "acc-1", account::KeyPurpose::Wrap);
    };
    auto const first_wrapped = wrapped();
    ASSERT_TRUE(account::open_sealed(wrap_of(PASSWORD), first_wrapped));
    auto const drop_wrap_key = [&] {
        ASSERT_TRUE(config::update_secrets(folder("guest"), [](config::Secrets& secrets) -> Result<> {
            secrets.erase("wrap_key");
            return {};
        }));
    };

    // Linked: the wrapped key opens, the service is not asked.
    drop_wrap_key();
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"first long pass"})").body, R"({"ok":true})");
    EXPECT_EQ(secret("guest", "wrap_key"), encoding::hex_encode(wrap_of(PASSWORD)));
    EXPECT_EQ(wrapped(), first_wrapped);
    EXPECT_TRUE(service.requests("verify_password").empty());

    // A wrong password: the wrapped key stays shut and the service refuses it.
    drop_wrap_key();
    auto wrong = post("/api/account/unlock", R"({"password":"not it"})");
    EXPECT_EQ(wrong.body, R"({"error":"That is not the account password."})");
    EXPECT_TRUE(secret("guest", "wrap_key").empty());
    EXPECT_EQ(json::to_string(sent("verify_password")), R"({"password":"not it"})");

    // Changed on another computer: the service takes the new one, and this computer is linked anew.
    service.set_password("second long pass");
    auto const registered = service.requests("node_register").size();
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"second long pass"})").body, R"({"ok":true})");
    EXPECT_TRUE(account::open_sealed(wrap_of("second long pass"), wrapped()));
    EXPECT_EQ(secret("guest", "backup_key"),
        encoding::hex_encode(account::derive_key("second long pass", "acc-1", account::KeyPurpose::Backup)));
    EXPECT_GT(service.requests("node_register").size(), registered);
    EXPECT_EQ(sent("node_register").find("wrapped_key")->string(), wrapped());

    // Never linked: the same road; the service's own refusal is answered.
    auto text = read_file(config_path);
    text.erase(
        text.find("wrapped_key"), text.find('\n', text.find("wrapped_key")) - text.find("wrapped_key") + 1);
    put(config_path, text);
    ASSERT_EQ(node->request("POST", "/api/reload").status, 200);
    service.set_answer("verify_password", 403, R"({"error":"No, that is not it."})");
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"x"})").body, R"({"error":"No, that is not it."})");
    service.clear_answer("verify_password");
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"second long pass"})").body, R"({"ok":true})");
    EXPECT_TRUE(account::open_sealed(wrap_of("second long pass"), wrapped()));

    // The key opens, but the service refuses this computer's registration.
    service.set_answer("node_register", 500, R"({"error":"busy"})");
    EXPECT_EQ(post("/api/account/unlock", R"({"password":"second long pass"})").body,
        R"({"error":"Your password is right, but the account service did not take this computer's key: busy. )"
        R"(Try again in a minute."})");
    service.clear_answer("node_register");
    expect_nowhere(PASSWORD);
    expect_nowhere("second long pass");
}

TEST_F(AccountRoutes, UpdateReKeysAndDeleteLeavesTheFolderWithoutItsOwner)
{
    service.set_password(PASSWORD);
    ASSERT_EQ(login().status, 200);
    auto changed = post("/api/account/update",
        R"({"password":"second long pass","current_password":"first long pass","name":"Ann B"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"account":{"name":"Ann B","share_chats":false},"ok":true})");
    auto const wrap = account::derive_key("second long pass", "acc-1", account::KeyPurpose::Wrap);
    EXPECT_EQ(secret("guest", "wrap_key"), encoding::hex_encode(wrap));
    auto const registered = sent("node_register");
    EXPECT_TRUE(account::open_sealed(wrap, registered.find("wrapped_key")->string()));
    auto const config_text = read_file(folder("guest") / "config.toml");
    EXPECT_NE(config_text.find("name = \"Ann B\""), std::string::npos);
    expect_nowhere("second long pass");
    expect_nowhere(PASSWORD);

    auto refused = post("/api/account/delete", R"({"password":"first long pass"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(secret("guest", "account_token").empty());
    EXPECT_EQ(post("/api/account/delete", R"({"password":"second long pass"})").body, R"({"ok":true})");
    EXPECT_EQ(current(), "guest");
    EXPECT_TRUE(secret("guest", "account_token").empty());
    auto const after = read_file(folder("guest") / "config.toml");
    EXPECT_EQ(after.find("account_id"), std::string::npos);
    EXPECT_EQ(after.find("ann@example.org"), std::string::npos);
    EXPECT_NE(after.find("name = \"Ann B\""), std::string::npos);
    EXPECT_EQ(read_file(root() / "accounts" / "index.json").find("acc-1"), std::string::npos);
}

TEST_F(AccountRoutes, RoutesSendExactlyTheirMembers)
{
    ASSERT_EQ(login().status, 200);
    struct Case {
        char const* path;
        char const* body;
        char const* op;
        char const* sent;
    };
    Case const cases[] = {
        {"/api/account/reset-request", R"({"email":"a@b.c"})", "reset_request", R"({"email":"a@b.c"})"},
        {"/api/account/reset", R"({"email":"a@b.c","code":"1","password":"p"})", "reset",
            R"({"code":"1","email":"a@b.c","password":"p"})"},
        {"/api/account/totp/disable", "{}", "totp_disable", R"({"code":"","password":""})"},
        {"/api/account/approval/code", R"({"code":"123456"})", "approval_code", R"({"code":"123456"})"},
        {"/api/account/approval/decide", R"({"id":"a1","approve":false})", "approval_decide",
            R"({"approve":false,"id":"a1","number":0})"},
        {"/api/account/approval/decide", R"({"id":"a1","approve":true,"number":-3})", "approval_decide",
            R"({"approve":true,"id":"a1","number":-3})"},
        {"/api/account/approval/target", R"({"node_id":"n2"})", "approval_target", R"({"node_id":"n2"})"},
        {"/api/account/approval/email", "", "approval_email", "{}"},
        {"/api/account/approve-setting", R"({"on":false})", "approve_setting", R"({"on":false})"},
        {"/api/account/devices/signout", R"({"node_id":"n2"})", "device_signout", R"({"node_id":"n2"})"},
        {"/api/account/devices/rename", R"({"node_id":"n2","name":" Lab "})", "device_rename",
            R"({"name":" Lab ","node_id":"n2"})"},
        {"/api/account/nodes/forget", R"({"node_id":"n2"})", "node_forget", R"({"node_id":"n2"})"},
        {"/api/account/invites", R"({"note":5})", "invite_create", R"({"note":""})"},
        {"/api/account/support", "{}", "support", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const before = service.requests(c.op).size();
        // Only the request that reaches the service is checked, not the node's answer.
        (void)post(c.path, c.body);
        ASSERT_EQ(service.requests(c.op).size(), before + 1);
        EXPECT_TRUE(service.requests(c.op).back().token.has_value()
            == (c.op != std::string_view("reset") && c.op != std::string_view("reset_request")));
        if (c.sent) {
            EXPECT_EQ(json::to_string(sent(c.op)), c.sent);
        }
    }
    auto const support = sent("support");
    EXPECT_EQ(
        json::to_string(json::Object {{"audio", *support.find("audio")}, {"device", *support.find("device")},
            {"page", *support.find("page")}, {"picture", *support.find("picture")}}),
        R"({"audio":"","device":"Desk","page":"","picture":""})");
    EXPECT_TRUE(support.find("platform")->string().starts_with("linux "));
    EXPECT_EQ(support.find("version")->string(), "1.0.0");
    EXPECT_EQ(support.object().size(), 7U);

    EXPECT_EQ(node->request("GET", "/api/account/events").status, 200);
    EXPECT_EQ(json::to_string(sent("events")), R"({"node_id":"node-desk","since":0})");
    EXPECT_EQ(node->request("GET", "/api/account/signup-mode").body, R"({"signup":"open"})");
    EXPECT_EQ(service.requests("status").back().token, std::nullopt);
}

TEST_F(AccountRoutes, FeedbackIsRedactedForTheServiceAndReportsFollowTheSwitch)
{
    auto const feedback = [&](std::string const& model) {
        return post("/api/account/feedback",
            json::to_string(
                json::Object {{"model", model}, {"session", "s1"}, {"message", "m1"}, {"rating", 1},
                    {"prompt", "I am Ann Lee, ann@example.org, call 555-123-4567"}, {"reply", "Hello Ann"}}));
    };
    EXPECT_EQ(feedback("local/m").body, R"({"local_only":true,"ok":true,"stored_text":false})");
    EXPECT_TRUE(service.requests("feedback").empty());
    auto unsigned_support = post("/api/account/support", R"({"text":"help"})");
    EXPECT_EQ(unsigned_support.body, R"({"error":"Sign in first, so the answer can reach you."})");
    EXPECT_TRUE(service.requests("support").empty());

    ASSERT_EQ(login().status, 200);
    struct Case {
        char const* model;
        bool own;
    };
    for (auto const& c : {Case {"local/m", true}, Case {"lab/m", true}, Case {"fake/m", false},
             Case {"nobody/m", false}, Case {"local", true}}) {
        SCOPED_TRACE(c.model);
        ASSERT_EQ(feedback(c.model).status, 200);
        auto const body = sent("feedback");
        EXPECT_EQ(body.find("own_hardware")->as_bool(), c.own);
        if (c.own) {
            EXPECT_EQ(body.find("prompt")->string(), "I am [name], [email], call [number]");
            EXPECT_EQ(body.find("reply")->string(), "Hello [name]");
        } else {
            EXPECT_EQ(body.find("prompt"), nullptr);
            EXPECT_EQ(body.find("reply"), nullptr);
        }
    }
    EXPECT_EQ(post("/api/account/feedback", "[1]").status, 400);

    EXPECT_EQ(post("/api/account/report", R"({"text":"broke"})").body, R"({"ok":true})");
    EXPECT_TRUE(service.requests("report").empty());
    ASSERT_EQ(post("/api/account/local", R"({"report_errors":true,"name":"  "})").body, R"({"ok":true})");
    EXPECT_EQ(post("/api/account/report", R"({"text":"broke"})").body, R"({"ok":true})");
    auto const report = sent("report");
    EXPECT_EQ(report.find("text")->string(), "broke");
    EXPECT_TRUE(report.find("platform")->string().starts_with("linux "));
    EXPECT_EQ(report.object().size(), 3U);
    EXPECT_NE(read_file(folder("guest") / "config.toml").find("name = \"Ann Lee\""), std::string::npos);
}

} // namespace
} // namespace qlm::test_support

} // namespace account_routes_test
