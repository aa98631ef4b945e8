#include "core/runtime/runtime.hpp"

#include "core/downloads/downloads.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/noise_file.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

// The downloader against a real file server: nginx's ranges, entity tags and If-Range.
namespace qlm::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::Nginx;
using test_support::TempDir;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t GIB = 1024 * MIB;

class SlowNginxDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(www);
        test_support::write_noise_file(www / "big.bin", GIB, 1);
        auto started = Nginx::start(www, dir.path() / "nginx");
        ASSERT_TRUE(started) << started.error().full_text();
        nginx.emplace(std::move(*started));
    }

    Result<> download(std::string const& path)
    {
        return download_resumable(
            {.url = nginx->url(path), .part_path = part, .label = "Downloading big.bin"}, channel.sender, {});
    }

    // Starts a download from the slowed address and pauses it once a mebibyte is in.
    void pause_midway()
    {
        auto running = std::async(std::launch::async, [&] { return download("/slow/big.bin"); });
        for (auto limit = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < limit;) {
            auto entry = downloads::get(key);
            if (entry && entry->progress.completed >= MIB)
                break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(downloads::request_pause(key));
        auto paused = running.get();
        ASSERT_FALSE(paused);
        ASSERT_TRUE(paused.error().is(ErrorKind::Cancelled)) << paused.error().full_text();
        auto size = std::filesystem::file_size(part);
        ASSERT_GE(size, MIB);
        ASSERT_LT(size, GIB);
    }

    // The access log's lines, "uri status range if-range".
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(nginx->access_log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir dir;
    std::filesystem::path www = dir.path() / "www";
    std::filesystem::path part = dir.path() / "big.bin.part";
    std::string key = "big.bin.part";
    std::optional<Nginx> nginx;
    BoundedChannel<json::Value> channel = make_channel<json::Value>(100'000);
};

TEST_F(SlowNginxDownload, APausedDownloadCarriesOnWithARange)
{
    pause_midway();
    auto kept = std::filesystem::file_size(part);
    ASSERT_TRUE(download("/big.bin"));
    EXPECT_EQ(file_sha256(part).value(), file_sha256(www / "big.bin").value());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << nginx->access_log();
    EXPECT_EQ(lines[0].rfind("/slow/big.bin 200 \"-\" \"-\"", 0), 0u) << lines[0];
    // The entity tag of the first answer comes back, and nginx continues that file.
    EXPECT_EQ(lines[1].rfind(fmt::format("/big.bin 206 \"bytes={}-\" \"\\x22", kept), 0), 0u) << lines[1];
}

TEST_F(SlowNginxDownload, AFileReplacedOnTheServerIsFetchedAgainWhole)
{
    pause_midway();
    // The new file is longer: a plain range would append its tail to the old file's head.
    test_support::write_noise_file(www / "next.bin", GIB + MIB, 2);
    std::filesystem::rename(www / "next.bin", www / "big.bin");
    ASSERT_TRUE(download("/big.bin"));
    EXPECT_EQ(file_sha256(part).value(), file_sha256(www / "big.bin").value());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << nginx->access_log();
    EXPECT_EQ(lines[1].rfind("/big.bin 200 \"bytes=", 0), 0u) << lines[1];
}

// A server a test starts proves the port is its own by its own listening socket: a connection
// alone may reach another program's.
TEST(TestPorts, AServerHoldsItsOwnPortAndAClosedPortStaysClosed)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "www");
    auto started = Nginx::start(dir.path() / "www", dir.path() / "nginx");
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_TRUE(test_support::listens_on(started->process().pid(), started->port()));

    std::uint16_t taken = 0;
    {
        // Another server on this computer: reachable, but not nginx's.
        fakes::FakeHttpServer other;
        taken = other.port();
        EXPECT_TRUE(test_support::accepts(taken));
        EXPECT_FALSE(test_support::listens_on(started->process().pid(), taken));
        EXPECT_TRUE(test_support::listens_on(::getpid(), taken));
    }
    EXPECT_FALSE(test_support::listens_on(::getpid(), taken));

    // A server given port 0 tells no one its port; it is read from the server's own socket, over
    // IPv4 as nginx's and on IPv6's wildcard as node's.
    EXPECT_EQ(test_support::listening_port(started->process().pid()), started->port());
    EXPECT_EQ(test_support::listening_port(::getpid()), std::nullopt);
    {
        int const any = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 wildcard {};
        wildcard.sin6_family = AF_INET6;
        wildcard.sin6_addr = in6addr_any;
        socklen_t length = sizeof wildcard;
        ASSERT_EQ(::bind(any, reinterpret_cast<sockaddr*>(&wildcard), sizeof wildcard), 0);
        ASSERT_EQ(::listen(any, 1), 0);
        ASSERT_EQ(::getsockname(any, reinterpret_cast<sockaddr*>(&wildcard), &length), 0);
        EXPECT_EQ(test_support::listening_port(::getpid()), ntohs(wildcard.sin6_port));
        ::close(any);
    }
    EXPECT_EQ(test_support::listening_port(::getpid()), std::nullopt);

    test_support::ClosedPort const closed;
    ASSERT_TRUE(closed.port());
    EXPECT_FALSE(test_support::accepts(*closed.port()));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*closed.port());
    int const late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::bind(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "another program took the closed port";
    ::close(late);

    // A port held for a server: a plain bind is refused it, a server that binds as servers do
    // takes it and is reached.
    test_support::HeldPort const held;
    ASSERT_TRUE(held.port());
    address.sin_port = htons(*held.port());
    int const plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(plain);
    int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(server, 1), 0);
    EXPECT_TRUE(test_support::listens_on(::getpid(), *held.port()));
    EXPECT_TRUE(test_support::accepts(*held.port()));
    ::close(server);
}

} // namespace
} // namespace qlm::runtime
