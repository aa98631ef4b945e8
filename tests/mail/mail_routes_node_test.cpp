// The mail account routes of a real node against Debian's dovecot: the stored account's test reads
// the five newest messages, the form's test signs in with what was typed or what was stored.

#include "core/json/json.hpp"
#include "tests/integration/route_exchanges.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/mail/mail_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qlm::test_support {
namespace {

std::string account_json(std::string const& host)
{
    return fmt::format(
        R"({{"address":"maya@example.org","imap_host":"{}","imap_port":993,"smtp_host":"localhost","user":"{}","password":""}})",
        host, Dovecot::USER);
}

std::string email_body(std::string const& id, std::string const& host, std::optional<std::string> password)
{
    json::Object body {{"id", id}, {"account", *json::parse(account_json(host))}};
    if (password)
        body.insert_or_assign("password", *password);
    return json::to_string(body);
}

TEST(MailRoutesOnDovecot, TheStoredAndTheTypedAccountSignIn)
{
    auto dovecot = Dovecot::start();
    ASSERT_TRUE(dovecot) << dovecot.error().full_text();
    for (int n = 1; n <= 7; ++n)
        ASSERT_EQ((*dovecot)->save(
                      fmt::format("From: Bea <bea@example.org>\r\nSubject: note {}\r\n\r\nbody\r\n", n)),
            "");
    TempDir dir;
    write_guest_config(dir.path() / "data", 0);
    RunningNode node(dir.path() / "data");
    ASSERT_TRUE(node.wait_listening()) << node.log();
    auto const call = [&](Exchange const& row) {
        return node.request(row.method, row.path, {{"content-type", "application/json"}}, row.body);
    };
    run_exchanges(
        {
            {"saved", "POST", "/api/email", email_body("Work", "localhost", std::string(Dovecot::PASSWORD)),
                200, R"({"id":"work","ok":true})"},
            {"typed, wrong", "POST", "/api/email/test-settings", email_body("new", "localhost", "nope"), 400,
                "*"},
            {"typed", "POST", "/api/email/test-settings",
                email_body("new", "localhost", std::string(Dovecot::PASSWORD)), 200, R"({"ok":true})"},
            {"stored", "POST", "/api/email/test-settings", email_body("work", "localhost", std::nullopt), 200,
                R"({"ok":true})"},
            {"stored, for another host", "POST", "/api/email/test-settings",
                email_body("work", "127.0.0.1", std::nullopt), 400, error_body("Type the password first.")},
        },
        call);
    auto const tested = node.request("POST", "/api/email/work/test", {}, "");
    ASSERT_EQ(tested.status, 200) << tested.body;
    auto const recent = (*json::parse(tested.body))["recent"].array();
    ASSERT_EQ(recent.size(), 5u) << tested.body;
    EXPECT_EQ(recent[0]["subject"].string(), "note 7");
    EXPECT_EQ(recent[4]["subject"].string(), "note 3");
    EXPECT_EQ(recent[0]["seen"], json::Value(false));
    EXPECT_EQ(read_file(dir.path() / "data" / "accounts" / "guest" / "config.toml").find("pa\\\"ss"),
        std::string::npos);
}

} // namespace
} // namespace qlm::test_support
