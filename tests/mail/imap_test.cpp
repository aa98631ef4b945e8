// Reading mail from Debian's dovecot over TLS, STARTTLS and the refusals around them.

#include "core/email/email.hpp"
#include "core/email/imap_client.hpp"

#include "core/base/ids.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/mail/mail_servers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>

namespace qlm::email {
namespace {

using test_support::Dovecot;
using test_support::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The date is fixed so that listings can be compared word for word, with its offset kept as
// -05:00. The subject goes in as it stands, so a test can pass encoded-words.
std::string message(std::string const& subject, std::string const& body = "hello\r\n")
{
    return fmt::format("From: Bea <bea@example.org>\r\nTo: maya@example.org\r\nSubject: {}\r\n"
                       "Date: Sat, 21 Nov 2026 09:00:00 -0500\r\n\r\n{}",
        subject, body);
}

// An account on a scripted server of the test's at `port`.
config::EmailAccount scripted_account(std::uint16_t port)
{
    config::EmailAccount account;
    account.address = "maya@example.org";
    account.imap_host = "localhost";
    account.imap_port = port;
    account.user = "maya";
    // A plain password rather than a "secret:" reference, so calls with an empty Secrets map work.
    account.password = "pw";
    return account;
}

// Gives each test a dovecot of its own with an empty INBOX, so uids count up from 1 in the order
// of saving. Tests change the account or the secrets and call the client again; the server stays
// the same within a test.
class Imap : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = Dovecot::start();
        ASSERT_TRUE(started) << started.error().full_text();
        m_dovecot = std::move(*started);
        m_account.address = "maya@example.org";
        m_account.imap_host = "localhost";
        m_account.imap_port = 993;
        m_account.user = Dovecot::USER;
        // A reference to the entry mail_pw of m_secrets. Tests change the password by writing to
        // the map and leave the account alone.
        m_account.password = "secret:mail_pw";
    }

    // An error is recorded as a failure and gives an empty list. A test that expects no uids
    // therefore still fails when the listing itself went wrong.
    std::vector<std::uint32_t> uids(Result<std::vector<MailSummary>> const& listed)
    {
        std::vector<std::uint32_t> out;
        if (!listed) {
            ADD_FAILURE() << listed.error().full_text();
            return out;
        }
        for (auto const& summary : *listed)
            out.push_back(summary.uid);
        return out;
    }

    std::unique_ptr<Dovecot> m_dovecot;
    config::EmailAccount m_account;
    config::Secrets m_secrets {{"mail_pw", Dovecot::PASSWORD}};
};

TEST_F(Imap, ListsOverTlsAndStartTlsWithAQuotedLogin)
{
    ASSERT_EQ(m_dovecot->save(message("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=")), "");
    ASSERT_EQ(m_dovecot->save(message("second")), "");
    // 993 speaks TLS from the first byte; 143 starts in plain text and is raised by STARTTLS. Both
    // rounds must give the same lines.
    for (std::uint16_t port : {993, 143}) {
        SCOPED_TRACE(port);
        m_account.imap_port = port;
        auto listed = list_messages(m_secrets, m_account, "INBOX", 20, false);
        ASSERT_TRUE(listed) << listed.error().full_text() << m_dovecot->log();
        // The highest uid comes first. That uid 1 is still unread in the second round also shows
        // that the first listing did not mark it.
        EXPECT_EQ(summary_lines(*listed),
            std::vector<std::string>(
                {"uid 2 | 2026-11-21T09:00:00-05:00 | Bea <bea@example.org> | second [unread]",
                    "uid 1 | 2026-11-21T09:00:00-05:00 | Bea <bea@example.org> | Grüße [unread]"}));
    }
    m_secrets["mail_pw"] = "wrong";
    auto refused = list_messages(m_secrets, m_account, "INBOX", 20, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith("IMAP login failed: "));
    // The login was tried with the password "wrong", so that word in the error would mean the
    // password leaks into messages.
    EXPECT_THAT(refused.error().full_text(), Not(HasSubstr("wrong")));
}

TEST_F(Imap, RefusesWhatIsNotSafeBeforeSendingIt)
{
    ASSERT_EQ(m_dovecot->save(message("keep me")), "");
    // A certificate for another name: the one for localhost, reached as 127.0.0.1.
    m_account.imap_host = "127.0.0.1";
    // It is the server that answers well as localhost, so the refusal comes from the name alone.
    auto other_name = list_messages(m_secrets, m_account, "INBOX", 20, false);
    ASSERT_FALSE(other_name);
    EXPECT_THAT(other_name.error().message(), HasSubstr("certificate"));
    m_account.imap_host = "localhost";

    // A carriage return within the quoted password could end the command early and let the rest be
    // read as another. The client has to refuse it before anything of it is sent.
    m_secrets["mail_pw"] = "pass\rA2 EXPUNGE";
    auto cr = list_messages(m_secrets, m_account, "INBOX", 20, false);
    ASSERT_FALSE(cr);
    EXPECT_EQ(cr.error().message(), "IMAP login failed: the user name or password holds a line break");
    m_secrets["mail_pw"] = Dovecot::PASSWORD;

    // The same for a mailbox name, here with a full line end.
    auto hostile = list_messages(m_secrets, m_account, "INBOX\r\nA1 EXPUNGE", 20, false);
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().message(), "the mailbox name holds a line break or a NUL byte");
    // With the right password and name back, the listing works and the message is still there. The
    // server's record of client lines then shows that neither EXPUNGE reached it.
    EXPECT_EQ(uids(list_messages(m_secrets, m_account, "INBOX", 20, false)), std::vector<std::uint32_t>({1}));
    EXPECT_THAT(m_dovecot->client_lines(), Not(HasSubstr("EXPUNGE")));

    // The script answers the client's first command, tagged A1, with capabilities that lack
    // STARTTLS. It then keeps the connection open, so the client has to give up because of the
    // missing capability and not because the server left.
    ScriptedServer plain([](int fd) {
        test_support::send_text(fd, "* OK plain server\r\n");
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) > 0)
            test_support::send_text(fd, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA1 OK done\r\n");
        test_support::read_until_closed(fd);
    });
    m_account.imap_port = plain.port();
    auto no_starttls = list_messages(m_secrets, m_account, "INBOX", 20, false);
    ASSERT_FALSE(no_starttls);
    EXPECT_THAT(no_starttls.error().message(), HasSubstr("does not offer STARTTLS"));

    // The greeting comes and then nothing, on a connection that stays open. The 300 ms limit is
    // what must end the call, as a Timeout and not as a closed connection.
    ScriptedServer silent([](int fd) {
        test_support::send_text(fd, "* OK then nothing\r\n");
        test_support::read_until_closed(fd);
    });
    m_account.imap_port = silent.port();
    auto stalled = list_messages(m_secrets, m_account, "INBOX", 20, false, std::chrono::milliseconds(300));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is(ErrorKind::Timeout)) << stalled.error().full_text();
}

TEST_F(Imap, KeepsTheHighestUidsAndFetchesOnlyThem)
{
    for (int n = 1; n <= 10; ++n)
        ASSERT_EQ(m_dovecot->save(message(fmt::format("number {}", n))), "");
    // Leaves uids 2, 7 and 10: IMAP does not renumber uids after an expunge. With 7 marked seen
    // below, 2 and 10 are the unread ones.
    ASSERT_EQ(test_support::shell(m_dovecot->doveadm() + " expunge -u maya mailbox INBOX uid 1,3:6,8:9"), "");
    ASSERT_EQ(
        test_support::shell(m_dovecot->doveadm() + " flags add -u maya '\\Seen' mailbox INBOX uid 7"), "");

    // A limit of 0 still searches but must not fetch, since a FETCH needs at least one uid. This
    // is checked before the listings that do fetch, whose commands would show up in the client's
    // lines.
    EXPECT_TRUE(uids(list_messages(m_secrets, m_account, "INBOX", 0, false)).empty());
    EXPECT_THAT(m_dovecot->client_lines(), HasSubstr("UID SEARCH ALL"));
    EXPECT_THAT(m_dovecot->client_lines(), Not(HasSubstr("FETCH")));

    // Of the three left, the limit keeps 10 and 7 and drops 2, the lowest. The uids are cut before
    // the FETCH, so the headers of 2 are not asked for.
    auto two = list_messages(m_secrets, m_account, "INBOX", 2, false);
    EXPECT_EQ(uids(two), std::vector<std::uint32_t>({10, 7}));
    ASSERT_TRUE(two);
    EXPECT_FALSE((*two)[0].seen);
    EXPECT_TRUE((*two)[1].seen);
    EXPECT_THAT(m_dovecot->client_lines(),
        HasSubstr("UID FETCH 10,7 (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])"));
    // Unread mail alone: 7 is seen and left out, and the limit of 20 is more than the two that
    // remain.
    EXPECT_EQ(
        uids(list_messages(m_secrets, m_account, "INBOX", 20, true)), std::vector<std::uint32_t>({10, 2}));
    // Listing marks nothing read.
    EXPECT_THAT(m_dovecot->flags(10), Not(HasSubstr("\\Seen")));
}

TEST_F(Imap, ReadsWholeMessagesWithAndWithoutMarkingThem)
{
    // The text part holds lines that look like the server's own: a tagged completion and a FETCH
    // response. A client that read the body by lines would stop there, so it has to go by the
    // literal's byte count. Of the two parts behind it, one names its file and one does not.
    std::string const tricky
        = "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>, b@example.org\r\nTo: maya@example.org\r\n"
          "Subject: tricky\r\nDate: Sat, 21 Nov 2026 14:00:00 +0000\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
          "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
          "first line\r\nA3 OK FETCH completed\r\n* 1 FETCH (UID 9)\r\nlast line\r\n"
          "--XX\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=dot.png\r\n\r\nx\r\n"
          "--XX\r\nContent-Type: application/octet-stream\r\n\r\ny\r\n--XX--\r\n";
    ASSERT_EQ(m_dovecot->save(tricky), "");
    // An HTML message without From, Subject or Date, and with a body longer than BODY_LIMIT.
    ASSERT_EQ(
        m_dovecot->save("Content-Type: text/html\r\n\r\n<b>Hi</b> there &amp; " + std::string(150'000, 'z')),
        "");

    auto peeked = read_message(m_secrets, m_account, "INBOX", 1, false);
    ASSERT_TRUE(peeked) << peeked.error().full_text();
    EXPECT_EQ(peeked->from, "Jürgen <j@example.org>, b@example.org");
    EXPECT_EQ(peeked->to, "maya@example.org");
    EXPECT_EQ(peeked->date, "2026-11-21T14:00:00Z");
    // The line break before a boundary belongs to the boundary, so the body ends at "last line"
    // without one.
    EXPECT_EQ(peeked->body, "first line\r\nA3 OK FETCH completed\r\n* 1 FETCH (UID 9)\r\nlast line");
    // A part without a file name is listed as "attachment".
    EXPECT_EQ(peeked->attachments, std::vector<std::string>({"dot.png", "attachment"}));
    EXPECT_EQ(peeked->uid, 1U);
    // BODY.PEEK[] leaves the flags alone, where RFC822, used below to mark the message read, sets
    // \Seen.
    EXPECT_THAT(m_dovecot->flags(1), Not(HasSubstr("\\Seen")));
    EXPECT_THAT(m_dovecot->client_lines(), HasSubstr("UID FETCH 1 (UID BODY.PEEK[])"));

    auto html = read_message(m_secrets, m_account, "INBOX", 2, true);
    ASSERT_TRUE(html) << html.error().full_text();
    // Tags are dropped and the entity stays as written. "Hi there &amp; " is 15 characters long,
    // so the z's fill the body up to exactly BODY_LIMIT.
    EXPECT_EQ(html->body, "Hi there &amp; " + std::string(BODY_LIMIT - 15, 'z'));
    EXPECT_THAT(m_dovecot->flags(2), HasSubstr("\\Seen"));
    EXPECT_THAT(m_dovecot->client_lines(), HasSubstr("UID FETCH 2 (UID RFC822)"));

    // IMAP does not treat a uid that is not there as an error: the FETCH completes without data.
    // The client has to notice this itself and name the uid.
    auto missing = read_message(m_secrets, m_account, "INBOX", 99, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no message with uid 99");
    // An unknown folder fails a step earlier, at SELECT, and the error names that step.
    auto no_folder = read_message(m_secrets, m_account, "Nowhere", 1, false);
    ASSERT_FALSE(no_folder);
    EXPECT_THAT(no_folder.error().message(), HasSubstr("SELECT"));
}

// The node's own message with a long subject, which goes out as several encoded-words folded over
// lines, and a subject whose first base64 word ends in padding, listed and read back whole.
TEST_F(Imap, SubjectsOfSeveralEncodedWordsReadWhole)
{
    std::string const subject
        = "Überlänge für Grüße über Höhen, Tälern, Flüssen, Brücken, Mühlen, Gärten, Wäldern, Türmen";
    auto sender = m_account;
    sender.display_name = "Jürgen Müller";
    auto built = build_message(sender, {"maya@example.org", "", subject, "hallo"});
    ASSERT_TRUE(built) << built.error().full_text();
    int words = 0;
    for (auto at = built->text.find("=?UTF-8?B?"); at != std::string::npos;
         at = built->text.find("=?UTF-8?B?", at + 1))
        ++words;
    EXPECT_GE(words, 2) << built->text;
    ASSERT_EQ(m_dovecot->save(built->text), "");
    // Blanks between two neighbouring encoded-words are not part of the text, so "Über" must come
    // out without a gap. Each word has to be decoded by itself, as the padding ends the first
    // one's base64.
    ASSERT_EQ(m_dovecot->save(message("=?UTF-8?B?w5w=?= =?UTF-8?B?YmVy?=")), "");

    auto listed = list_messages(m_secrets, m_account, "INBOX", 20, false);
    ASSERT_TRUE(listed) << listed.error().full_text();
    // The short subject was saved second, has uid 2 and so comes first.
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].subject, "Über");
    EXPECT_EQ((*listed)[1].subject, subject);
    EXPECT_EQ((*listed)[1].from, "Jürgen Müller <maya@example.org>");
    // Reading one message decodes the subject as well, apart from the listing checked above.
    auto read = read_message(m_secrets, m_account, "INBOX", 1, false);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(read->subject, subject);
}

} // namespace
} // namespace qlm::email

namespace qlm::email {
namespace {

// Google sign-in: the access token from the fake token endpoint, checked by dovecot's oauth2 passdb
// through its introspection at the same fake service.
TEST(ImapGoogle, SignsInWithXoauth2AndAnAccessToken)
{
    // The fake service has to run before dovecot starts, because its address is written into
    // dovecot's oauth2 file. It plays two parts: it hands the client an access token, and it tells
    // dovecot whose token that is.
    fakes::FakeHttpServer google;
    google.on("POST", "/token").reply(200, R"({"access_token":"imap-token-1","expires_in":3600})");
    // A token counts as known when the request's body contains it, and it then belongs to maya
    // whoever signs in. The last part of the test builds on that.
    google.on("POST", "/introspect").handle([](fakes::RecordedRequest const& request) {
        bool const known = request.body.find("imap-token-1") != std::string::npos;
        return fakes::FakeReply {200, known ? R"({"active":true,"username":"maya"})" : R"({"active":false})",
            {{"content-type", "application/json"}}};
    });
    test_support::ScopedEnv base("QLM_BASE_GOOGLE_TOKEN", google.url("/token").c_str());
    // Declared before dovecot and so removed after it: the passdb names a file in this directory.
    test_support::TempDir extra;
    test_support::put(extra.path() / "oauth2.conf",
        "introspection_mode = post\nintrospection_url = " + google.url("/introspect")
            + "\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n");
    auto dovecot = Dovecot::start("passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = "
        + (extra.path() / "oauth2.conf").string() + "\n}\n");
    ASSERT_TRUE(dovecot) << dovecot.error().full_text();
    ASSERT_EQ((*dovecot)->save(message("through Google")), "");

    config::EmailAccount account;
    account.address = "maya@example.org";
    account.imap_host = "localhost";
    account.user = Dovecot::USER;
    account.auth = "google";
    account.password = "secret:email_work_google_refresh";
    // The uuid makes the refresh token new in each run, so nothing kept for an earlier one can
    // match it.
    config::Secrets secrets = {{"email_work_google_refresh", "refresh-imap-" + ids::new_uuid_v4()},
        {"google_client_id", "cid"}, {"google_client_secret", "cs"}};
    auto listed = list_messages(secrets, account, "INBOX", 5, false);
    ASSERT_TRUE(listed) << listed.error().full_text() << (*dovecot)->log();
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0].subject, "through Google");

    // The token is still good but belongs to maya, so dovecot must refuse it for another user. The
    // error may not show the access token.
    account.user = "someone-else";
    auto refused = list_messages(secrets, account, "INBOX", 5, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith("IMAP Google sign-in failed: "));
    EXPECT_THAT(refused.error().full_text(), Not(HasSubstr("imap-token-1")));
}

} // namespace
} // namespace qlm::email

namespace qlm::email {
namespace {

// A name server that takes the question and never answers: the lookup ends at the step's limit.
TEST(ImapLookup, ASilentNameServerEndsAtTheLimit)
{
    // Nothing reads from this socket. While it is bound, the kernel takes the queries in without a
    // sound; with the port closed it would report that at once, and the lookup would fail early
    // instead of hanging.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    test_support::TempDir dir;
    // One attempt of 30 s: left to itself, the resolver would hang far longer than the client's
    // limit of 300 ms.
    test_support::put(dir.path() / "resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
    // The test's own mount namespace: the bind goes with it.
    ASSERT_EQ(
        test_support::shell("mount --bind " + (dir.path() / "resolv.conf").string() + " /etc/resolv.conf"),
        "");
    config::EmailAccount account;
    account.address = "maya@example.org";
    // Names under .invalid are reserved and exist nowhere, so the lookup has to ask the name
    // server.
    account.imap_host = "mail.example.invalid";
    account.user = "maya";
    account.password = "pw";
    auto started = std::chrono::steady_clock::now();
    auto listed = list_messages({}, account, "INBOX", 5, false, std::chrono::milliseconds(300));
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is(ErrorKind::Timeout)) << listed.error().full_text();
    // 25 s is less than the resolver's own 30 s, so passing shows that the client's limit ended
    // the wait. The wide margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_EQ(test_support::shell("umount /etc/resolv.conf"), "");
    ::close(fd);
}

} // namespace
} // namespace qlm::email

namespace qlm::email {
namespace {

// A server that asks for the XOAUTH2 answer again after every answer.
TEST(ImapGoogle, AServerThatKeepsAskingIsLeft)
{
    // Counted on the server's side while the client runs in the test, hence atomic. It stands
    // before the server because the script refers to it and it has to outlive it.
    std::atomic<int> answers {0};
    ScriptedServer asking([&](int fd) {
        auto tls = test_support::imap_starttls(fd);
        if (!tls || !tls->ready())
            return;
        // The line tagged A3 is the sign-in command itself and is not counted; the untagged lines
        // after it are the client's answers. Each line gets another "+", so no completion ever
        // comes and the client has to stop by itself. An empty line ends the loop.
        for (auto line = tls->line(); !line.empty(); line = tls->line()) {
            if (!line.starts_with("A3 "))
                ++answers;
            tls->send("+ \r\n");
        }
    });
    fakes::FakeHttpServer google;
    google.on("POST", "/token").reply(200, R"({"access_token":"asked-token","expires_in":3600})");
    test_support::ScopedEnv base("QLM_BASE_GOOGLE_TOKEN", google.url("/token").c_str());
    auto account = scripted_account(asking.port());
    account.auth = "google";
    account.password = "secret:refresh";
    config::Secrets secrets = {{"refresh", "refresh-asking-" + ids::new_uuid_v4()},
        {"google_client_id", "cid"}, {"google_client_secret", "cs"}};
    auto listed = list_messages(secrets, account, "INBOX", 5, false);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "IMAP Google sign-in failed: the server kept asking for the sign-in");
    // The count is exact: the client gives 16 answers and leaves at the next request. A change of
    // its bound has to change this number too.
    EXPECT_EQ(answers.load(), 16);
}

} // namespace
} // namespace qlm::email

namespace qlm::email {
namespace {

// Answers to the FETCH of one message whose literals are each under the cap but which together hold
// more than the node keeps of one answer: the read ends at the marker that would pass the bound,
// without waiting for the bytes it announces.
TEST(ImapAnswers, AnAnswerPastItsBoundEndsTheRead)
{
    constexpr std::size_t MIB = 1024 * 1024;
    // The announced literal has to stay under the cap for a single literal. Otherwise the client
    // would refuse it for its own size, and the bound on the whole answer would go untested.
    static_assert(email::ANSWER_LIMIT - MIB < email::detail::LITERAL_LIMIT);
    // Just the marker of a literal, without its bytes. With the 256 MiB the error names, it reads
    // {267386880}, which is 255 MiB.
    auto const rest = fmt::format("{{{}}}\r\n", email::ANSWER_LIMIT - MIB);
    // A literal of 1 MiB that is really sent. Together with the announced one it makes exactly
    // ANSWER_LIMIT, so the text around the two is what passes the bound.
    auto const first = fmt::format("{{{}}}\r\n{}", MIB, std::string(MIB, 'x'));
    struct Case {
        char const* name;
        // The cases differ in where the first MiB is counted: in the same response, in an earlier
        // response to the same command, or in a plain line that is no literal. A count that starts
        // anew for each response, or takes in literals alone, would miss one of them.
        std::string answer;
    } const cases[] = {
        {"two literals of one response", "* 1 FETCH (UID 1 BODY[1] " + first + " BODY[2] " + rest},
        {"two responses", "* 1 FETCH (UID 1 BODY[] " + first + ")\r\n* 2 FETCH (UID 2 BODY[] " + rest},
        {"a long line and a literal",
            "* 1 FETCH (UID 1 X-NOTE \"" + std::string(MIB, 'y') + "\" BODY[] " + rest},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Commands other than the FETCH are answered with their own tag and OK, which carries the
        // client through to the read. After the FETCH's answer nothing more is sent, so a client
        // that waited for the announced bytes would end with a different error from the one
        // expected below.
        ScriptedServer server([&](int fd) {
            auto tls = test_support::imap_starttls(fd);
            if (!tls || !tls->ready())
                return;
            // After the answer only the client's leaving ends the connection.
            for (auto line = tls->line(); !line.empty(); line = tls->line())
                tls->send(line.find(" UID FETCH ") != std::string::npos
                        ? c.answer
                        : line.substr(0, line.find(' ')) + " OK done\r\n");
        });
        auto read = read_message({}, scripted_account(server.port()), "INBOX", 1, false);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "the mail server localhost sent an answer larger than 256 MiB");
    }
}

} // namespace
} // namespace qlm::email
