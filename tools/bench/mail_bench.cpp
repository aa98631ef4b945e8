// imap-list: email::list_messages against the same five commands sent and read raw over OpenSSL.

#include "core/email/email.hpp"
#include "tests/mail/mail_servers.hpp"
#include "tools/bench/bench.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using qlm::test_support::Dovecot;

// Sends one command and reads to its tagged line; the bytes read.
std::size_t exchange(SSL* ssl, std::string const& tag, std::string const& command)
{
    auto line = tag + " " + command + "\r\n";
    SSL_write(ssl, line.data(), static_cast<int>(line.size()));
    std::string got;
    char buffer[65536];
    for (;;) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return got.size();
        got.append(buffer, static_cast<std::size_t>(n));
        // The reply is whole once its tagged line is in and the bytes end in a line break. For tag
        // A3, "* SEARCH 1 2" comes first and "A3 " then opens a later line; starts_with covers a
        // reply that is the tagged line alone.
        auto at = got.rfind("\r\n" + tag + " ");
        if ((at != std::string::npos || got.starts_with(tag + " ")) && got.ends_with("\r\n"))
            return got.size();
    }
}

// The baseline: LOGIN, SELECT, UID SEARCH, UID FETCH and LOGOUT written and read raw.
bool raw_listing()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(context);
    // With the peer verified, the handshake fails unless the server's certificate chains to a
    // trusted root; SSL_set1_host below also ties it to the name localhost, the host the account
    // in main uses.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(993);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    ok = ok && SSL_connect(ssl) == 1;
    if (ok) {
        char greeting[1024];
        SSL_read(ssl, greeting, sizeof greeting);
        // Quotes and backslashes in the password are escaped twice, once for C++ and once for the
        // quoted string of IMAP.
        exchange(ssl, "A1", fmt::format("LOGIN \"{}\" \"pa\\\"ss\\\\word\"", Dovecot::USER));
        exchange(ssl, "A2", "SELECT \"INBOX\"");
        exchange(ssl, "A3", "UID SEARCH ALL");
        std::string set;
        // The newest twenty, "5000,4999,...,4981", the same count ours_once asks for. The set is
        // written out here, not read from the search's reply, so it holds only while main fills
        // the mailbox with 5000 messages.
        for (int uid = 5000; uid > 4980; --uid)
            set += (set.empty() ? "" : ",") + std::to_string(uid);
        // PEEK leaves the messages unseen, so a run does not change the flags the next one reads.
        // Zero bytes back means the connection ended before any reply, and the listing counts as
        // failed.
        ok = exchange(ssl, "A4", "UID FETCH " + set + " (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])") > 0;
        exchange(ssl, "A5", "LOGOUT");
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it and
    // the close below is still needed.
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("imap-list", argc, argv))
        return 0;
    // Without the variable, the process replaces itself with the wrapper, passing its own path and
    // the benchmark's name. execl returns only when it fails, so what follows it is the error
    // path.
    if (std::getenv("QLM_IN_OWN_TLS_NETNS") == nullptr) {
        std::string const wrapper = std::string(QLM_SOURCE_DIR) + "/tests/support/own_netns_tls";
        ::execl(wrapper.c_str(), wrapper.c_str(), argv[0], "imap-list", static_cast<char*>(nullptr));
        std::perror("own_netns_tls");
        return 1;
    }
    auto dovecot = Dovecot::start();
    if (!dovecot) {
        std::fprintf(stderr, "imap-list: %s\n", dovecot.error().full_text().c_str());
        return 1;
    }
    if (auto filled = (*dovecot)->fill(5000); !filled.empty()) {
        std::fprintf(stderr, "imap-list: %s\n", filled.c_str());
        return 1;
    }
    qlm::config::EmailAccount account;
    account.address = "maya@example.org";
    account.imap_host = "localhost";
    account.imap_port = 993;
    account.user = Dovecot::USER;
    account.password = Dovecot::PASSWORD;
    // A listing that is short or does not begin with the newest message ends the program, so no
    // wrong answer is ever timed.
    auto ours_once = [&] {
        auto listed = qlm::email::list_messages({}, account, "INBOX", 20, false);
        if (!listed || listed->size() != 20 || (*listed)[0].uid != 5000) {
            std::fprintf(stderr, "imap-list: %s\n", listed ? "wrong listing" : listed.error().full_text().c_str());
            std::exit(1);
        }
    };
    // The first SELECT indexes the maildir; neither side pays for it.
    ours_once();
    if (!raw_listing()) {
        std::fprintf(stderr, "imap-list: the raw listing failed\n");
        return 1;
    }
    constexpr int RUNS = 15;
    std::vector<double> ours;
    std::vector<double> raw;
    // One run of each in turn, so that a slow spell of the machine falls on both medians.
    for (int n = 0; n < RUNS; ++n) {
        ours.push_back(qlm::bench::best_seconds(1, ours_once));
        raw.push_back(qlm::bench::best_seconds(1, raw_listing));
    }
    qlm::bench::report("imap-list", qlm::bench::median(ours), qlm::bench::median(raw), "s");
    return 0;
}
