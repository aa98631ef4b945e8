// The SSH tool against Debian's own sshd on 127.0.0.1. The client reads ~/.ssh of the passwd entry
// whatever $HOME says, so an `ssh` first on the PATH hands it the test's configuration with -F and
// passes the tool's arguments on unchanged.

#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

void run_or_fail(ProcessOptions options)
{
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(ran) << ran.error().full_text();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
}

std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class SshTool : public testing::Test {
protected:
    void SetUp() override
    {
        auto const dir = m_dir.path();
        auto const* user = ::getpwuid(::geteuid());
        ASSERT_TRUE(user);
        for (auto const& [key, type] :
            {std::pair {"host_key", "ed25519"}, std::pair {"client_key", "ed25519"}}) {
            ProcessOptions keygen;
            keygen.program = "ssh-keygen";
            keygen.args = {"-q", "-t", type, "-N", "", "-f", (dir / key).string()};
            run_or_fail(keygen);
        }
        stdfs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
        ::chmod((dir / "authorized_keys").c_str(), 0600);
        auto const host_public = test_support::get(dir / "host_key.pub");

        test_support::HeldPort const held;
        ASSERT_TRUE(held.port());
        m_port = *held.port();
        auto const port = std::to_string(m_port);
        put(dir / "sshd_config",
            "ListenAddress 127.0.0.1\nPort " + port + "\nHostKey " + (dir / "host_key").string()
                + "\nAuthorizedKeysFile " + (dir / "authorized_keys").string()
                + "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
        put(dir / "known_hosts", "[127.0.0.1]:" + port + " " + host_public);
        std::string const common = "  HostName 127.0.0.1\n  Port " + port + "\n  User " + user->pw_name
            + "\n  UserKnownHostsFile " + (dir / "known_hosts").string()
            + "\n  StrictHostKeyChecking yes\n  IdentitiesOnly yes\n  IdentityAgent none\n";
        put(dir / "ssh_config",
            "Host keyed\n" + common + "  IdentityFile " + (dir / "client_key").string() + "\nHost keyless\n"
                + common + "  IdentityFile " + (dir / "no_such_key").string() + "\n");
        put(dir / "bin" / "ssh",
            "#!/bin/sh\nexec /usr/bin/ssh -F " + (dir / "ssh_config").string() + " \"$@\"\n");
        ::chmod((dir / "bin" / "ssh").c_str(), 0755);
        // sshd run by root refuses to start without its privilege separation folder; the package
        // makes it only when its service starts.
        if (::geteuid() == 0) {
            std::error_code made;
            stdfs::create_directories("/run/sshd", made);
            ASSERT_FALSE(made) << made.message();
        }

        ProcessOptions sshd;
        sshd.program = "/usr/sbin/sshd";
        sshd.args = {"-D", "-e", "-f", (dir / "sshd_config").string()};
        sshd.stderr_mode = Stdio::Pipe;
        sshd.on_stderr_line = [log = m_log](OutputLine line) {
            std::lock_guard lock(log->mutex);
            log->text += line.text + "\n";
        };
        auto started = Process::create(std::move(sshd));
        ASSERT_TRUE(started) << started.error().full_text();
        m_sshd.emplace(std::move(*started));
        ASSERT_TRUE(test_support::comes_to_listen(*m_sshd, m_port, std::chrono::seconds(30)))
            << "sshd did not listen: " << log();
        m_path.emplace("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str());
    }

    void TearDown() override
    {
        if (m_sshd)
            (void)m_sshd->terminate(std::chrono::seconds(5));
    }

    std::string log() const
    {
        std::lock_guard lock(m_log->mutex);
        return m_log->text;
    }

    std::string ssh(std::string host, std::string command)
    {
        auto result = run_builtin(&m_context, {}, "ssh", "run",
            json::Value(json::Object {{"host", std::move(host)}, {"command", std::move(command)}}));
        return result ? result->text : "error: " + result.error().message();
    }

    struct Log {
        std::mutex mutex;
        std::string text;
    };
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::shared_ptr<Log> m_log = std::make_shared<Log>();
    std::optional<Process> m_sshd;
    std::optional<ScopedEnv> m_path;
    BuiltinContext m_context;
};

TEST_F(SshTool, RunsOnTheOtherComputerThroughThePersonsOwnClient)
{
    // The remote shell gets the command text whole.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    auto const expected = upper(std::string("on ") + name + " as " + ::getpwuid(::geteuid())->pw_name);
    EXPECT_EQ(ssh("keyed", "echo \"on $(hostname) as $(id -un)\" | tr a-z A-Z; echo oops >&2; exit 7"),
        expected + "\n\n[stderr]\noops\n\n[exit 7]")
        << log();
}

TEST_F(SshTool, AnAliasWithoutAUsableKeyAnswersTheClientsComplaint)
{
    auto const got = ssh("keyless", "echo never");
    EXPECT_TRUE(got.starts_with("[stderr]\n")) << got;
    EXPECT_NE(got.find("Permission denied (publickey)."), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\n[exit 255]")) << got;
    EXPECT_EQ(got.find("never"), std::string::npos);
}

TEST_F(SshTool, AHostThatBeginsWithADashIsTheDestinationNeverAnOption)
{
    auto const marker = m_dir.path() / "proxied";
    auto const got = ssh("-oProxyCommand=touch " + marker.string(), "echo never");
    EXPECT_EQ(got, "[stderr]\nhostname contains invalid characters\r\n\n[exit 255]");
    EXPECT_FALSE(stdfs::exists(marker));
    // As an option it would print the client's version and succeed.
    EXPECT_EQ(ssh("-V", "echo never"), "[stderr]\nhostname contains invalid characters\r\n\n[exit 255]");

    // Empty texts go to the client as they are.
    auto const empty = ssh("", "");
    EXPECT_TRUE(empty.ends_with("\n[exit 255]")) << empty;
}

} // namespace
} // namespace qlm::builtins
