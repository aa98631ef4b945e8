// Sending mail to Debian's aiosmtpd (tests/fakes/smtp_server.py) through the send tool.

#include "core/builtins/builtins.hpp"
#include "core/email/email.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/mail/mail_servers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

using test_support::SmtpServer;
// Sends mail through the builtin tool and checks both what the tool answers and what the SMTP
// server recorded. context_with builds an account for one port and way of signing in, send_tool
// runs the tool on it, and received() gives back the envelope, the sign-in mechanism and the
// decoded message. The server has to be up on the port the context names before the tool runs.
// Refused input is checked from both sides: the exact error, and nothing recorded by the server.
constexpr auto USER = SmtpServer::USER;
constexpr auto PASSWORD = SmtpServer::PASSWORD;
constexpr auto TOKEN = SmtpServer::TOKEN;

builtins::BuiltinContext context_with(std::uint16_t port, std::string auth = "password")
{
    builtins::BuiltinContext context;
    config::EmailAccount account;
    account.address = "maya@example.org";
    account.display_name = "Maya Listed";
    account.smtp_host = "localhost";
    account.smtp_port = port;
    account.user = USER;
    account.auth = auth;
    // The password field names an entry in the secrets rather than holding the value: "google"
    // points to the refresh token, any other auth to the SMTP password. The refresh token carries
    // the port, so port 2587 gives "refresh-2587".
    account.password = auth == "google" ? "secret:refresh" : "secret:smtp";
    context.email["work"] = account;
    context.secrets = {{"smtp", PASSWORD}, {"refresh", "refresh-" + std::to_string(port)},
        {"google_client_id", "cid"}, {"google_client_secret", "cs"}};
    return context;
}

// Sets the account to "work" even when the input names another, so a test of a different account
// has to call run_builtin itself.
Result<builtins::Output> send_tool(builtins::BuiltinContext const& context, json::Object input)
{
    input.insert_or_assign("account", json::Value("work"));
    return builtins::run_builtin(&context, {}, "email", "send", json::Value(std::move(input)));
}

TEST(Smtp, SendsOverStartTlsAndImplicitTlsWithEachMechanism)
{
    SmtpServer starttls(587, "starttls", "PLAIN,LOGIN");
    // The body's middle line is a lone dot, which ends the message in SMTP unless the sender
    // doubles it; without that, "da" would be lost.
    auto sent = send_tool(context_with(587),
        {{"to", "a@example.org, Bea <b@example.org>"}, {"cc", "c@example.org"}, {"subject", "Grüße"},
            {"body", "Hallo\n.\nda"}});
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->text, "sent: 250 2.0.0 Ok: queued as T1");
    auto got = starttls.received();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0]["mechanism"].string(), "PLAIN");
    EXPECT_EQ(got[0]["mail_from"].string(), "maya@example.org");
    EXPECT_EQ(json::to_string(got[0]["rcpt_tos"]), R"(["a@example.org","b@example.org","c@example.org"])");
    auto data = std::string(got[0]["data"].string());
    EXPECT_THAT(data, HasSubstr("From: Maya Listed <maya@example.org>\r\n"));
    EXPECT_THAT(data, HasSubstr("To: a@example.org, Bea <b@example.org>\r\n"));
    auto parsed = parse_message(data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->subject, "Grüße");
    EXPECT_THAT(parsed->body, ::testing::StartsWith("Hallo\r\n.\r\nda"));

    // Only LOGIN is offered here, so the client has to use it; the server above offered both and
    // got PLAIN.
    SmtpServer implicit(465, "implicit", "LOGIN");
    auto by_login = send_tool(context_with(465), {{"to", "a@example.org"}, {"subject", "s"}, {"body", "b"}});
    ASSERT_TRUE(by_login) << by_login.error().full_text();
    ASSERT_EQ(implicit.received().size(), 1U);
    EXPECT_EQ(implicit.received()[0]["mechanism"].string(), "LOGIN");
}

// Each subject and body as another program decodes it: the text sent, whichever characters it holds.
TEST(Smtp, SubjectsAndBodiesArriveAsWritten)
{
    struct Case {
        char const* name;
        std::string text;
    } const cases[] = {
        {"ASCII", "Plain words, and a second\nline."},
        {"Latin-1 only", "Grüße aus Köln"},
        {"the euro sign", "Das kostet 5 € für Zoë."},
        {"Cyrillic", "Привет\nиз Москвы"},
    };
    SmtpServer server(587, "starttls");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The subject is the text's first line, as a subject may not hold a line break:
        // "Привет\nиз Москвы" gives "Привет". Without a break, find returns npos and substr takes
        // the whole text.
        auto sent = send_tool(context_with(587),
            {{"to", "a@example.org"}, {"subject", c.text.substr(0, c.text.find('\n'))}, {"body", c.text}});
        ASSERT_TRUE(sent) << sent.error().full_text();
        // One server gathers the messages of all the cases, so the newest is this case's.
        auto got = server.received().back();
        EXPECT_EQ(got["subject"].string(), c.text.substr(0, c.text.find('\n')));
        EXPECT_EQ(got["content_type"].string(), "text/plain");
        EXPECT_EQ(got["charset"].string(), "utf-8");
        // Lines end in CRLF on the wire, and a 7bit body's last line is ended too.
        std::string text(got["text"].string());
        // Erasing the CR leaves `at` on the LF, so the search goes on from there: "a\r\nb" becomes
        // "a\nb". A CR without an LF after it stays and would fail the comparison.
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.erase(at, 1);
        // No case's text ends in a line break, so the one removed here can only have been added on
        // the way.
        if (text.ends_with('\n'))
            text.pop_back();
        EXPECT_EQ(text, c.text) << got["data"].string();
    }
    EXPECT_EQ(server.received().size(), std::size(cases));
}

TEST(Smtp, SignsInWithXoauth2FromTheStoredRefreshToken)
{
    fakes::FakeHttpServer google;
    google.on("POST", "/token")
        .reply(200, fmt::format(R"({{"access_token":"{}","expires_in":3600}})", TOKEN));
    // Points the token request at the fake server, which trades the refresh token for TOKEN; this
    // has to be set before the tool runs.
    test_support::ScopedEnv base("QLM_BASE_GOOGLE_TOKEN", google.url("/token").c_str());
    SmtpServer server(2587, "starttls", "XOAUTH2");
    auto sent
        = send_tool(context_with(2587, "google"), {{"to", "a@example.org"}, {"subject", "s"}, {"body", "b"}});
    ASSERT_TRUE(sent) << sent.error().full_text();
    ASSERT_EQ(server.received().size(), 1U);
    EXPECT_EQ(server.received()[0]["mechanism"].string(), "XOAUTH2");
}

TEST(Smtp, RefusesAServerWithoutStartTlsAndBadInput)
{
    SmtpServer plain(2525, "plain");
    auto refused = send_tool(context_with(2525), {{"to", "a@example.org"}, {"subject", "s"}, {"body", "b"}});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("sending over localhost failed"));
    // The error text may reach the person or a log, so the password must not be in it.
    EXPECT_THAT(refused.error().full_text(), Not(HasSubstr(PASSWORD)));
    EXPECT_TRUE(plain.received().empty());

    SmtpServer server(587, "starttls");
    // The trailing comma leaves an empty second address, so its error ends right after the colon.
    // The other two inputs try to start a Bcc header of their own through a line break.
    struct Case {
        json::Object input;
        std::string error;
    } const cases[] = {
        {{{"to", "a@example.org,"}, {"subject", "s"}}, "not a valid address: "},
        {{{"to", "a@example.org"}, {"subject", "s\r\nBcc: x@example.org"}},
            "the subject may not hold a line break"},
        {{{"to", "a@example.org"}, {"cc", "Bcc: x@example.org\r\n"}},
            "not a valid address: Bcc: x@example.org\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto bad = send_tool(context_with(587), c.input);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), c.error);
    }
    auto const context = context_with(587);
    // Called directly, because send_tool would replace "home" with "work".
    auto unknown = builtins::run_builtin(
        &context, {}, "email", "send", json::Value(json::Object {{"account", "home"}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no enabled email account 'home'; accounts: work");
    // Covers the three bad inputs and the unknown account: none of them got as far as a delivered
    // message.
    EXPECT_TRUE(server.received().empty());
}

} // namespace
} // namespace qlm::email
