#pragma once

#include "core/base/result.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/secrets.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Mail: reading mailboxes over IMAP with our own client over OpenSSL, messages through GMime,
// and sending over SMTP.
namespace qlm::email {

// One row of a listing is config's MailRow.
using MailSummary = MailRow;

struct MailMessage {
    std::string from;
    std::string to;
    std::string subject;
    // RFC 3339 with the header's own offset, empty when absent or not a date.
    std::string date;
    // At most BODY_LIMIT characters.
    std::string body;
    std::vector<std::string> attachments;
    std::uint32_t uid = 0;
};

inline constexpr std::size_t BODY_LIMIT = 100'000;

// Each connect and each IMAP step gives up after this long.
inline constexpr std::chrono::milliseconds STEP_LIMIT {30'000};
// The bound of one command's answer, counted twice: the bytes read of it, those dropped included,
// so that however a server splits an answer the node reads no more of it than this; and the memory
// the reader holds of it, the response being parsed and what the command keeps together.
inline constexpr std::size_t ANSWER_LIMIT = 256 * 1024 * 1024;

// The password (a "secret:" reference resolved), or for `auth` "google" an access token.
Result<std::string> account_credential(config::Secrets const& secrets, config::EmailAccount const& account);

// The newest `limit` messages of the mailbox (of its unread ones when asked), highest UID first;
// nothing is marked read.
Result<std::vector<MailSummary>> list_messages(config::Secrets const& secrets,
    config::EmailAccount const& account, std::string_view mailbox, std::size_t limit, bool unseen_only,
    std::chrono::milliseconds step_limit = STEP_LIMIT, std::size_t answer_limit = ANSWER_LIMIT);

// One message by UID; `mark_seen` lets the server mark it read.
Result<MailMessage> read_message(config::Secrets const& secrets, config::EmailAccount const& account,
    std::string_view mailbox, std::uint32_t uid, bool mark_seen,
    std::chrono::milliseconds step_limit = STEP_LIMIT);

// "uid {} | {} | {} | {}" and " [unread]" for an unseen message.
std::string summary_line(MailSummary const& summary);
std::vector<std::string> summary_lines(std::vector<MailSummary> const& summaries);

// A parsed message's pieces, for the reader and its tests.
struct ParsedHeaders {
    std::string from;
    std::string to;
    std::string subject;
    std::string date;
};
// None when GMime cannot make a message of the bytes.
std::optional<ParsedHeaders> parse_headers(std::string_view bytes);
std::optional<MailMessage> parse_message(std::string_view bytes);

// What the send tool hands the SMTP transport.
struct Outgoing {
    std::string to;
    std::string cc;
    std::string subject;
    std::string body;
};
// Builds the message and sends it: "sent: " and the lines of the server's reply to it.
Result<std::string> send_message(config::Secrets const& secrets, config::EmailAccount const& account,
    Outgoing const& outgoing, std::chrono::milliseconds limit = STEP_LIMIT);
// The message as it goes out, with the envelope's addresses; for the tests of the builder.
struct BuiltMessage {
    std::string from;
    std::vector<std::string> recipients;
    std::string text;
};
Result<BuiltMessage> build_message(config::EmailAccount const& account, Outgoing const& outgoing);

} // namespace qlm::email
