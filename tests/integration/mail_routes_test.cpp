// The mail, calendar and Google sign-in routes of a real node: what they store where, what they
// refuse, and the sign-in against a fake token endpoint.
#include "tests/integration/route_suite.hpp"

#include "tests/fakes/fake_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

namespace qlm::test_support {
namespace mail_routes_test {

namespace {

constexpr char ACCOUNT[]
    = R"({"address":"maya@example.org","imap_host":"127.0.0.1","imap_port":993,"smtp_host":"127.0.0.1","user":"maya","password":""})";

// Builds the body of a save or a form test. The typed password goes beside the account object, not
// into its own empty password field, and is left out altogether when empty, while blanks are sent
// as they are. The values are pasted in unescaped, so they must already be valid inside a JSON
// string. For "box" and "pw" the body ends in ,"password":"pw"} after the account.
std::string email_body(
    std::string const& id, std::string const& password = "", std::string const& account = ACCOUNT)
{
    return fmt::format(R"({{"id":"{}","account":{}{}}})", id, account,
        password.empty() ? "" : fmt::format(R"(,"password":"{}")", password));
}

// Runs the node with its token address pointed at a fake server, so a sign-in can be followed from
// the consent address to the stored refresh token without leaving the machine. Tests send requests
// to the node, then read its secrets and settings files to see what was kept where.
class MailRoutes : public RouteSuite {
protected:
    void SetUp() override
    {
        // A successful exchange always yields the same refresh token, so a test can look for rt-1
        // in the secrets file.
        token_endpoint.on("POST", "/token")
            .reply(200, R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-1"})",
                {{"content-type", "application/json"}});
        // The fake must be up before this point, because the node is given its address at the
        // start.
        start_node({}, {{"QLM_BASE_GOOGLE_TOKEN", token_endpoint.url("/token")}});
    }

    // Read from disk at each call, so a check placed after a request sees what that request left
    // behind.
    std::string secrets() const { return read_file(account() / "secrets.toml"); }
    std::string settings() const { return read_file(config_path()); }
    std::string port() const { return std::to_string(m_node->port()); }

    // The query of a consent address as a map.
    static std::map<std::string, std::string> consent_query(std::string const& url)
    {
        // Values stay percent-encoded, so callers compare with text such as https%3A%2F%2F. If a
        // name came twice, the later value would win.
        std::map<std::string, std::string> out;
        static std::regex const pair(R"(([a-z_]+)=([^&]*))");
        // A copy that must outlive the loop, since the iterators point into it. With no question
        // mark, find gives npos, adding 1 wraps it to 0 and the whole text is searched.
        auto const query = url.substr(url.find('?') + 1);
        for (std::sregex_iterator it(query.begin(), query.end(), pair), end; it != end; ++it)
            out[(*it)[1]] = (*it)[2];
        return out;
    }

    std::string start_mail_sign_in()
    {
        auto const started = value("POST", "/api/oauth/google/start", R"({"account":"my-mail"})");
        return consent_query(std::string(started["url"].string()))["state"];
    }

    // Also records the requests it gets, which lets a test prove that no exchange took place, or
    // exactly one.
    fakes::FakeHttpServer token_endpoint;
};

TEST_F(MailRoutes, MailAccountsAreStoredWithTheirPasswordsAmongTheSecrets)
{
    // The rows build on one another. "My Mail!" is turned into the id my-mail, while "!!!" leaves
    // nothing to make an id of and is refused. An id in the path is not converted that way:
    // My-Mail does not find my-mail.
    run({
        {"none yet", "GET", "/api/email", "", 200, "[]"},
        {"saved", "POST", "/api/email", email_body("My Mail!", "  pa ss  "), 200,
            R"({"id":"my-mail","ok":true})"},
        {"no id", "POST", "/api/email", email_body("!!!", "pw"), 400, error_body("account id is empty")},
        {"listed without the password", "GET", "/api/email", "", 200,
            R"([{"address":"maya@example.org","auth":"password","display_name":"","enabled":true,"id":"my-mail",)"
            R"("imap_host":"127.0.0.1","imap_port":993,"label":null,"smtp_host":"127.0.0.1","smtp_port":465,"user":"maya"}])"},
        {"the path id unchanged", "POST", "/api/email/My-Mail/test", "", 400, error_body("no such account")},
    });
    // Blanks are cut at the ends and kept inside: "  pa ss  " is stored as "pa ss".
    EXPECT_NE(secrets().find("email_my-mail_password = \"pa ss\""), std::string::npos) << secrets();
    // The settings file holds a reference that names the key in secrets.toml, and the password
    // itself must not appear there.
    EXPECT_NE(settings().find("password = \"secret:email_my-mail_password\""), std::string::npos)
        << settings();
    EXPECT_EQ(settings().find("pa ss"), std::string::npos);
}

TEST_F(MailRoutes, TheFormTestUsesAStoredPasswordOnlyForTheStoredServerAndUser)
{
    ASSERT_EQ(call("POST", "/api/email", email_body("box", "pw")).status, 200);
    // Replaces the first 9 characters that match, which are the IMAP host; the SMTP host stays as
    // it was.
    auto const elsewhere
        = std::string(ACCOUNT).replace(std::string(ACCOUNT).find("127.0.0.1"), 9, "127.0.0.9");
    // The pattern includes the key, so the "maya" in the mail address is left alone.
    auto const other_user
        = std::regex_replace(std::string(ACCOUNT), std::regex(R"("user":"maya")"), R"("user":"ann")");
    auto const other_port = std::regex_replace(std::string(ACCOUNT), std::regex("993"), "994");
    // The id "box" has a stored password, yet a form that differs from the saved account in host,
    // user or port must not get it; otherwise the password would go to a server or login it was
    // not saved for. The last row shows that three blanks count as no password.
    run({
        {"no such account", "POST", "/api/email/test-settings", email_body("new"), 400,
            error_body("Type the password first.")},
        {"another host", "POST", "/api/email/test-settings", email_body("box", "", elsewhere), 400,
            error_body("Type the password first.")},
        {"another user", "POST", "/api/email/test-settings", email_body("box", "", other_user), 400,
            error_body("Type the password first.")},
        {"another port", "POST", "/api/email/test-settings", email_body("box", "", other_port), 400,
            error_body("Type the password first.")},
        {"blank password", "POST", "/api/email/test-settings", email_body("new", "   "), 400,
            error_body("Type the password first.")},
    });
    EXPECT_EQ(token_endpoint.requests().size(), 0u);
}

TEST_F(MailRoutes, RemovingAnAccountRemovesBothSecretsSoItsSuccessorFindsNone)
{
    // Written straight into the file, so the account has a refresh token without a sign-in.
    // keep_me belongs to no account and shows whether the removal takes more than it should.
    put(account() / "secrets.toml", "email_box_google_refresh = \"rt-old\"\nkeep_me = \"1\"\n");
    ASSERT_EQ(call("POST", "/api/email", email_body("box", "pw")).status, 200);
    // Removing an account that is already gone also answers ok. The mailbox is then saved under
    // the same id without a password, and its test must fail for want of one, which it would not
    // if the old secret had survived.
    run({
        {"removed", "DELETE", "/api/email/box", "", 200, R"({"ok":true})"},
        {"not there", "DELETE", "/api/email/box", "", 200, R"({"ok":true})"},
        {"saved again without a password", "POST", "/api/email", email_body("box"), 200,
            R"({"id":"box","ok":true})"},
        {"finds none", "POST", "/api/email/box/test", "", 400,
            error_body("no password stored for mailbox maya@example.org")},
    });
    // The prefix covers the password and the refresh token in one search.
    EXPECT_EQ(secrets().find("email_box"), std::string::npos) << secrets();
    EXPECT_NE(secrets().find("keep_me"), std::string::npos);
}

TEST_F(MailRoutes, CalendarsGetIdsFromTheirLabelsAndKeepNoPasswordThatWasRefused)
{
    // Builds a calendar body. The comma after the label is part of the optional piece, so leaving
    // the label out still gives valid JSON: {"account":{"url":"...","user":"maya"}}.
    auto const caldav = [](std::string const& label, std::string const& url, std::string const& password) {
        return fmt::format(R"({{"account":{{{}"url":"{}","user":"maya"}}{}}})",
            label.empty() ? "" : fmt::format(R"("label":"{}",)", label), url,
            password.empty() ? "" : fmt::format(R"(,"password":"{}")", password));
    };
    auto const home = caldav("Home", "https://127.0.0.1/cal/", "pw");
    // A taken id gets a number: Home gives home, then home-2. The id "mine" matches no calendar,
    // so the label decides again and gives home-3. An id that does exist changes that calendar in
    // place and may leave the password out if one is stored; "g" was saved as a Google calendar
    // without one, so its change to a plain address is refused.
    run({
        {"home", "POST", "/api/calendars", home, 200, R"({"id":"home","ok":true})"},
        {"home-2", "POST", "/api/calendars", home, 200, R"({"id":"home-2","ok":true})"},
        {"an unknown id is not used", "POST", "/api/calendars",
            R"({"id":"mine","account":{"label":"Home","url":"http://127.0.0.1/","user":"m"},"password":"pw"})",
            200, R"({"id":"home-3","ok":true})"},
        {"no label", "POST", "/api/calendars", caldav("", "https://127.0.0.1/", "pw"), 200,
            R"({"id":"calendar","ok":true})"},
        {"new without a password", "POST", "/api/calendars", caldav("Work", "https://127.0.0.1/", ""), 400,
            error_body("Type the calendar's password.")},
        {"webcal", "POST", "/api/calendars", caldav("Feed", "webcal://127.0.0.1/", "feed-pw"), 400,
            error_body("The address must start with https://.")},
        {"changed keeping its password", "POST", "/api/calendars",
            R"({"id":"home","account":{"label":"Home","url":"https://127.0.0.1/other/","user":"maya"}})", 200,
            R"({"id":"home","ok":true})"},
        {"google", "POST", "/api/calendars", R"({"account":{"label":"G","kind":"google"}})", 200,
            R"({"id":"g","ok":true})"},
        {"google to caldav without a password", "POST", "/api/calendars",
            R"({"id":"g","account":{"label":"G","url":"https://127.0.0.1/","user":"maya"}})", 400,
            error_body("Type the calendar's password.")},
        {"unknown test", "POST", "/api/calendars/nope/test", "", 400, error_body("no such calendar")},
        {"google start unknown", "POST", "/api/calendars/nope/google-start", "", 400,
            error_body("save the calendar first, then sign in")},
    });
    EXPECT_EQ(secrets().find("feed"), std::string::npos) << "a refused address stores nothing";
    auto const listed = value("GET", "/api/calendars");
    EXPECT_EQ(listed["google_ready"], json::Value(false));
    auto const& calendars = listed["calendars"].array();
    // Stored are home, home-2, home-3, calendar and g; the refused rows add nothing. The list
    // comes sorted by id, so g is at index 1 and home at index 2.
    ASSERT_EQ(calendars.size(), 5u);
    EXPECT_EQ(calendars[1]["id"].string(), "g");
    EXPECT_EQ(calendars[1]["signed_in"], json::Value(false));
    EXPECT_EQ(calendars[2]["id"].string(), "home");
    // A stored password counts as signed in. It also shows that the change of address above kept
    // it.
    EXPECT_EQ(calendars[2]["signed_in"], json::Value(true));
    EXPECT_EQ(calendars[2]["url"].string(), "https://127.0.0.1/other/");
    EXPECT_EQ(json::to_string(listed).find("secret:"), std::string::npos);

    // Appends to the present contents, because put is given the whole file and the other
    // calendars' passwords are needed below.
    put(account() / "secrets.toml", secrets() + "calendar_home_google_refresh = \"rt\"\n");
    EXPECT_EQ(call("DELETE", "/api/calendars/home").body, R"({"ok":true})");
    // The closing underscore matters: calendar_home_ does not match calendar_home-2_password,
    // which must survive the removal.
    EXPECT_EQ(secrets().find("calendar_home_"), std::string::npos) << secrets();
    EXPECT_NE(secrets().find("calendar_home-2_password"), std::string::npos);
}

TEST_F(MailRoutes, GoogleSignInStoresTheRefreshTokenAndKeepsItThroughASave)
{
    auto const redirect = "http://127.0.0.1:" + port() + "/api/oauth/google/callback";
    EXPECT_EQ(call("GET", "/api/oauth/google/config").body,
        json::to_string(json::Object {{"client_id", ""}, {"configured", false}, {"redirect_uri", redirect}}));
    ASSERT_EQ(call("POST", "/api/email", email_body("my-mail", "pw")).status, 200);
    // The account is checked for first, then the client. The client id and secret are stored
    // without their outer blanks, and a blank secret sent later leaves cs-1 in place, which the
    // search after the rows confirms.
    run({
        {"no account", "POST", "/api/oauth/google/start", R"({"account":"nobody"})", 400,
            error_body("save the account first, then sign in")},
        {"no client", "POST", "/api/oauth/google/start", R"({"account":"my-mail"})", 400,
            error_body("Google OAuth client id is not stored (Settings › Email)")},
        {"client stored", "POST", "/api/oauth/google/config",
            R"({"client_id":" cid ","client_secret":" cs-1 "})", 200, R"({"ok":true})"},
        {"a blank secret keeps the stored one", "POST", "/api/oauth/google/config",
            R"({"client_id":"cid","client_secret":"  "})", 200, R"({"ok":true})"},
        {"read back without the secret", "GET", "/api/oauth/google/config", "", 200,
            json::to_string(
                json::Object {{"client_id", "cid"}, {"configured", true}, {"redirect_uri", redirect}})},
    });
    EXPECT_NE(secrets().find("google_client_secret = \"cs-1\""), std::string::npos);

    auto const started = value("POST", "/api/oauth/google/start", R"({"account":"my-mail"})");
    auto const url = std::string(started["url"].string());
    auto query = consent_query(url);
    EXPECT_EQ(query["client_id"], "cid");
    EXPECT_EQ(
        query["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A" + port() + "%2Fapi%2Foauth%2Fgoogle%2Fcallback");
    EXPECT_EQ(query["scope"], "https%3A%2F%2Fmail.google.com%2F");
    EXPECT_EQ(query["access_type"], "offline");
    auto const state = query["state"];
    // The callbacks below are built from this value, so the test stops here if it is not as
    // expected.
    ASSERT_EQ(state.size(), 36u);

    // Gives the whole page, since bodies are compared in full. Nothing is escaped here: the caller
    // writes the text as it must arrive, such as &lt;b&gt; for a tag sent in the error.
    auto const page = [](std::string const& title, std::string const& text) {
        return "<!doctype html><meta charset=utf-8><title>" + title
            + "</title><body style=\"font-family:sans-serif;max-width:520px;margin:80px "
              "auto;color:#222\"><h2>"
            + title + "</h2><p>" + text + "</p></body>";
    };
    auto const callback = "/api/oauth/google/callback?code=c-1&state=" + state;
    // All four callbacks carry the same state. The cancelled one and the one without a code do not
    // use it up, as the third still signs in; the fourth repeats the third and is refused. An
    // error wins over a code sent with it, and failures too answer 200, with the outcome told in
    // the page.
    run({
        {"cancelled, markup as text", "GET",
            "/api/oauth/google/callback?error=%3Cb%3Eno%3C%2Fb%3E&code=c-1&state=" + state, "", 200,
            page("Sign-in cancelled", "Google reported: &lt;b&gt;no&lt;/b&gt;. You can close this tab.")},
        {"missing code", "GET", "/api/oauth/google/callback?state=" + state, "", 200,
            page("Missing code", "Start the sign-in again from Settings › Email.")},
        {"signed in", "GET", callback, "", 200,
            page("Signed in",
                "Mailbox <b>my-mail</b> is connected through Google. You can close this tab and go back to "
                "Quillmere.")},
        {"used once", "GET", callback, "", 200,
            page("Sign-in failed", "sign-in state unknown or already used; start again from Settings")},
    });
    // Of the four callbacks just one reached the token endpoint.
    auto const exchanged = token_endpoint.requests();
    ASSERT_EQ(exchanged.size(), 1u);
    // OAuth requires the exchange to repeat the redirect address of the consent request, including
    // the port this node happens to listen on.
    EXPECT_NE(
        exchanged[0].body.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port() + "%2F"), std::string::npos)
        << exchanged[0].body;
    EXPECT_NE(secrets().find("email_my-mail_google_refresh = \"rt-1\""), std::string::npos) << secrets();

    // Saved again without a password: the sign-in stays.
    ASSERT_EQ(call("POST", "/api/email", email_body("my-mail")).status, 200);
    EXPECT_EQ(value("GET", "/api/email").array()[0]["auth"].string(), "google");
    // The settings now refer to the refresh token instead of the password.
    EXPECT_NE(settings().find("secret:email_my-mail_google_refresh"), std::string::npos) << settings();
    // With a typed password the sign-in gives way.
    ASSERT_EQ(call("POST", "/api/email", email_body("my-mail", "new-pw")).status, 200);
    EXPECT_EQ(value("GET", "/api/email").array()[0]["auth"].string(), "password");

    // A calendar signs in the same way and becomes a Google one.
    ASSERT_EQ(call("POST", "/api/calendars",
                  R"({"account":{"label":"Home","url":"https://127.0.0.1/"},"password":"p"})")
                  .status,
        200);
    auto const calendar = value("POST", "/api/calendars/home/google-start");
    auto calendar_query = consent_query(std::string(calendar["url"].string()));
    EXPECT_EQ(calendar_query["scope"], "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar");
    // The calendar shares the callback address with mail, so the state alone tells the node which
    // of the two is signing in.
    EXPECT_EQ(call("GET", "/api/oauth/google/callback?code=c-2&state=" + calendar_query["state"]).body,
        page("Signed in",
            "Your Google Calendar is connected. You can close this tab and go back to Quillmere."));
    // Copied out of the answer, so it stays valid once the temporary list is gone. The calendar
    // was saved with an address and a password, and the sign-in turned its kind to google.
    auto const listed = value("GET", "/api/calendars")["calendars"].array()[0];
    EXPECT_EQ(listed["kind"].string(), "google");
    EXPECT_EQ(listed["signed_in"], json::Value(true));
}

} // namespace
} // namespace mail_routes_test
} // namespace qlm::test_support
