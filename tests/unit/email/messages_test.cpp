// Messages read and built through GMime, the listing lines, and the IMAP response reader and its pieces.

#include "core/email/email.hpp"
#include "core/email/imap_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qlm::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Dates come back in ISO 8601 form with the sender's own offset kept, not moved to UTC: 09:00 at
// -0500 gives 09:00:00-05:00, while an offset of +0000 is written as Z.
TEST(MailHeaders, AddressesSubjectsAndDates)
{
    // Of two Subject lines the last one counts. The quotes around "B, Person" are dropped in the
    // result, so its comma looks like the one between two addresses and the text can no longer be
    // split back into addresses.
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

// Encoded words with nothing but white space between them are joined without it, folded lines
// included, while white space next to plain text stays: "Ü x ber" keeps both spaces.
TEST(MailHeaders, EncodedWordsAreDecodedOneByOne)
{
    // A malformed word stays as it was written: the encoding X, a lone base64 digit, =ZZ, a cut =C
    // or a space inside. The letter ü split as C3 in one word and BC in the next still comes out
    // whole, so the bytes have to be joined before they are converted. FC alone is not valid UTF-8
    // and becomes U+FFFD, but under an unknown charset, or raw in the header, it is read as ü.
    struct Case {
        std::string subject;
        std::string text;
    } const cases[] = {
        {"=?UTF-8?B?w5w=?= =?UTF-8?B?YmVy?=", "Über"},
        {"=?UTF-8?B?w5w?= =?UTF-8?B?YmVy?=", "Über"},
        {"=?UTF-8?B?w5w=?=\r\n =?UTF-8?B?YmVy?=\r\n\t=?utf-8?b?IGxhbmc=?=", "Über lang"},
        {"=?utf-8?Q?a?=  =?iso-8859-1?Q?b?=\r\n   =?utf-8?B?Yw==?=", "abc"},
        {"=?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?Q?_aus_K=C3=B6ln?=", "Grüße aus Köln"},
        {"=?UTF-8?B?4oKs?= =?ISO-8859-15?Q?=A4?=", "€€"},
        {"=?utf-8?Q?x_y=5F?=", "x y_"},
        {"Hallo =?UTF-8?Q?W=C3=B6rld?= !", "Hallo Wörld !"},
        {"=?UTF-8?B?w5w=?= x =?UTF-8?B?YmVy?=", "Ü x ber"},
        {"a  b\t c", "a  b\t c"},
        {"=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
        {"=?utf-8?Q?=C3?= =?utf-8?Q?=BC?=", "ü"},
        {"=?UTF-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Grüße"},
        {"=?utf-8?Q?"
         "?=",
            ""},
        {"=?UTF-8?X?abc?= =?UTF-8?B?YmVy?=", "=?UTF-8?X?abc?= ber"},
        {"=?UTF-8?B?a?= rest", "=?UTF-8?B?a?= rest"},
        {"=?UTF-8?Q?a=ZZb?= rest", "=?UTF-8?Q?a=ZZb?= rest"},
        {"=?UTF-8?Q?a=C?=", "=?UTF-8?Q?a=C?="},
        {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        {"=?utf-8?Q?Gr=FC?=", "Gr\uFFFD"},
        {"=?x-unknown?Q?Gr=FC=DFe?=", "Grüße"},
        {"Gr\xFC\xDF"
         "e",
            "Grüße"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.subject);
        auto parsed = parse_headers("Subject: " + c.subject + "\r\n\r\n");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->subject, c.text);
    }
    // The same decoding inside address lists. The second word of the From name begins with an
    // encoded space, which is what parts Jürgen from Müller once the folded line break between the
    // words is dropped. The To name is decoded although it stands in quotes.
    auto const named = parse_headers(
        "From: =?UTF-8?B?SsO8cmdlbg==?=\r\n =?UTF-8?B?IE3DvGxsZXI=?= <j@example.org>\r\n"
        "To: \"=?UTF-8?B?w5w=?= =?UTF-8?B?YmVy?=\" <u@example.org>, =?UTF-8?Q?a?= <a@example.org>\r\n\r\n");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->from, "Jürgen Müller <j@example.org>");
    EXPECT_EQ(named->to, "Über <u@example.org>, a <a@example.org>");
}

TEST(MailBodies, TextHtmlAttachmentsAndTheCut)
{
    // The text part is Latin-1 in quoted-printable, so E4 has to arrive as a UTF-8 ä, without the
    // line break that belongs to the next boundary. For the PDF the decoded filename of
    // Content-Disposition wins over the name r.pdf; the last part has no name and is listed as
    // "attachment".
    std::string const multipart
        = "From: a@example.org\r\nMIME-Version: 1.0\r\n"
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
    // Tags go, entities stay as written, and a > outside a tag is dropped too, which leaves two
    // spaces between 1 and 0.
    EXPECT_EQ(html->body, "Hi there &amp; 1  0");
    EXPECT_TRUE(html->attachments.empty());

    auto long_body
        = parse_message("Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(150'000, 'y'));
    ASSERT_TRUE(long_body);
    EXPECT_EQ(long_body->body, std::string(BODY_LIMIT, 'y'));

    // Each ä takes two bytes in UTF-8. The kept body is 2 * BODY_LIMIT bytes long, so the limit
    // counts characters and the cut does not fall inside one; a limit in bytes would keep half as
    // much.
    std::string wide;
    for (int n = 0; n < 100'001; ++n)
        wide += "ä";
    auto wide_body = parse_message(
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + wide);
    ASSERT_TRUE(wide_body);
    EXPECT_EQ(wide_body->body.size(), 2 * BODY_LIMIT);
}

TEST(MailLines, SeenAndUnseen)
{
    // The marker is added for a message not yet seen. Missing fields keep their separators, so the
    // columns of a listing stay in place.
    EXPECT_EQ(summary_line({42, "A <a@x.org>", "Hello", "2026-11-21T14:00:00Z", false}),
        "uid 42 | 2026-11-21T14:00:00Z | A <a@x.org> | Hello [unread]");
    EXPECT_EQ(summary_line({7, "", "", "", true}), "uid 7 |  |  | ");
    EXPECT_TRUE(summary_lines({}).empty());
}

// A line break inside an argument would end the command and let the rest be read as a new one,
// here an EXPUNGE. Such text is refused as a whole, not escaped; quotes and backslashes get a
// backslash in front.
TEST(ImapPieces, QuotingRefusesLineBreaks)
{
    EXPECT_EQ(*detail::quoted(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(*detail::quoted(""), "\"\"");
    // The last string is given its length, since a plain literal would end at the NUL and become
    // just "a".
    for (std::string bad : {std::string("INBOX\r\nA1 EXPUNGE"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(detail::quoted(bad));
}

TEST(ImapPieces, FetchAnswersWithLiteralsAndSearchAnswers)
{
    // The announced length alone decides where a literal ends. The 20 bytes of the first look like
    // a tagged reply with its line break, and the 3 bytes of the second hold a closing
    // parenthesis; a reader that looked for either would stop too early.
    auto item = detail::parse_fetch(
        "* 3 FETCH (UID 10 FLAGS (\\Seen \\Answered) BODY[HEADER.FIELDS (FROM SUBJECT DATE)] "
        "{20}\r\nA2 OK looks tagged\r\n BODY[1] {3}\r\n)\r\n)");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uid, 10U);
    EXPECT_TRUE(item->seen);
    ASSERT_EQ(item->data.size(), 2U);
    EXPECT_EQ(item->data[0].first, "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]");
    EXPECT_EQ(item->data[0].second, "A2 OK looks tagged\r\n");
    EXPECT_EQ(item->data[1].second, ")\r\n");

    // The keyword may be in lower case, and UID and FLAGS may follow the data. A flag other than
    // \Seen does not make the message seen.
    auto quoted_data
        = detail::parse_fetch("* 1 fetch (BODY[] \"x\\\"y\" BODY[1] \"plain\" UID 5 FLAGS (\\Answered))");
    ASSERT_TRUE(quoted_data);
    EXPECT_EQ(quoted_data->uid, 5U);
    EXPECT_FALSE(quoted_data->seen);
    // Of the items wanted, the first of each name; nothing of the others.
    auto wanted = detail::parse_fetch(
        "* 1 FETCH (BODY[1] \"a\\\"b\" BODY[] {1}\r\nx BODY[] \"y\" UID 5)", {"BODY[]", "RFC822"});
    ASSERT_TRUE(wanted);
    ASSERT_EQ(wanted->data.size(), 1U);
    EXPECT_EQ(wanted->data[0].second, "x");
    // The skipped BODY[1] is the one text here with an escape in it, so nothing may have been
    // unescaped on its behalf.
    EXPECT_TRUE(wanted->unescaped.empty());
    EXPECT_EQ(quoted_data->data[0].second, "x\"y");
    EXPECT_EQ(quoted_data->data[1].second, "plain");
    // Text that had to be unescaped must read the same after the item is moved; a reference into
    // the moved-from object would show up here.
    auto moved = std::move(*quoted_data);
    EXPECT_EQ(moved.data[0].second, "x\"y");
    // A literal cut short gives what there is.
    auto cut = detail::parse_fetch("* 2 FETCH (BODY[] {9}\r\nabc");
    // Nine bytes are announced and three arrive: the item is still returned, with those three.
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->data[0].second, "abc");
    EXPECT_FALSE(detail::parse_fetch("* 1 EXISTS"));

    // The numbers stay in the order the server sent them. A SEARCH line without numbers is an
    // answer that found nothing, which callers can tell from a line that is no search answer.
    EXPECT_EQ(detail::parse_search("* SEARCH 2 10 7"), std::vector<std::uint32_t>({2, 10, 7}));
    EXPECT_EQ(detail::parse_search("* SEARCH"), std::vector<std::uint32_t>());
    EXPECT_FALSE(detail::parse_search("* OK done"));
}

// The server's side of a socket pair: `answer` once, then `repeated` `times` times (without end
// when none), then `end`; it stops when the client has gone.
class ScriptedPeer {
public:
    // The thread owns the second end of the pair and closes it; the first is handed out through
    // client_fd and not closed here. The lambda copies the strings because the constructor's
    // parameters are gone before the thread is done with them.
    ScriptedPeer(std::string answer, std::string repeated, std::optional<int> times, std::string end)
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_client = ends[0];
        m_thread = std::thread([=, fd = ends[1]] {
            // A send to a closed peer would raise SIGPIPE and end the test process; MSG_NOSIGNAL
            // turns it into an error. A failed or short send ends the script.
            auto const send = [fd](std::string_view bytes) {
                return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                    == static_cast<ssize_t>(bytes.size());
            };
            bool open = send(answer);
            for (int n = 0; open && (!times || n < *times); ++n)
                open = send(repeated);
            if (open)
                send(end);
            ::close(fd);
        });
    }
    ScriptedPeer(ScriptedPeer const&) = delete;
    ScriptedPeer& operator=(ScriptedPeer const&) = delete;
    // The join waits for the script, and an endless one stops only when a send fails. The client
    // is therefore declared after the peer in each test: it is destroyed first, and its end must
    // be closed before this join can return.
    ~ScriptedPeer() { m_thread.join(); }
    int client_fd() const { return m_client; }

private:
    int m_client = -1;
    std::thread m_thread;
};

// A server that answers a command with untagged lines the command does not use, without end: the
// reader drops each as it comes, counts its bytes against the answer's bound and so ends there, and
// what it holds stays that of one read whatever the count of lines.
TEST(ImapReader, UntaggedLinesACommandDoesNotUseAreDropped)
{
    constexpr std::size_t LIMIT = 4 * 1024 * 1024;
    constexpr std::size_t MOST_HELD = 512 * 1024;
    // One round is 99 bytes and mixes plain status lines with FETCH answers, one of them with a
    // literal, so dropping has to work across a literal as well.
    std::string const unused = "* 1 EXISTS\r\n* OK still here\r\n* 2 FETCH (FLAGS (\\Seen))\r\n"
                               "* 3 FETCH (BODY[] {5}\r\nhello)\r\n* 4 RECENT\r\n";
    // Keeps search numbers, at most ten of them.
    detail::Keep const search {.kind = detail::Keep::Kind::Search, .most = 10};
    {
        ScriptedPeer endless("", unused, std::nullopt, "");
        auto client = detail::ImapClient::over_socket(
            endless.client_fd(), "imap.test", std::chrono::seconds(30), LIMIT);
        auto reply = client->exchange("UID SEARCH ALL", search);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "the mail server imap.test sent an answer larger than 4 MiB");
        // The client has read up to 4 MiB by now, but may have held less than an eighth of that at
        // its peak.
        EXPECT_LT(client->most_held(), MOST_HELD);
    }
    // Ended by its tag, the answer keeps only the responses of the kind asked for.
    ScriptedPeer ended("* SEARCH 4 2\r\n", unused, 20'000, "* search 9\r\nA1 OK done\r\n");
    // 20'000 rounds of 99 bytes make about 1.98 MB: under LIMIT, so the answer is accepted, but
    // well over MOST_HELD, so keeping the unused lines would fail the check below.
    auto client
        = detail::ImapClient::over_socket(ended.client_fd(), "imap.test", std::chrono::seconds(30), LIMIT);
    // The script ends with the tag A1, so this has to be the first command of a new client.
    auto reply = client->command("UID SEARCH ALL", search);
    ASSERT_TRUE(reply) << reply.error().message();
    // Numbers from the line before the unused ones and from the one after, in lower case, are
    // merged in ascending order.
    EXPECT_EQ(reply->found, std::vector<std::uint32_t>({2, 4, 9}));
    EXPECT_LT(client->most_held(), MOST_HELD);
}

// Answers that would multiply what the reader holds if it kept them as they came: it keeps one
// answer for each uid asked for and of it the items asked for, the highest numbers of a search each
// once, and what it holds, by its own count, stays far below what the server sent.
TEST(ImapReader, AnAnswerIsKeptOncePerUidAndSearchesAsTheirHighestNumbers)
{
    constexpr std::size_t LIMIT = 4 * 1024 * 1024;
    constexpr std::size_t MOST_HELD = 512 * 1024;
    std::string const header_item = "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]";
    // The triple braces print a literal's length in braces: a subject of "one" is announced as
    // {3}. The message number is set equal to the uid.
    auto const answer = [&](int uid, std::string const& subject) {
        return fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) {} {{{}}}\r\n{})\r\n", uid, uid, header_item,
            subject.size(), subject);
    };
    detail::Keep const listing {.kind = detail::Keep::Kind::Fetch, .uids = {1, 2}, .items = {header_item}};
    detail::Keep const search {.kind = detail::Keep::Kind::Search, .most = 3};
    // The counts are chosen against LIMIT. 40'000 answers of 84 bytes for uid 7 make 3.36 MB and
    // pass, while 5'000 literals of 1024 bytes are over 5 MB and are refused, whether or not the
    // item was asked for.
    struct Case {
        char const* name;
        // A reference to listing or search above, which outlive the table.
        detail::Keep const& keep;
        std::string first;
        std::string repeated;
        int times;
        std::string last;
        // The uids and data kept, or the numbers found; empty when the answer is refused.
        std::string kept;
    } const cases[] = {
        {"answers for uids never asked for", listing, answer(2, "two"), answer(7, "never"), 40'000,
            answer(1, "one"), "2 two; 1 one; "},
        {"the asked uid again", listing, answer(1, "first"), answer(1, "again"), 40'000, "", "1 first; "},
        {"literals in one response", listing, "* 1 FETCH (UID 1",
            fmt::format(" {} {{1024}}\r\n{}", header_item, std::string(1024, 'x')), 5'000, ")\r\n", ""},
        {"literals of items not asked for", listing, "* 1 FETCH (UID 1 BODY[1] {3}\r\nabc",
            fmt::format(" BODY[2] {{1024}}\r\n{}", std::string(1024, 'y')), 5'000, ")\r\n", ""},
        {"lines of one FETCH without end", listing, "", "* 1 FETCH (UID 1 FLAGS (\\Seen \\Draft))\r\n",
            1'000'000, "", ""},
        {"search lines", search, "", "* SEARCH 1 5 3 2 8 4\r\n", 40'000, "* SEARCH 7\r\n", "5 7 8 "},
        {"search lines without end", search, "", "* SEARCH 1 5 3 2 8 4\r\n", 1'000'000, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.first, c.repeated, c.times, c.last + "A1 OK done\r\n");
        auto client
            = detail::ImapClient::over_socket(peer.client_fd(), "imap.test", std::chrono::seconds(30), LIMIT);
        // The search cases send this FETCH text too: the script answers without reading it, and
        // c.keep alone decides what is kept.
        auto reply = client->command(
            "UID FETCH 1,2 (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])", c.keep);
        // Checked before the cases part, since the bound holds for refused answers as well.
        EXPECT_LT(client->most_held(), MOST_HELD);
        if (c.kept.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), "the mail server imap.test sent an answer larger than 4 MiB");
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().message();
        std::string kept;
        // Answers are listed in order of arrival, so uid 2 comes before uid 1 in the first case.
        for (auto const& fetched : reply->fetched) {
            EXPECT_TRUE(fetched.seen);
            // The listing asks for one item, so its data is the first entry; an entry without a
            // value would show as "none".
            kept += fmt::format("{} {}; ", fetched.uid, fetched.data.at(0).value_or("none"));
        }
        // With .most = 3, the numbers 1 5 3 2 8 4 and a final 7 leave 5 7 8: the highest three,
        // ascending, each once however often it was sent.
        for (auto number : reply->found)
            kept += fmt::format("{} ", number);
        EXPECT_EQ(kept, c.kept);
    }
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
    // The envelope holds bare addresses, To before Cc, while the headers keep the display names.
    auto built = build_message(sender("Maya Listed"),
        {"a@example.org, Bea <b@example.org>", "c@example.org", "Grüße", "Hallo\nzusammen"});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->from, "me@example.org");
    EXPECT_EQ(
        built->recipients, std::vector<std::string>({"a@example.org", "b@example.org", "c@example.org"}));
    EXPECT_THAT(built->text, HasSubstr("From: Maya Listed <me@example.org>\r\n"));
    EXPECT_THAT(built->text, HasSubstr("To: a@example.org, Bea <b@example.org>\r\n"));
    EXPECT_THAT(built->text, HasSubstr("Cc: c@example.org\r\n"));
    // Only the start of the encoded subject is checked, which leaves the choice of encoding open;
    // reading the message back below proves the text.
    EXPECT_THAT(built->text, HasSubstr("Subject: =?"));
    EXPECT_THAT(built->text, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    auto read_back = parse_message(built->text);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->subject, "Grüße");
    // The single \n has to leave as \r\n. What may follow the text at the end of the body is left
    // open.
    EXPECT_THAT(read_back->body, ::testing::StartsWith("Hallo\r\nzusammen"));

    // A line break in an address, the subject or the display name would add a header of its own,
    // here a Bcc, so the message is refused. The error repeats the whole entry; for the sender
    // that is the name together with the address. A trailing comma counts as one more address,
    // which is not valid.
    struct Refusal {
        Outgoing outgoing;
        std::string display_name;
        std::string error;
    } const refusals[] = {
        {{"a@example.org,", "", "s", ""}, "", "not a valid address: "},
        {{"", "", "s", ""}, "", "not a valid address: "},
        {{"nobody", "", "s", ""}, "", "not a valid address: nobody"},
        {{"a@example.org", "x@y.org\r\nBcc: z@y.org", "s", ""}, "",
            "not a valid address: x@y.org\r\nBcc: z@y.org"},
        {{"a@example.org", "", "s\r\nBcc: z@y.org", ""}, "", "the subject may not hold a line break"},
        {{"a@example.org", "", "s", ""}, "Me\r\nBcc: z@y.org",
            "not a valid address: Me\r\nBcc: z@y.org <me@example.org>"},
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
    // The last two entries exist in the map, yet the cases below expect a mailbox that refers to
    // them to be told that no password is stored: a mailbox may not use these names as its
    // password.
    config::Secrets const secrets = {{"pw", "from secrets"}, {"", "empty name"},
        {"account_token", "the node's token"}, {"api_key_account", "the node's key"}};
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
        // Credential and error message are folded into one string, so one column of the table
        // serves both outcomes.
        EXPECT_EQ(credential ? *credential : credential.error().message(), c.result);
    }
}

} // namespace
} // namespace qlm::email
