// Reading mail, sending it and every other request trust the same roots: the system's as OpenSSL
// finds them, with SSL_CERT_FILE and SSL_CERT_DIR as OpenSSL reads them.

#include "core/email/email.hpp"
#include "core/http/http_client.hpp"
#include "tests/mail/mail_servers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::email {
namespace {

using test_support::Dovecot;
using test_support::ScopedEnv;
using test_support::ScriptedServer;
using test_support::SmtpServer;
using test_support::TempDir;
using test_support::TlsServerSide;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// Answers one HTTPS request with "ok", when the client trusts its certificate.
void answer_ok(int fd, stdfs::path const& certificates)
{
    // The certificate comes from the case's folder, so the same code serves both a trusted and an
    // untrusted server.
    TlsServerSide tls(fd, certificates / "localhost.pem", certificates / "localhost.key");
    // Reads the request's head up to its blank line; an empty string from line() ends the loop
    // too.
    for (auto line = tls.line(); !line.empty() && line != "\r\n"; line = tls.line()) { }
    tls.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(TlsRoots, MailReadAndSentAndRequestsTrustTheSameRoots)
{
    // A CA of the person's own, which the system's bundle does not hold, and the folder form of it
    // (the CA under its hash name).
    TempDir own = TempDir::open_to_others();
    // OpenSSL looks a CA up in a folder by a file name made from its subject's hash, so without
    // the rehash the copied ca.pem would not be found there. The commands are joined by &&, so a
    // failed step stops the rest.
    ASSERT_EQ(test_support::shell(
                  fmt::format("{0}/tests/support/make_test_ca 'Own test CA' {1} && mkdir {1}/certs && "
                              "cp {1}/ca.pem {1}/certs/ && openssl rehash {1}/certs",
                      QLM_SOURCE_DIR, own.path().string())),
        "");
    // Both strings are kept in variables because the cases hold only c_str() pointers into them.
    auto const bundle = (own.path() / "ca.pem").string();
    auto const folder = (own.path() / "certs").string();
    // A null cert_file or cert_dir stands for a variable that is not set. The last case swaps the
    // server's certificate folder instead: its CA is not in the person's file, so the connection
    // must be refused.
    struct Case {
        char const* name;
        char const* cert_file;
        char const* cert_dir;
        stdfs::path server;
        bool trusted;
    } const cases[] = {
        {"neither set: the person's CA is unknown", nullptr, nullptr, own.path(), false},
        {"SSL_CERT_FILE holds the person's CA", bundle.c_str(), nullptr, own.path(), true},
        {"SSL_CERT_DIR holds the person's CA", nullptr, folder.c_str(), own.path(), true},
        {"SSL_CERT_FILE stands in for the system's bundle", bundle.c_str(), nullptr, test_support::tls_dir(),
            false},
    };
    config::EmailAccount account;
    account.address = "maya@example.org";
    account.imap_host = "localhost";
    account.imap_port = 993;
    account.smtp_host = "localhost";
    account.smtp_port = 465;
    account.user = Dovecot::USER;
    account.password = "secret:pw";
    config::Secrets secrets {{"pw", Dovecot::PASSWORD}};
    // The two servers take different passwords, so the same account and secret name are used with
    // two sets of secrets.
    config::Secrets smtp_secrets {{"pw", SmtpServer::PASSWORD}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto dovecot = Dovecot::start({}, c.server);
        ASSERT_TRUE(dovecot) << dovecot.error().full_text();
        SmtpServer smtp(465, "implicit", "PLAIN", c.server);
        ScriptedServer https([&](int fd) { answer_ok(fd, c.server); });
        // Set after the servers have started and, as locals end in reverse order, put back before
        // they stop, so the variables are in force only around the three client calls.
        ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);

        auto listed = list_messages(secrets, account, "INBOX", 5, false);
        auto sent = send_message(smtp_secrets, account, {"a@example.org", "", "s", "b"});
        auto fetched = http::send({.url = fmt::format("https://localhost:{}/", https.port())});
        // All three clients must agree in each case; one with its own idea of the roots would fail
        // here or below.
        if (c.trusted) {
            EXPECT_TRUE(listed) << listed.error().full_text();
            EXPECT_TRUE(sent) << sent.error().full_text();
            ASSERT_TRUE(fetched) << fetched.error().full_text();
            EXPECT_EQ(fetched->body, "ok");
            continue;
        }
        ASSERT_FALSE(listed);
        // Asking for "certificate" in each error keeps a refused connection or a wrong password
        // from passing as distrust.
        EXPECT_THAT(listed.error().full_text(), HasSubstr("certificate"));
        ASSERT_FALSE(sent);
        EXPECT_THAT(sent.error().full_text(), HasSubstr("certificate"));
        ASSERT_FALSE(fetched);
        EXPECT_THAT(fetched.error().full_text(), HasSubstr("certificate"));
        // The client has to give up during the handshake, before any mail is handed over.
        EXPECT_TRUE(smtp.received().empty());
    }
}

} // namespace
} // namespace qlm::email
