// A streamed answer through the node's three layers on a real socket: its frames leave one by
// one, it counts as a change as soon as its head is out, and a caller that goes away stops it.

#include "core/http/http_client.hpp"
#include "core/threads/channel.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "server/http/sse.hpp"
#include "server/middleware/access_key.hpp"
#include "server/middleware/change_tracking.hpp"
#include "server/middleware/cors.hpp"
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qlm::server {
namespace {

// The route handler makes a channel, parks the sender here for the test and answers with the
// receiver, so the test decides when a frame exists. The handler and layer callbacks capture
// `this`, so the node must outlive its server and stay at one address.
struct StreamingNode {
    StreamingNode()
    {
        auto router = std::make_shared<Router>();
        QLM_MUST(router->add(Method::Post, "/api/sessions/:id/send", [this](http::Request&) {
            auto [sender, receiver] = make_channel<json::Value>(1);
            {
                // The handler and take_sender run on different threads, so the optional is touched
                // under the mutex.
                std::lock_guard lock(mutex);
                // `this->` is needed because the structured binding above hides the member of the
                // same name.
                this->sender.emplace(std::move(sender));
            }
            return api::sse_response(std::move(receiver));
        }));
        router->add_layer<middleware::ChangeTracking>([this] { ++changes; },
            [this]() -> std::function<void()> { return [this] { ++nudges; }; },
            [](std::string_view) { return middleware::Changes::Syncs; });
        router->add_layer<middleware::AccessKey>([] { return middleware::AccessSettings {.port = 1}; },
            [](std::string_view) { return middleware::Access::Key; },
            [](std::filesystem::path const&) -> Result<config::Secrets> { return config::Secrets {}; });
        router->add_layer<middleware::Cors>();
        // Port 0 lets the system pick a free port, which open_send then reads back from the
        // server.
        auto listener = QLM_MUST(http::Listener::bind("127.0.0.1", 0));
        server = QLM_MUST(http::Server::start(std::move(listener), make_service(router)));
    }

    // Polls until the handler has stored a sender, with no time limit, so a request must have been
    // opened first. The exchange empties the slot, so a second call waits for another request.
    ChannelSender<json::Value> take_sender()
    {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (sender)
                    return std::move(*std::exchange(sender, std::nullopt));
            }
            // The lock is released by now, so the handler can get in.
            std::this_thread::yield();
        }
    }

    std::mutex mutex;
    std::optional<ChannelSender<json::Value>> sender;
    std::atomic<int> changes {0};
    std::atomic<int> nudges {0};
    // Declared last and so destroyed first, before the mutex, slot and counters that its callbacks
    // use.
    std::unique_ptr<http::Server> server;
};

Result<qlm::http::Stream> open_send(StreamingNode const& node)
{
    qlm::http::Request request {.method = "POST",
        .url = fmt::format("http://127.0.0.1:{}/api/sessions/s1/send", node.server->port())};
    request.options = {.connect_timeout = std::chrono::seconds(10), .idle_timeout = std::chrono::seconds(30)};
    return qlm::http::open(request);
}

// A failed read and a missing chunk both record a failure and give an empty string, so the
// caller's comparison fails too instead of dereferencing nothing.
std::string next_frame(qlm::http::Stream& stream)
{
    auto chunk = stream.next_chunk();
    EXPECT_TRUE(chunk && *chunk);
    return chunk && *chunk ? **chunk : std::string();
}

TEST(StreamThroughLayers, FramesLeaveOneByOneAndTheChangeCountsAtTheHead)
{
    StreamingNode node;
    auto stream = open_send(node);
    ASSERT_TRUE(stream) << stream.error().full_text();
    auto sender = node.take_sender();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().get("access-control-allow-origin"), "*");
    // Nothing has been sent through the channel yet, so this count cannot come from a frame.
    EXPECT_EQ(node.changes.load(), 1) << "counted before the first frame";
    EXPECT_EQ(node.nudges.load(), 1);

    for (int n = 0; n < 3; ++n) {
        // Each frame is read before the next is made: nothing waits to be gathered.
        ASSERT_TRUE(sender.send(json::Object {{"n", n}}));
        EXPECT_EQ(next_frame(*stream), fmt::format("data: {{\"n\":{}}}\n\n", n));
    }
    {
        // Moving the sender into this block destroys it at the brace, which ends the stream;
        // otherwise read_all would keep waiting for frames.
        auto done = std::move(sender);
    }
    auto rest = stream->read_all();
    ASSERT_TRUE(rest) << rest.error().full_text();
    EXPECT_EQ(*rest, "");
    EXPECT_EQ(node.changes.load(), 1);
}

TEST(StreamThroughLayers, CallerThatGoesAwayStopsTheSender)
{
    StreamingNode node;
    // The stream is local to the lambda and closes on return, while the sender survives it.
    // Reading one frame first proves that the stream was running.
    auto sender = [&] {
        auto stream = open_send(node);
        EXPECT_TRUE(stream);
        auto taken = node.take_sender();
        EXPECT_TRUE(taken.send(json::Object {{"n", 0}}));
        EXPECT_EQ(next_frame(*stream), "data: {\"n\":0}\n\n");
        return taken;
    }();
    // The caller is gone: within a few sends the channel is closed for the sender.
    Result<> sent = {};
    // Sends may still succeed before the disconnect is noticed, so the loop repeats until one
    // fails or 20 seconds pass.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent && std::chrono::steady_clock::now() < deadline)
        sent = sender.send(json::Object {{"n", 1}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::Closed);
}

} // namespace
} // namespace qlm::server
