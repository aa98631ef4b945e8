#include "server/http/session.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

namespace qlm::server::http::detail {
namespace {

// One connection served over a sequenced-packet socket pair: every send of the server is one
// record (answers here fit the socket's buffer whole), and one receive of the client takes
// exactly one record. So the records show how the
// server cut its answer into writes.
class SessionOverRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::array<int, 2> fds {};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds.data()), 0);
        m_client = fds[0];
        m_server = fds[1];
        m_serving = std::thread([this] {
            serve_connection(m_server, m_peer, std::stop_source(), m_service, m_options, m_budget);
            m_ended = true;
        });
    }

    void TearDown() override
    {
        if (m_client >= 0)
            ::close(m_client);
        if (m_serving.joinable())
            m_serving.join();
        ::close(m_server);
    }

    void send_record(std::string_view bytes) const
    {
        ASSERT_EQ(
            ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next record of the answer; empty once the server has closed its side.
    std::string next_record() const
    {
        std::string record(256 * 1024, '\0');
        auto const got = ::recv(m_client, record.data(), record.size(), 0);
        record.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return record;
    }

    // The client goes away; the connection's thread then ends.
    void close_client()
    {
        ::close(m_client);
        m_client = -1;
        m_serving.join();
    }

    Service m_service {
        .admit = [](Request const&) { return Admission {.body_limit = DEFAULT_BODY_LIMIT}; },
        .handle =
            [](Request& request) {
                if (request.path == "/none")
                    return Response::empty(204);
                if (request.path == "/headers") {
                    return Response {.status = 201,
                        .headers = {{"x-one", "a b"}, {"X-Two", " \ttrimmed \t"}, {"content-length", "99"},
                            {"bad name", "x"}, {"x-three", "line\r\nx-four: injected"},
                            {"connection", "upgrade"}},
                        .body = "ok"};
                }
                if (request.path == "/stream") {
                    return Response::streamed(200, {{"content-type", "text/event-stream"}},
                        [sent = false](std::stop_token const&) mutable -> Result<std::optional<std::string>> {
                            if (sent)
                                return std::optional<std::string>();
                            sent = true;
                            return std::optional<std::string>("x");
                        });
                }
                return Response::plain_text(200, request.path == "/big" ? std::string(8'000, 'x') : "hello");
            },
    };
    ServerOptions m_options {};
    BodyBudget m_budget {1024 * 1024};
    PeerAddress m_peer {"127.0.0.1", 1};
    int m_client = -1;
    int m_server = -1;
    std::thread m_serving;
    bool m_ended = false;
};

TEST_F(SessionOverRecords, EachAnswerLeavesInOneWrite)
{
    struct Case {
        std::string request;
        std::string body;
    };
    // Kept alive one after another on the same connection.
    Case const cases[] = {
        {"GET /small HTTP/1.1\r\nHost: a\r\n\r\n", "hello"},
        {"GET /big HTTP/1.1\r\nHost: a\r\n\r\n", std::string(8'000, 'x')},
        {"HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET /none HTTP/1.1\r\nHost: a\r\n\r\n", ""},
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.request);
        send_record(one.request);
        auto const record = next_record();
        auto const end_of_head = record.find("\r\n\r\n");
        ASSERT_NE(end_of_head, std::string::npos) << record;
        EXPECT_EQ(record.substr(end_of_head + 4), one.body);
    }
}

// The head byte for byte: the status line, the answer's own headers in their order (values without
// the white space around them; framing ones and ones that could write headers of their own left
// out), then the server's framing.
TEST_F(SessionOverRecords, TheHeadIsWrittenByteForByte)
{
    struct Case {
        std::string request;
        std::string first_record;
    };
    std::string const own = "x-one: a b\r\nX-Two: trimmed\r\n";
    // How long a kept-alive connection is kept resting for its client.
    std::string const told = "Keep-Alive: timeout=5\r\n";
    // Kept alive one after another; the last one closes.
    Case const cases[] = {
        {"GET /headers HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 201 Created\r\n" + own + "Content-Length: 2\r\n" + told + "\r\nok"},
        {"HEAD /headers HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 201 Created\r\n" + own + "Content-Length: 2\r\n" + told + "\r\n"},
        {"GET /headers HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            "HTTP/1.0 201 Created\r\n" + own + "Content-Length: 2\r\nConnection: keep-alive\r\n" + told
                + "\r\nok"},
        {"GET /none HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + told + "\r\n"},
        {"GET /stream HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n" + told
                + "\r\n"},
        {"GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello"},
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.request);
        send_record(one.request);
        EXPECT_EQ(next_record(), one.first_record);
        if (one.request.starts_with("GET /stream")) {
            EXPECT_EQ(next_record(), "1\r\nx\r\n");
            EXPECT_EQ(next_record(), "0\r\n\r\n");
        }
    }
    EXPECT_EQ(next_record(), "");
}

TEST_F(SessionOverRecords, AHeadThatComesInPiecesIsAnswered)
{
    send_record("GET /sm");
    send_record("all HTTP/1.1\r\nHo");
    send_record("st: a\r\n\r\n");
    auto const record = next_record();
    EXPECT_TRUE(record.starts_with("HTTP/1.1 200 OK\r\n")) << record;
    EXPECT_TRUE(record.ends_with("\r\n\r\nhello")) << record;
}

TEST_F(SessionOverRecords, AClientThatClosesBeforeAnyRequestEndsTheConnection)
{
    close_client();
    EXPECT_TRUE(m_ended);
}

} // namespace
} // namespace qlm::server::http::detail
