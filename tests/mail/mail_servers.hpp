#pragma once

// Debian's dovecot as the IMAP server of a test, Debian's aiosmtpd as its SMTP server, and small
// scripted servers for what dovecot never does (no STARTTLS, silence, answers past their bounds).
// They run inside the test's own network namespace (own_netns_tls), where 993 and 143 are free and
// the system's roots trust the run's CA.

#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace qlm::test_support {

namespace stdfs = std::filesystem;

inline stdfs::path tls_dir()
{
    char const* dir = std::getenv("QLM_TEST_TLS_DIR");
    return dir ? stdfs::path(dir) : stdfs::path();
}

inline std::string read_text(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command line; its error output on failure.
inline std::string shell(std::string const& line)
{
    ProcessOptions options;
    options.program = "sh";
    options.args = {"-c", line};
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
    if (!ran)
        return ran.error().full_text();
    if (!ran->status.success())
        return line + ": " + ran->stderr_bytes + ran->stdout_bytes;
    return {};
}

class Dovecot {
public:
    static constexpr char USER[] = "maya";
    // A quote and a backslash, which LOGIN must quote.
    static constexpr char PASSWORD[] = "pa\"ss\\word";

    // `extra` is added to the configuration (the oauth2 passdb, for one); the certificate for
    // localhost is the one in `certificates`.
    static Result<std::unique_ptr<Dovecot>> start(
        std::string const& extra = {}, stdfs::path const& certificates = tls_dir())
    {
        std::unique_ptr<Dovecot> made(new Dovecot());
        QLM_TRY(made->launch(extra, certificates));
        return made;
    }

    ~Dovecot()
    {
        if (m_process)
            (void)m_process->terminate(std::chrono::seconds(5)); // the test is over either way
    }

    // Saves a message into the mailbox; its UID is the next one.
    std::string save(std::string const& message, std::string const& mailbox = "INBOX")
    {
        auto file = m_dir.path() / "message.eml";
        std::ofstream(file, std::ios::binary) << message;
        return shell(doveadm() + " save -u " + USER + " -m " + mailbox + " < " + file.string());
    }
    // `count` messages put straight into the maildir, for dovecot to index at the next SELECT.
    std::string fill(int count)
    {
        passwd const* mail_user = ::getpwnam("dovecot");
        auto const box = m_dir.path() / "mail" / USER;
        for (auto const* sub : {"", "cur", "new", "tmp"}) {
            stdfs::create_directories(box / sub);
            if (::chown((box / sub).c_str(), mail_user->pw_uid, mail_user->pw_gid) != 0)
                return "cannot hand the maildir to the dovecot user";
        }
        for (int n = 1; n <= count; ++n) {
            auto file = box / "cur" / ("1700000000." + std::to_string(n) + ".bench:2,");
            std::ofstream(file, std::ios::binary)
                << "From: Bea <bea@example.org>\r\nTo: maya@example.org\r\nSubject: message " << n
                << "\r\nDate: Sat, 21 Nov 2026 09:00:00 -0500\r\n\r\nbody " << n << "\r\n";
            if (::chown(file.c_str(), mail_user->pw_uid, mail_user->pw_gid) != 0)
                return "cannot hand a message to the dovecot user";
        }
        return {};
    }
    std::string doveadm() const { return "doveadm -c " + (m_dir.path() / "dovecot.conf").string(); }
    // The flags of one message, as doveadm fetch shows them.
    std::string flags(std::uint32_t uid) const
    {
        ProcessOptions options;
        options.program = "sh";
        options.args
            = {"-c", doveadm() + " fetch -u " + USER + " flags mailbox INBOX uid " + std::to_string(uid)};
        auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
        return ran ? ran->stdout_bytes : ran.error().full_text();
    }
    // Everything the clients sent, from dovecot's raw logs.
    std::string client_lines() const
    {
        std::string all;
        for (auto const& entry : stdfs::recursive_directory_iterator(m_dir.path() / "rawlog")) {
            if (entry.path().extension() != ".in")
                continue;
            all += read_text(entry.path());
        }
        return all;
    }
    std::string log() const { return read_text(m_dir.path() / "dovecot.log"); }
    stdfs::path const& dir() const { return m_dir.path(); }

private:
    Dovecot() = default;

    Result<> launch(std::string const& extra, stdfs::path const& tls)
    {
        if (tls.empty())
            return fail("QLM_TEST_TLS_DIR is not set: run the test through own_netns_tls");
        passwd const* mail_user = ::getpwnam("dovecot");
        if (!mail_user)
            return fail("the dovecot user is missing: install dovecot-imapd");
        auto const d = m_dir.path();
        for (auto const* sub : {"mail", "home", "rawlog"}) {
            stdfs::create_directories(d / sub);
            if (::chown((d / sub).c_str(), mail_user->pw_uid, mail_user->pw_gid) != 0)
                return fail("cannot hand the mail folders to the dovecot user");
        }
        std::ofstream(d / "passwd") << USER << ":{PLAIN}" << PASSWORD << "\n";
        std::ofstream(d / "dovecot.conf")
            << "protocols = imap\nlisten = 127.0.0.1\n"
            << "base_dir = " << (d / "run").string() << "\nstate_dir = " << (d / "state").string() << "\n"
            << "log_path = " << (d / "dovecot.log").string() << "\n"
            << "ssl = required\nssl_cert = <" << (tls / "localhost.pem").string() << "\nssl_key = <"
            << (tls / "localhost.key").string() << "\n"
            << "auth_mechanisms = plain login xoauth2\n"
            << "default_internal_user = dovecot\ndefault_internal_group = dovecot\ndefault_login_user = "
               "dovenull\n"
            << "first_valid_uid = " << mail_user->pw_uid << "\n"
            << "mail_location = maildir:" << (d / "mail").string() << "/%u\n"
            << "mail_uid = dovecot\nmail_gid = dovecot\n"
            << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u "
            << (d / "passwd").string() << "\n}\n"
            << "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" << (d / "home").string()
            << "/%u\n}\n"
            << "service imap-login {\n  inet_listener imap {\n    port = 143\n  }\n"
            << "  inet_listener imaps {\n    port = 993\n    ssl = yes\n  }\n}\n"
            << "protocol imap {\n  rawlog_dir = " << (d / "rawlog").string() << "\n}\n"
            << extra;
        ProcessOptions options;
        options.program = "dovecot";
        options.args = {"-F", "-c", (d / "dovecot.conf").string()};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        m_process = QLM_TRY(Process::create(std::move(options)));
        // Listening is the state to wait for; a dovecot that cannot start ends instead.
        for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < limit;) {
            if (accepts(993) && accepts(143))
                return {};
            if (auto ended = m_process->try_wait(); !ended || *ended)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fail("dovecot did not listen: " + log());
    }

    // dovecot's own users read its configuration and mail below it.
    TempDir m_dir = TempDir::open_to_others();
    std::optional<Process> m_process;
};

// Debian's aiosmtpd (tests/fakes/smtp_server.py) on 127.0.0.1 at `port`: TLS from the first byte
// ("implicit"), STARTTLS required ("starttls") or none ("plain"), with the certificate for localhost
// in `certificates`.
class SmtpServer {
public:
    static constexpr char USER[] = "maya";
    static constexpr char PASSWORD[] = "smtp pass";
    static constexpr char TOKEN[] = "access-token-1";

    SmtpServer(std::uint16_t port, std::string mode, std::string mechanisms = "PLAIN,LOGIN,XOAUTH2",
        stdfs::path const& certificates = tls_dir())
    {
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(QLM_SOURCE_DIR) + "/tests/fakes/smtp_server.py", "--port",
            std::to_string(port), "--mode", mode, "--cert", (certificates / "localhost.pem").string(),
            "--key", (certificates / "localhost.key").string(), "--user", USER, "--password", PASSWORD,
            "--token", TOKEN, "--mechanisms", mechanisms, "--out", m_dir.path().string()};
        options.stdout_mode = Stdio::Pipe;
        options.stderr_mode = Stdio::Pipe;
        auto made = Process::create(std::move(options));
        if (!made) {
            ADD_FAILURE() << made.error().full_text();
            return;
        }
        m_process.emplace(std::move(*made));
        auto line = m_process->read_line(OutputStream::Stdout, std::chrono::seconds(60));
        if (!line || line->text != "ready") {
            auto err = m_process->read_line(OutputStream::Stderr, std::chrono::seconds(1));
            ADD_FAILURE() << "the SMTP server did not start: " << (err ? err->text : std::string());
        }
    }
    SmtpServer(SmtpServer const&) = delete;
    SmtpServer& operator=(SmtpServer const&) = delete;
    ~SmtpServer()
    {
        if (m_process)
            (void)m_process->terminate(std::chrono::seconds(5)); // the test is over either way
    }
    std::vector<json::Value> received() const
    {
        std::vector<json::Value> all;
        for (int n = 1;; ++n) {
            auto path = m_dir.path() / ("message-" + std::to_string(n) + ".json");
            if (!stdfs::exists(path))
                return all;
            all.push_back(*json::parse(read_text(path)));
        }
    }

private:
    TempDir m_dir;
    std::optional<Process> m_process;
};

// A server on 127.0.0.1 that hands every accepted connection to `serve` on a thread of its own.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int fd)> serve)
        : m_serve(std::move(serve))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                m_connections.emplace_back([this, fd] {
                    m_serve(fd);
                    ::close(fd);
                });
            }
        });
    }
    ScriptedServer(ScriptedServer const&) = delete;
    ScriptedServer& operator=(ScriptedServer const&) = delete;
    ~ScriptedServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
        for (auto& connection : m_connections)
            connection.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    std::function<void(int fd)> m_serve;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

inline void send_text(int fd, std::string_view text)
{
    // A client that has gone fails its own test; the fake server has nobody to tell.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads until the peer closes; what a silent server does.
inline void read_until_closed(int fd)
{
    char buffer[1024];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
}

// The server's side of TLS on an accepted connection, with the run's certificate for localhost
// unless another is given.
class TlsServerSide {
public:
    explicit TlsServerSide(int fd, stdfs::path const& cert = tls_dir() / "localhost.pem",
        stdfs::path const& key = tls_dir() / "localhost.key")
        : m_context(SSL_CTX_new(TLS_server_method()))
    {
        SSL_CTX_use_certificate_chain_file(m_context, cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, fd);
        m_ready = SSL_accept(m_ssl) == 1;
    }
    TlsServerSide(TlsServerSide const&) = delete;
    TlsServerSide& operator=(TlsServerSide const&) = delete;
    ~TlsServerSide()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    // False when the client left the handshake (it did not trust the certificate).
    bool ready() const { return m_ready; }
    // One line of the client's with its line end; empty once the client has closed.
    std::string line()
    {
        std::string line;
        char c = 0;
        while (m_ready && SSL_read(m_ssl, &c, 1) == 1) {
            line += c;
            if (line.ends_with("\r\n"))
                break;
        }
        return line;
    }
    // False once the client has gone.
    bool send(std::string_view text)
    {
        while (m_ready && !text.empty()) {
            int sent = SSL_write(
                m_ssl, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
            if (sent <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
        return m_ready;
    }

private:
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    bool m_ready = false;
};

// An IMAP server's greeting, its offer of STARTTLS and the start of TLS, as the client asks for them.
inline std::unique_ptr<TlsServerSide> imap_starttls(int fd)
{
    send_text(fd, "* OK ready\r\n");
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
        return nullptr;
    send_text(fd, "* CAPABILITY IMAP4rev1 STARTTLS\r\nA1 OK done\r\n");
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
        return nullptr;
    send_text(fd, "A2 OK begin TLS\r\n");
    return std::make_unique<TlsServerSide>(fd);
}

} // namespace qlm::test_support
