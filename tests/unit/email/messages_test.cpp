// Messages read and built through GMime, the listing lines and the IMAP response reader's pieces.

#include "core/email/email.hpp"
#include "core/email/imap_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MailHeaders, AddressesSubjectsAndDates)
{
    struct Case {
        std::string headers;
        ParsedHeaders parsed;
    } const cases[] = {
        {"From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n"
         "Date: Sat, 21 Nov 2026 14:00:00 +0000\r\n\r\n",
            {"Jürgen <j@example.org>", "", "Grüße", "2026-11-21T14:00:00Z"}},
        {"From: a@example.org, \"B, Person\" <b@example.org>\r\nTo: c@example.org\r\n"
         "Date: Sat, 21 Nov 2026 09:00:00 -0500\r\n\r\n",
            {"a@example.org, B, Person <b@example.org>", "c@example.org", "", "2026-11-21T09:00:00-05:00"}},
        {"Subject: first\r\nSubject: last\r\nDate: not a date\r\n\r\n", {"", "", "last", ""}},
        {"Date: Sat, 21 Nov 2026 09:00:00 +0530\r\n\r\n", {"", "", "", "2026-11-21T09:00:00+05:30"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers);
        auto parsed = parse_headers(c.headers);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->from, c.parsed.from);
        EXPECT_EQ(parsed->to, c.parsed.to);
        EXPECT_EQ(parsed->subject, c.parsed.subject);
        EXPECT_EQ(parsed->date, c.parsed.date);
    }
    // No header section at all: a listing shows the message with empty fields.
    EXPECT_FALSE(parse_headers(""));
}

TEST(MailBodies, TextHtmlAttachmentsAndTheCut)
{
    std::string const multipart = "From: a@example.org\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
                                  "--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\nK=E4se\r\n"
                                  "--XX\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
                                  "Content-Disposition: attachment; filename=\"=?UTF-8?Q?R=C3=A9sum=C3=A9.pdf?=\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
                                  "--XX\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Disposition: attachment\r\n\r\nxyz\r\n--XX--\r\n";
    auto mixed = parse_message(multipart);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->body, "Käse");
    EXPECT_EQ(mixed->attachments, std::vector<std::string>({"Résumé.pdf", "attachment"}));

    auto html = parse_message("Content-Type: text/html\r\n\r\n<p><b>Hi</b> there &amp; 1 > 0</p>");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->body, "Hi there &amp; 1  0");
    EXPECT_TRUE(html->attachments.empty());

    auto long_body = parse_message("Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(150'000, 'y'));
    ASSERT_TRUE(long_body);
    EXPECT_EQ(long_body->body, std::string(BODY_LIMIT, 'y'));

    std::string wide;
    for (int n = 0; n < 100'001; ++n)
        wide += "ä";
    auto wide_body = parse_message("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + wide);
    ASSERT_TRUE(wide_body);
    EXPECT_EQ(wide_body->body.size(), 2 * BODY_LIMIT);
}

TEST(MailLines, SeenAndUnseen)
{
    EXPECT_EQ(summary_line({42, "A <a@x.org>", "Hello", "2026-11-21T14:00:00Z", false}),
        "uid 42 | 2026-11-21T14:00:00Z | A <a@x.org> | Hello [unread]");
    EXPECT_EQ(summary_line({7, "", "", "", true}), "uid 7 |  |  | ");
    EXPECT_TRUE(summary_lines({}).empty());
}

TEST(ImapPieces, QuotingRefusesLineBreaks)
{
    EXPECT_EQ(*detail::quoted(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(*detail::quoted(""), "\"\"");
    for (std::string bad : {std::string("INBOX\r\nA1 EXPUNGE"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(detail::quoted(bad));
}

TEST(ImapPieces, FetchAnswersWithLiteralsAndSearchAnswers)
{
    detail::Untagged fetch {
        "* 3 FETCH (UID 10 FLAGS (\\Seen \\Answered) BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {20})",
        {"A2 OK looks tagged\r\n"}};
    auto item = detail::parse_fetch(fetch);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uid, 10U);
    EXPECT_EQ(item->flags, std::vector<std::string>({"\\Seen", "\\Answered"}));
    ASSERT_EQ(item->data.size(), 1U);
    EXPECT_EQ(item->data[0].first, "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]");
    EXPECT_EQ(item->data[0].second, "A2 OK looks tagged\r\n");

    auto quoted_data = detail::parse_fetch({"* 1 fetch (BODY[] \"x\\\"y\" UID 5)", {}});
    ASSERT_TRUE(quoted_data);
    EXPECT_EQ(quoted_data->uid, 5U);
    EXPECT_EQ(quoted_data->data[0].second, "x\"y");
    EXPECT_FALSE(detail::parse_fetch({"* 1 EXISTS", {}}));

    EXPECT_EQ(detail::parse_search({"* SEARCH 2 10 7", {}}), std::vector<std::uint32_t>({2, 10, 7}));
    EXPECT_EQ(detail::parse_search({"* SEARCH", {}}), std::vector<std::uint32_t>());
    EXPECT_FALSE(detail::parse_search({"* OK done", {}}));
}

config::EmailAccount sender(std::string display_name)
{
    config::EmailAccount account;
    account.address = "me@example.org";
    account.display_name = std::move(display_name);
    return account;
}

TEST(MailBuilder, TheMessageAndItsEnvelope)
{
    auto built = build_message(sender("Maya Listed"),
        {"a@example.org, Bea <b@example.org>", "c@example.org", "Grüße", "Hallo\nzusammen"});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->from, "me@example.org");
    EXPECT_EQ(built->recipients, std::vector<std::string>({"a@example.org", "b@example.org", "c@example.org"}));
    EXPECT_THAT(built->text, HasSubstr("From: Maya Listed <me@example.org>\r\n"));
    EXPECT_THAT(built->text, HasSubstr("To: a@example.org, Bea <b@example.org>\r\n"));
    EXPECT_THAT(built->text, HasSubstr("Cc: c@example.org\r\n"));
    EXPECT_THAT(built->text, HasSubstr("Subject: =?"));
    EXPECT_THAT(built->text, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    auto read_back = parse_message(built->text);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->subject, "Grüße");
    EXPECT_THAT(read_back->body, ::testing::StartsWith("Hallo\r\nzusammen"));

    struct Refusal {
        Outgoing outgoing;
        std::string display_name;
        std::string error;
    } const refusals[] = {
        {{"a@example.org,", "", "s", ""}, "", "not a valid address: "},
        {{"", "", "s", ""}, "", "not a valid address: "},
        {{"nobody", "", "s", ""}, "", "not a valid address: nobody"},
        {{"a@example.org", "x@y.org\r\nBcc: z@y.org", "s", ""}, "", "not a valid address: x@y.org\r\nBcc: z@y.org"},
        {{"a@example.org", "", "s\r\nBcc: z@y.org", ""}, "", "the subject may not hold a line break"},
        {{"a@example.org", "", "s", ""}, "Me\r\nBcc: z@y.org", "not a valid address: Me\r\nBcc: z@y.org <me@example.org>"},
    };
    for (auto const& refusal : refusals) {
        SCOPED_TRACE(refusal.error);
        auto refused = build_message(sender(refusal.display_name), refusal.outgoing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), refusal.error);
    }
    auto bare = build_message(sender(""), {"a@example.org", "", "s", "b"});
    ASSERT_TRUE(bare);
    EXPECT_THAT(bare->text, HasSubstr("From: me@example.org\r\n"));
    EXPECT_THAT(bare->text, Not(HasSubstr("Cc:")));
}

TEST(MailCredential, PasswordsAndSecretReferences)
{
    config::Secrets const secrets = {{"pw", "from secrets"}, {"", "empty name"}, {"account_token", "the node's token"},
        {"api_key_account", "the node's key"}};
    config::EmailAccount account;
    account.address = "me@example.org";
    struct Case {
        std::string password;
        std::string auth;
        std::string result;
    } const cases[] = {
        {"plain", "password", "plain"},
        {"secret:pw", "password", "from secrets"},
        {"secret:", "password", "empty name"},
        {"secret", "Google", "secret"},
        {"secret:missing", "password", "no password stored for mailbox me@example.org"},
        {"", "google", "no Google sign-in stored for mailbox me@example.org"},
        {"secret:account_token", "password", "no password stored for mailbox me@example.org"},
        {"secret:api_key_account", "password", "no password stored for mailbox me@example.org"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.password + " " + c.auth);
        account.password = c.password;
        account.auth = c.auth;
        auto credential = account_credential(secrets, account);
        EXPECT_EQ(credential ? *credential : credential.error().message(), c.result);
    }
}

} // namespace
} // namespace qlm::email
