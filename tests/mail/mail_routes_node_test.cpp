// The mail account routes of a real node against Debian's dovecot: the stored account's test reads
// the five newest messages, the form's test signs in with what was typed or what was stored, a
// mailbox and a calendar signed in through fake Google services, a server that never answers, and
// one whose answers are floods the node reads without growing.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/route_exchanges.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/mail/mail_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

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

// A server that takes the connection and never says a word: both tests end at the node's step
// limit (shortened here) with the sign-in's failure.
TEST(MailRoutesOnDovecot, AServerThatNeverAnswersEndsAtTheStepLimit)
{
    ScriptedServer silent([](int fd) { read_until_closed(fd); });
    TempDir dir;
    write_guest_config(dir.path() / "data", 0);
    RunningNode node(dir.path() / "data", {{"QLM_MAIL_TEST_LIMIT_MS", "2000"}});
    ASSERT_TRUE(node.wait_listening()) << node.log();
    auto account = *json::parse(account_json("127.0.0.1"));
    account.object().insert_or_assign("imap_port", json::Value(static_cast<std::uint64_t>(silent.port())));
    auto const body
        = json::to_string(json::Object {{"id", "quiet"}, {"account", account}, {"password", "pw"}});
    auto const json_headers = http::Headers {{"content-type", "application/json"}};
    ASSERT_EQ(node.request("POST", "/api/email", json_headers, body).status, 200);
    for (auto const& [path, sent] :
        {std::pair {"/api/email/quiet/test", std::string()}, std::pair {"/api/email/test-settings", body}}) {
        SCOPED_TRACE(path);
        auto const answer = node.request("POST", path, json_headers, sent);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, error_body("the mail server 127.0.0.1 did not answer within 2 seconds"));
    }
}

// Signed in through the routes against fake Google services: the mailbox logs in to dovecot over
// XOAUTH2 with an access token from the stored refresh token, and a calendar reads the fake
// Calendar API with its own.
TEST(MailRoutesOnDovecot, AMailboxAndACalendarSignedInThroughGoogle)
{
    fakes::FakeHttpServer google;
    google.on("POST", "/token").handle([](fakes::RecordedRequest const& request) {
        auto const& form = request.body;
        std::string reply;
        if (form.find("grant_type=authorization_code") != std::string::npos)
            reply = form.find("code=mail-code") != std::string::npos
                ? R"({"access_token":"at-0","expires_in":3600,"refresh_token":"rt-mail"})"
                : R"({"access_token":"at-0","expires_in":3600,"refresh_token":"rt-cal"})";
        else if (form.find("refresh_token=rt-mail") != std::string::npos)
            reply = R"({"access_token":"imap-token","expires_in":3600})";
        else if (form.find("refresh_token=rt-cal") != std::string::npos)
            reply = R"({"access_token":"calendar-token","expires_in":3600})";
        else
            reply = R"({"error":"invalid_grant"})";
        return fakes::FakeReply {200, reply, {{"content-type", "application/json"}}};
    });
    google.on("POST", "/introspect").handle([](fakes::RecordedRequest const& request) {
        bool const known = request.body.find("imap-token") != std::string::npos;
        return fakes::FakeReply {200, known ? R"({"active":true,"username":"maya"})" : R"({"active":false})",
            {{"content-type", "application/json"}}};
    });
    google.on_prefix("GET", "/calendar/v3/calendars/").handle([](fakes::RecordedRequest const& request) {
        if (request.header("authorization").value_or("") != "Bearer calendar-token")
            return fakes::FakeReply {
                401, R"({"error":{"message":"no"}})", {{"content-type", "application/json"}}};
        return fakes::FakeReply {200,
            R"({"items":[{"summary":"Dentist","start":{"dateTime":"2026-12-20T09:00:00Z"},"end":{"dateTime":"2026-12-20T10:00:00Z"}}]})",
            {{"content-type", "application/json"}}};
    });
    TempDir oauth;
    put(oauth.path() / "oauth2.conf",
        "introspection_mode = post\nintrospection_url = " + google.url("/introspect")
            + "\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n");
    auto dovecot = Dovecot::start("passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = "
        + (oauth.path() / "oauth2.conf").string() + "\n}\n");
    ASSERT_TRUE(dovecot) << dovecot.error().full_text();
    ASSERT_EQ((*dovecot)->save("From: Bea <bea@example.org>\r\nSubject: through Google\r\n\r\nbody\r\n"), "");

    TempDir dir;
    write_guest_config(dir.path() / "data", 0);
    RunningNode node(dir.path() / "data",
        {{"QLM_BASE_GOOGLE_TOKEN", google.url("/token")}, {"QLM_BASE_GOOGLE_API", google.url()}});
    ASSERT_TRUE(node.wait_listening()) << node.log();
    auto const call = [&](std::string const& method, std::string const& path, std::string const& body = {}) {
        return node.request(method, path, {{"content-type", "application/json"}}, body);
    };
    auto const state_of = [](std::string const& answer) {
        auto const url = std::string((*json::parse(answer))["url"].string());
        auto const at = url.find("state=");
        return at == std::string::npos ? std::string() : url.substr(at + 6, 36);
    };
    ASSERT_EQ(
        call("POST", "/api/oauth/google/config", R"({"client_id":"cid","client_secret":"cs"})").status, 200);
    ASSERT_EQ(call("POST", "/api/email", email_body("work", "localhost", std::nullopt)).status, 200);
    auto const mail_state = state_of(call("POST", "/api/oauth/google/start", R"({"account":"work"})").body);
    auto const mail_page = call("GET", "/api/oauth/google/callback?code=mail-code&state=" + mail_state);
    EXPECT_NE(mail_page.body.find("Mailbox <b>work</b> is connected through Google."), std::string::npos)
        << mail_page.body;

    auto const tested = call("POST", "/api/email/work/test");
    ASSERT_EQ(tested.status, 200) << tested.body << (*dovecot)->log();
    auto const recent = (*json::parse(tested.body))["recent"].array();
    ASSERT_EQ(recent.size(), 1u) << tested.body;
    EXPECT_EQ(recent[0]["subject"].string(), "through Google");
    auto const asked = google.requests();
    EXPECT_TRUE(std::ranges::any_of(asked, [](fakes::RecordedRequest const& request) {
        return request.path == "/introspect" && request.body.find("imap-token") != std::string::npos;
    })) << "dovecot checked the access token the node sent";

    ASSERT_EQ(call("POST", "/api/calendars", R"({"account":{"label":"Family","kind":"google"}})").body,
        R"({"id":"family","ok":true})");
    auto const calendar_state = state_of(call("POST", "/api/calendars/family/google-start").body);
    ASSERT_EQ(call("GET", "/api/oauth/google/callback?code=cal-code&state=" + calendar_state).status, 200);
    auto const read = call("POST", "/api/calendars/family/test");
    ASSERT_EQ(read.status, 200) << read.body;
    auto const entries = *json::parse(read.body);
    EXPECT_EQ(entries["count"], json::Value(std::uint64_t {1})) << read.body;
    EXPECT_NE(entries["text"].string().find("Dentist"), std::string_view::npos) << read.body;
    auto const secrets = read_file(dir.path() / "data" / "accounts" / "guest" / "secrets.toml");
    EXPECT_NE(secrets.find("email_work_google_refresh = \"rt-mail\""), std::string::npos) << secrets;
    EXPECT_NE(secrets.find("calendar_family_google_refresh = \"rt-cal\""), std::string::npos) << secrets;
}

struct Memory {
    std::size_t resident = 0;
    std::size_t peak = 0;
};

// A process's resident size and its peak since the last reset, from /proc.
Memory memory_of(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory memory;
    for (std::string line; std::getline(status, line);) {
        std::size_t kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %zu kB", &kib) == 1)
            memory.resident = kib * 1024;
        if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kib) == 1)
            memory.peak = kib * 1024;
    }
    return memory;
}

// The peak counted afresh from the process's present size.
void reset_peak(int pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The account "hostile", whose IMAP server is the one on this port of localhost; the status of its
// save.
int save_hostile_account(RunningNode& node, std::uint16_t port)
{
    auto account = *json::parse(account_json("localhost"));
    account.object().insert_or_assign("imap_port", json::Value(static_cast<std::uint64_t>(port)));
    auto const saved
        = json::to_string(json::Object {{"id", "hostile"}, {"account", account}, {"password", "pw"}});
    return node.request("POST", "/api/email", {{"content-type", "application/json"}}, saved).status;
}

// The account's test reading, which lists its newest messages.
auto read_hostile_account(RunningNode& node)
{
    return node.request("POST", "/api/email/hostile/test", {{"content-type", "application/json"}}, "");
}

// A server whose second answer to a search is 40 MB of untagged lines the listing does not use,
// and whose third listing hands over a header section of 16 MiB in a quarter million header
// lines. The node's peak while it reads the lines stays near its idle size, and after each read it
// is back there: the lines were dropped as they came, and what the large header section took was
// given back.
TEST(MailRoutesOnAHostileServer, TheNodeIsBackToItsSizeAfterEachRead)
{
    constexpr std::size_t MIB = 1024 * 1024;
    std::string lines;
    while (lines.size() < 40 * 1000 * 1000)
        lines += "* OK still here, and more\r\n";
    std::string header;
    while (header.size() < 16 * MIB)
        header += "X-Pad: " + std::string(60, 'x') + "\r\n";
    header += "Subject: large\r\n\r\n";
    std::atomic<int> connections {0};
    ScriptedServer hostile([&](int fd) {
        int const number = connections++;
        auto tls = imap_starttls(fd);
        if (!tls || !tls->ready())
            return;
        for (auto line = tls->line(); !line.empty(); line = tls->line()) {
            auto const tag = line.substr(0, line.find(' '));
            if (line.find(" UID SEARCH ") != std::string::npos)
                tls->send(number == 1 ? std::string_view(lines) : number == 2 ? "* SEARCH 1\r\n" : "");
            if (line.find(" UID FETCH ") != std::string::npos)
                tls->send(fmt::format(
                              "* 1 FETCH (UID 1 FLAGS () BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {{{}}}\r\n",
                              header.size())
                    + header + ")\r\n");
            tls->send(tag + " OK done\r\n");
        }
    });
    TempDir dir;
    write_guest_config(dir.path() / "data", 0);
    RunningNode node(dir.path() / "data");
    ASSERT_TRUE(node.wait_listening()) << node.log();
    ASSERT_EQ(save_hostile_account(node, hostile.port()), 200);
    auto const test = [&] { return read_hostile_account(node); };
    // The first reading loads what every reading uses.
    ASSERT_EQ(test().body, R"({"ok":true,"recent":[]})");
    auto const idle = memory_of(node.pid()).resident;

    reset_peak(node.pid());
    ASSERT_EQ(test().body, R"({"ok":true,"recent":[]})");
    auto const after_lines = memory_of(node.pid());
    EXPECT_LT(after_lines.peak, idle + 64 * MIB);
    EXPECT_LT(after_lines.resident, idle + 32 * MIB);

    auto const large = test();
    ASSERT_EQ(large.status, 200) << large.body;
    auto const recent = (*json::parse(large.body))["recent"].array();
    ASSERT_EQ(recent.size(), 1u) << large.body;
    EXPECT_EQ(recent[0]["subject"].string(), "large");
    EXPECT_LT(memory_of(node.pid()).resident, idle + 32 * MIB);
}

// Answers to the listing's SEARCH and FETCH that would multiply in memory: many small answers for
// uids never asked for, the asked uid again and again, a hundred thousand literals of 4 KiB, and
// endless 40-byte FETCH and SEARCH lines (here as many as pass the answer's bound). The listing
// keeps one answer for each uid it asked for and refuses what passes the bound, naming the server;
// the node's peak stays near its idle size and it is back there after each.
TEST(MailRoutesOnAHostileServer, AnswersThatWouldMultiplyAreKeptOnceOrRefused)
{
    constexpr std::size_t MIB = 1024 * 1024;
    std::string const header_item = "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]";
    auto const answer = [&](int uid, std::string const& subject) {
        auto const header = "Subject: " + subject + "\r\n\r\n";
        return fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) {} {{{}}}\r\n{})\r\n", uid, uid, header_item,
            header.size(), header);
    };
    // About one MiB of `piece(n)` for n = 0, 1, ...
    auto const block_of = [](auto const& piece) {
        std::string block;
        for (int n = 0; block.size() < MIB; ++n)
            block += piece(n);
        return block;
    };
    struct Shape {
        char const* name;
        std::string search;
        std::string fetch_first;
        std::string block;
        int times;
        std::string fetch_last;
        std::string expected;
    };
    std::string const asked
        = R"({"ok":true,"recent":[{"uid":1,"from":"","subject":"asked","date":"","seen":true}]})";
    // The answers' bound lowered so that each flood past it reads less, yet more than the node may
    // grow by: a reader that keeps what it reads fails the peak's bound all the same.
    constexpr std::size_t BOUND_MIB = 96;
    std::string const refused
        = error_body(fmt::format("the mail server localhost sent an answer larger than {} MiB", BOUND_MIB));
    Shape const shapes[] = {
        {"small answers for uids never asked for", "", answer(1, "asked"),
            block_of([&](int n) { return answer(9000 + n, "never"); }), 16, "", asked},
        {"the asked uid again and again", "", answer(1, "asked"),
            block_of([&](int) { return answer(1, "again"); }), 16, "", asked},
        {"a hundred thousand literals of 4 KiB", "", "* 1 FETCH (UID 1 FLAGS (\\Seen)", block_of([&](int) {
             return fmt::format(" {} {{4096}}\r\n{}", header_item, std::string(4096, 'x'));
         }),
            100'000 * 4141 / static_cast<int>(MIB) + 1, ")\r\n", refused},
        {"endless 40-byte FETCH lines", "", "",
            block_of([](int) { return std::string("* 1 FETCH (UID 1 FLAGS (\\Seen \\Draft))\r\n"); }), 300,
            "", refused},
        {"endless SEARCH lines",
            block_of([](int) { return std::string("* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12 13\r\n"); }), "", "",
            300, "", refused},
    };
    static_assert(sizeof("* 1 FETCH (UID 1 FLAGS (\\Seen \\Draft))\r\n") - 1 == 40);
    std::atomic<Shape const*> shape {nullptr};
    ScriptedServer hostile([&](int fd) {
        auto tls = imap_starttls(fd);
        if (!tls || !tls->ready())
            return;
        Shape const* now = shape.load();
        auto const flood = [&](std::string const& first, std::string const& block, int times) {
            bool open = tls->send(first);
            for (int n = 0; open && n < times; ++n)
                open = tls->send(block);
            return open;
        };
        for (auto line = tls->line(); !line.empty(); line = tls->line()) {
            auto const tag = line.substr(0, line.find(' '));
            bool open = true;
            if (line.find(" UID SEARCH ") != std::string::npos)
                open = now && !now->search.empty() ? flood("", now->search, now->times)
                                                   : tls->send("* SEARCH 1 2 3\r\n");
            if (line.find(" UID FETCH ") != std::string::npos && now)
                open = flood(now->fetch_first, now->block, now->times) && tls->send(now->fetch_last);
            if (!open || !tls->send(tag + " OK done\r\n"))
                return;
        }
    });
    TempDir dir;
    write_guest_config(dir.path() / "data", 0);
    RunningNode node(dir.path() / "data", {{"QLM_MAIL_TEST_ANSWER_MIB", std::to_string(BOUND_MIB)}});
    ASSERT_TRUE(node.wait_listening()) << node.log();
    ASSERT_EQ(save_hostile_account(node, hostile.port()), 200);
    auto const test = [&] { return read_hostile_account(node); };
    // The first reading loads what every reading uses; its FETCH is answered by the tag alone.
    ASSERT_EQ(test().body, R"({"ok":true,"recent":[]})");
    auto const idle = memory_of(node.pid()).resident;
    for (auto const& each : shapes) {
        SCOPED_TRACE(each.name);
        shape = &each;
        reset_peak(node.pid());
        EXPECT_EQ(test().body, each.expected);
        auto const after = memory_of(node.pid());
        EXPECT_LT(after.peak, idle + 64 * MIB);
        EXPECT_LT(after.resident, idle + 32 * MIB);
    }
}

} // namespace
} // namespace qlm::test_support
