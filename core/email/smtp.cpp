/*
 * Sends one message over SMTP with libcurl. send_message gets the credential and the built message
 * before it touches the network, configures one easy handle and lets curl_easy_perform run the
 * whole dialogue. During that call libcurl pulls the message text through read_upload and hands
 * the server's lines to take_reply_line. Both callbacks keep their state in structs on
 * send_message's stack, reached through the pointer set beside each callback, so those structs
 * must stay in place while the transfer runs.
 */
#include "core/email/email.hpp"

#include "core/http/curl_library.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace qlm::email {

namespace {

struct Upload {
    // A view, not a copy: the built message has to outlive the transfer unchanged.
    std::string_view text;
    std::size_t sent = 0;
};

// Hands over the smaller of what is left and what fits. With 100000 bytes and room for 65536, the
// calls return 65536, then 34464, then 0, which libcurl takes as the end of the message.
std::size_t read_upload(char* into, std::size_t size, std::size_t count, void* data)
{
    auto* upload = static_cast<Upload*>(data);
    std::size_t const room = size * count;
    std::size_t const left = upload->text.size() - upload->sent;
    std::size_t const taken = left < room ? left : room;
    std::memcpy(into, upload->text.data() + upload->sent, taken);
    upload->sent += taken;
    return taken;
}

// The server's replies line by line; the lines of the last whole reply are kept.
struct Replies {
    std::vector<std::string> current;
    std::vector<std::string> last;
};

// Has to return the full size * count, even though the line end is stripped from the stored copy:
// libcurl aborts the transfer on any other number.
std::size_t take_reply_line(char* data, std::size_t size, std::size_t count, void* into)
{
    auto* replies = static_cast<Replies*>(into);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // "250-SIZE" announces more lines, "250 OK" ends the reply, and so does a bare "250", too
    // short to have a fourth character.
    bool const ends_reply = line.size() < 4 || line[3] != '-';
    replies->current.push_back(std::move(line));
    if (ends_reply) {
        replies->last = std::move(replies->current);
        replies->current.clear();
    }
    return size * count;
}

struct CurlFree {
    void operator()(CURL* easy) const { http::curl().curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { http::curl().curl_slist_free_all(list); }
};

} // namespace

Result<std::string> send_message(config::Secrets const& secrets, config::EmailAccount const& account,
    Outgoing const& outgoing, std::chrono::milliseconds limit)
{
    auto credential = QLM_TRY(account_credential(secrets, account));
    auto built = QLM_TRY(build_message(account, outgoing));
    // The name goes into the URL unescaped, where "a@b" would be read as user a at host b.
    if (account.smtp_host.find_first_of("/@?#\r\n ") != std::string::npos)
        return fail("the SMTP server name is not a host name", ErrorKind::InvalidInput);
    // Outlives the handle, whose cleanup may still hear the server's goodbye.
    Replies goodbye;
    // libcurl is opened at its first use, not when the program starts.
    auto const& lib = *QLM_TRY(http::load_curl());
    std::unique_ptr<CURL, CurlFree> easy(lib.curl_easy_init());
    if (!easy)
        return fail("the SMTP transport could not be made", ErrorKind::Other);
    CURL* handle = easy.get();
    // Port 465 speaks TLS from the first byte; on another port, such as 587, the session starts
    // plain and is upgraded by STARTTLS.
    bool const implicit_tls = account.smtp_port == 465;
    auto url
        = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", account.smtp_host, account.smtp_port);
    lib.curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    lib.curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Makes TLS a requirement: a server that offers no upgrade fails the transfer before the login
    // is sent.
    lib.curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // The roots IMAP trusts too.
    if (auto code = http::use_system_roots(handle); code != CURLE_OK)
        return failf(ErrorKind::Network, "sending over {} failed: {}", account.smtp_host,
            lib.curl_easy_strerror(code));
    lib.curl_easy_setopt(handle, CURLOPT_USERNAME, account.user.c_str());
    if (account.auth == "google") {
        lib.curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
        lib.curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, credential.c_str());
    } else {
        lib.curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
        lib.curl_easy_setopt(handle, CURLOPT_PASSWORD, credential.c_str());
    }
    auto from = fmt::format("<{}>", built.from);
    lib.curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
    // Each append copies its string, so the temporary may go, but libcurl does not copy the list
    // itself, which must last through the transfer.
    curl_slist* recipients = nullptr;
    for (auto const& recipient : built.recipients)
        recipients = lib.curl_slist_append(recipients, fmt::format("<{}>", recipient).c_str());
    std::unique_ptr<curl_slist, ListFree> recipient_list(recipients);
    lib.curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients);
    Upload upload {built.text};
    lib.curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
    lib.curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    lib.curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    Replies replies;
    lib.curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_reply_line);
    lib.curl_easy_setopt(handle, CURLOPT_HEADERDATA, &replies);
    // Bounds the whole transfer, connecting included, not each step.
    lib.curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    lib.curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Starts empty, so that an empty buffer after a failure selects libcurl's general text for the
    // code.
    char error_text[CURL_ERROR_SIZE] = {};
    lib.curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    CURLcode code = lib.curl_easy_perform(handle);
    // The goodbye at cleanup is not the reply to the message.
    lib.curl_easy_setopt(handle, CURLOPT_HEADERDATA, &goodbye);
    if (code != CURLE_OK) {
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Network;
        return failf(kind, "sending over {} failed: {}", account.smtp_host,
            error_text[0] ? error_text : lib.curl_easy_strerror(code));
    }
    // A reply of several lines becomes one: "250-a" and "250 b" give "sent: 250-a 250 b".
    return fmt::format("sent: {}", fmt::join(replies.last, " "));
}

} // namespace qlm::email
