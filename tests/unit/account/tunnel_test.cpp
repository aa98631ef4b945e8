/*
 * Checks both ends of a call to another computer through the service's tunnel. The caller posts a
 * request record, takes status and headers from the first part of the reply and fetches later
 * parts as its reader asks for them. The called side polls for records, runs them against a local
 * server and sends the answer back in numbered parts. The fixture plays both sides in one process,
 * so a test must start Lab's poller before a call that needs a real answer. The tests of single
 * functions and of the reply stream do without the fixture and script their input.
 */
#include "tests/unit/account/fixture.hpp"

#include "core/account/tunnel.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/util/own_names.hpp"

#include <thread>

namespace qlm::account::test {
namespace {

using namespace std::chrono_literals;

// This computer calls "Lab", which the account lists as connected but with no address: every call
// goes through the fake service's tunnel. Lab's side is a poller with Lab's token that serves each
// tunnelled request against `lab_node`, a test server standing in for Lab's own HTTP server.
class TunnelTest : public AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        // The wrap key comes from the base fixture's sign-in and seals Lab's key below, so the
        // caller can open that key and send it as its bearer token.
        wrap = start_signed_in_with_wrap_key();
        service.accept_token("tok-lab");
        std::filesystem::create_directories(lab_dir.path());
        ASSERT_TRUE(config::save_secrets({{"account_token", "tok-lab"}}, lab_dir.path()));
        auto registered = request(service_client(), lab, "node_register",
            json::Object {{"name", "Lab"}, {"node_id", "lab-1"}, {"wrapped_key", *seal(wrap, "lab-key")}},
            true);
        ASSERT_TRUE(registered) << registered.error().message();
        service.set_tunnel_hold(1s);
    }

    void TearDown() override
    {
        // Assigning an empty jthread asks the old one to stop and joins it. This comes before the
        // base TearDown, since the thread still talks to the service.
        poller = {};
        AccountTest::TearDown();
    }

    // Lab polls and serves what it is sent, one request after another.
    void serve_on_lab(std::uint16_t port)
    {
        poller = std::jthread([this, port](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto answer = request(
                    long_poll_client(), lab, "tunnel_poll", json::Object {{"node_id", "lab-1"}}, true);
                if (!answer)
                    continue;
                for (auto const& item : (*answer)["requests"].array())
                    serve_tunnelled_request(lab, std::string(item["id"].string()), item["request"], port);
            }
        });
    }

    Result<NodeReply> call(std::string_view method, std::string_view path, HeaderPairs const& headers = {},
        std::string body = "")
    {
        return call_node(*engine, "lab-1", method, path, headers, std::move(body));
    }

    static std::string read_all(NodeReply& reply)
    {
        std::string all;
        while (auto piece = reply.next()) {
            if (!*piece)
                return all;
            all += **piece;
        }
        // An error leaves the loop and adds this marker, so a reply that broke off does not pass
        // for a complete one.
        return all + "<error>";
    }

    std::vector<json::Value> parts() const
    {
        std::vector<json::Value> out;
        for (auto const& sent : service.requests("tunnel_respond"))
            out.push_back(*json::parse(sent.body));
        return out;
    }

    static std::string decoded(json::Value const& part)
    {
        auto bytes = encoding::base64_decode(part["body"].string());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
    }

    std::vector<json::Value> tunnel_more_bodies() const
    {
        std::vector<json::Value> out;
        for (auto const& sent : service.requests("tunnel_more"))
            out.push_back(*json::parse(sent.body));
        return out;
    }

    Key wrap {};
    test_support::TempDir lab_dir;
    // Members are built in this order and destroyed in reverse: lab needs lab_dir's path, and
    // poller, declared last, is joined before lab_node goes away.
    OpTarget lab {service.base_url(), lab_dir.path()};
    fakes::FakeHttpServer lab_node;
    std::jthread poller;
};

TEST(TunnelParts, OrdinaryAnswersLeaveInPartsOfMoreThan64KiB)
{
    struct Case {
        std::size_t total;
        std::size_t piece;
        std::vector<std::size_t> parts;
    };
    // A part leaves once it holds more than 65,536 bytes. With pieces of 16,384, four make exactly
    // 65,536 and stay, the fifth makes 81,920 and goes; 200,000 - 2 * 81,920 leaves 36,160 for the
    // end.
    Case const cases[] = {
        {200'000, 16'384, {81'920, 81'920, 36'160}},
        {65'536, 16'384, {65'536}},
        {65'536, 65'536, {65'536}},
        {0, 1, {0}},
        {65'537, 65'537, {65'537, 0}},
    };
    // A body of exactly 65,536 waits for the end and leaves as the one last part, while 65,537
    // leaves at once and the end then needs an empty part of its own. An empty body still sends
    // one part.
    for (auto const& [total, piece, expected] : cases) {
        SCOPED_TRACE(total);
        std::size_t given = 0;
        std::vector<std::size_t> sizes;
        std::vector<bool> done;
        auto sent = send_plain_parts(
            [&]() -> Result<std::optional<std::string>> {
                if (given == total)
                    return std::optional<std::string>();
                auto const n = std::min(piece, total - given);
                given += n;
                return std::optional<std::string>(std::string(n, 'x'));
            },
            [&](std::string& bytes, bool last) -> Result<> {
                sizes.push_back(bytes.size());
                done.push_back(last);
                bytes.clear();
                return {};
            });
        ASSERT_TRUE(sent);
        EXPECT_EQ(sizes, expected);
        EXPECT_TRUE(done.back());
        EXPECT_EQ(std::ranges::count(done, true), 1);
    }
}

TEST_F(TunnelTest, ALargeAnswerComesThroughWholeWithItsStatusAndRelayedHeaders)
{
    std::string big(200'000, '\0');
    // The i / 251 term shifts the pattern every 251 bytes, so blocks lost or swapped on the way
    // show up. Zero bytes and bytes above 127 check that the body is carried as binary.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    // Of these headers two come back: the later cache-control wins, x-secret is not one that is
    // relayed, and content-disposition is dropped for its bytes outside ASCII.
    lab_node.on("POST", "/api/sessions/c/files")
        .reply(201, big,
            {{"content-type", "application/octet-stream"}, {"cache-control", "no-store"},
                {"cache-control", "private"}, {"x-secret", "1"},
                {"content-disposition", "attachment; f\xc3\xa9"}});
    serve_on_lab(lab_node.port());

    // The lower-case method is upper-cased only on Lab's side, the second content-type replaces
    // the first, and Host and the caller's own tunnel mark do not get through. The body's length
    // is given because it begins with a zero byte.
    auto reply = call("post", "/api/sessions/c/files?x=1",
        {{"content-type", "a"}, {"content-type", "application/json"}, {"Host", "evil"},
            {"X-Qlm-Tunnelled", "0"}, {"x-qlm-from", "node-me"}},
        std::string("\0body", 5));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->headers,
        (HeaderPairs {{"cache-control", "private"}, {"content-type", "application/octet-stream"}}));
    EXPECT_EQ(read_all(*reply), big);
    EXPECT_EQ(last_route_note("lab-1"), "reached through the web host (not directly on the network)");

    // The record carries Lab's key and one value per header name.
    auto const record = *json::parse(service.requests("tunnel_request").back().body);
    EXPECT_EQ(record["method"].string(), "post");
    EXPECT_EQ(record["headers"]["content-type"].string(), "application/json");
    EXPECT_EQ(record["headers"]["authorization"].string(), "Bearer lab-key");
    EXPECT_EQ(record["body"].string(), encoding::base64_encode(std::string_view("\0body", 5)));

    // Lab's server saw a POST without host override or length from the caller, marked as tunnelled.
    auto const seen = lab_node.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/sessions/c/files?x=1");
    EXPECT_EQ(seen.body, std::string("\0body", 5));
    EXPECT_EQ(seen.header("authorization"), "Bearer lab-key");
    EXPECT_EQ(seen.header("x-qlm-from"), "node-me");
    EXPECT_NE(seen.header("host"), "evil");
    // A lookup by name could hide a second mark, so the values are gathered under any letter case:
    // the caller's 0 must be gone, not just joined by a 1.
    std::vector<std::string> marks;
    for (auto const& [name, value] : seen.headers) {
        if (text::to_lower(name) == util::TUNNELLED_HEADER)
            marks.push_back(value);
    }
    EXPECT_EQ(marks, std::vector<std::string> {"1"});

    // Parts of more than 64 KiB, numbered, each with the same status and headers.
    auto const sent = parts();
    ASSERT_GE(sent.size(), 2U);
    std::size_t total = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        auto const bytes = decoded(sent[i]).size();
        total += bytes;
        EXPECT_EQ(sent[i]["seq"].u64(), i);
        EXPECT_EQ(sent[i]["status"].u64(), 201U);
        EXPECT_EQ(sent[i]["headers"],
            json::Value(
                json::Object {{"cache-control", "private"}, {"content-type", "application/octet-stream"}}));
        EXPECT_EQ(sent[i]["done"].bool_value(), i + 1 == sent.size());
        if (i + 1 < sent.size()) {
            EXPECT_GT(bytes, 65'536U);
        }
    }
    EXPECT_EQ(total, big.size());
}

TEST_F(TunnelTest, AnEventStreamLeavesEventByEvent)
{
    // Each event is written once the part before it has reached the service.
    int written = 0;
    lab_node.on("POST", "/api/sessions/c/send")
        .stream(200,
            [&](std::stop_token const&) -> std::optional<std::string> {
                // Event n waits until n parts have arrived, so events gathered into one part would
                // stall here and cut the stream short. The wait stands before the check for 3, so
                // the end too comes after the third part and gets a part of its own.
                if (!service.wait_for("tunnel_respond", static_cast<std::size_t>(written), 20s)
                    || written == 3)
                    return std::nullopt;
                return fmt::format("data: {{\"n\":{}}}\n\n", written++);
            },
            {{"content-type", "text/event-stream; charset=utf-8"}});
    serve_on_lab(lab_node.port());
    auto reply = call("POST", "/api/sessions/c/send", {{"content-type", "application/json"}}, "{}");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(read_all(*reply), "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
    auto const sent = parts();
    ASSERT_EQ(sent.size(), 4U);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(decoded(sent[i]), fmt::format("data: {{\"n\":{}}}\n\n", i));
    EXPECT_EQ(sent[3]["body"].string(), "");
    EXPECT_TRUE(sent[3]["done"].bool_value());
}

TEST_F(TunnelTest, OnlyInterfaceCallsAndBrandImagesAreServed)
{
    lab_node.on("GET", "/brand/logo.png").reply(200, "png", {{"content-type", "image/png"}});
    lab_node.on("GET", "/api/node").reply(200, "{}", {{"content-type", "application/json"}});
    serve_on_lab(lab_node.port());
    // Dot segments would climb out of the two prefixes once folded, so they are refused too.
    for (auto const* path : {"/", "/apix", "/API/", "/brand", "/index.html", "/api/../mcp", "/brand/../mcp",
             "/api/%2e%2e/mcp", "/brand/%2E%2E/mcp", "/api/./node", "/api/node/.%2e?x=1"}) {
        SCOPED_TRACE(path);
        // The count from before the request tells this path's refusal from the earlier ones, so
        // that back() below reads the right part.
        auto const before = service.requests("tunnel_respond").size();
        // Sent by the service as another computer's request would be.
        auto opened = request(service_client(), OpTarget {service.base_url(), paths.account_dir},
            "tunnel_request", json::Object {{"method", "GET"}, {"node_id", "lab-1"}, {"path", path}}, true);
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(service.wait_for("tunnel_respond", before + 1));
        auto const part = parts().back();
        EXPECT_EQ(part["status"].u64(), 403U);
        EXPECT_EQ(part["body"].string(), "");
        EXPECT_EQ(part["headers"], json::Value(json::Object {}));
        EXPECT_TRUE(part["done"].bool_value());
    }
    EXPECT_TRUE(lab_node.requests().empty());
    auto logo = call("GET", "/api/node");
    ASSERT_TRUE(logo);
    EXPECT_EQ(read_all(*logo), "{}");
    auto served
        = request(service_client(), OpTarget {service.base_url(), paths.account_dir}, "tunnel_request",
            json::Object {{"method", "PATCH"}, {"node_id", "lab-1"}, {"path", "/brand/logo.png"}}, true);
    ASSERT_TRUE(served);
    // A brand image is fetched with GET whatever method the record names; here it was PATCH.
    EXPECT_EQ(lab_node.requests().back().method, "GET");
    EXPECT_EQ(parts().back()["status"].u64(), 200U);
}

TEST_F(TunnelTest, ACallThatGetsNoAnswerSendsA502Part)
{
    std::uint16_t closed = 0;
    {
        // The server is closed again at the end of this block, which leaves a port number it no
        // longer listens on.
        fakes::FakeHttpServer gone;
        closed = gone.port();
    }
    serve_on_lab(closed);
    auto reply = call("GET", "/api/node");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 502);
    EXPECT_FALSE(read_all(*reply).empty());
    EXPECT_EQ(parts().size(), 1U);
}

TEST_F(TunnelTest, BrokenRepliesEndWithTheirSentence)
{
    lab_node.on("GET", "/api/big").reply(200, std::string(300'000, 'b'));
    serve_on_lab(lab_node.port());

    // A part that is not base64 ends the reply after the parts before it.
    service.damage_tunnel_part(1);
    auto damaged = call("GET", "/api/big");
    ASSERT_TRUE(damaged) << damaged.error().message();
    // The first part is sound and is handed over before the damage in part 1 is met. After the
    // error the stream reports a plain end, not the error again.
    EXPECT_EQ(damaged->next()->value(), decoded(parts()[0]));
    auto ended = damaged->next();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), TUNNEL_REPLY_DAMAGED);
    EXPECT_FALSE(damaged->next()->has_value());

    // Parts that never come: nine empty answers in a row, then the sentence.
    service.damage_tunnel_part(99);
    // The damage now waits for a part 99 that no reply here reaches (300,000 bytes in parts of
    // more than 65,536 make five at most), so the parts held back are the only trouble.
    service.withhold_tunnel_parts(1);
    auto stalled = call("GET", "/api/big");
    ASSERT_TRUE(stalled) << stalled.error().message();
    // Shortened after the call, so the first part still had a second to arrive, while the nine
    // empty fetches take about 180 ms in all.
    service.set_tunnel_hold(20ms);
    auto const more_before = service.requests("tunnel_more").size();
    ASSERT_TRUE(stalled->next());
    auto stopped = stalled->next();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), TUNNEL_STOPPED_ANSWERING);
    EXPECT_EQ(service.requests("tunnel_more").size() - more_before, 9U);
    EXPECT_FALSE(stalled->next()->has_value());

    // A reader that drops the reply after its first part asks nothing more.
    service.set_tunnel_hold(1s);
    std::size_t before = 0;
    {
        auto dropped = call("GET", "/api/big");
        ASSERT_TRUE(dropped);
        // Counted before the read: the first part came with the call, so neither reading it nor
        // dropping the reply may fetch.
        before = service.requests("tunnel_more").size();
        ASSERT_TRUE(dropped->next());
    }
    EXPECT_EQ(service.requests("tunnel_more").size(), before);
}

TEST_F(TunnelTest, AComputerThatNeverTakesTheCallIsNotReached)
{
    service.set_tunnel_hold(20ms);
    auto reply = call("GET", "/api/node");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
        "Lab did not answer, directly or through the web host, within about 45 seconds. It shows as "
        "connected, "
        "so it may be busy loading a model; try again in a moment.");
    EXPECT_EQ(service.requests("tunnel_more").size(), 1U);
    // -1 says that no part has come yet, since numbers start at 0.
    EXPECT_EQ(tunnel_more_bodies()[0]["after"].as_i64(), -1);
    EXPECT_EQ(last_route_note("lab-1"), "not reached: " + reply.error().message());

    // A caller's limit holds the tunnel's long polls too.
    service.set_tunnel_hold(20s);
    // With 300 ms against a hold of 20 s, the call can only end early if the limit reaches the
    // long poll itself. It then fails as a Timeout.
    auto limited = call_node_with_timeout(300ms, *engine, "lab-1", "GET", "/api/node", {}, "");
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().is(ErrorKind::Timeout)) << limited.error().message();
}

TEST_F(TunnelTest, TheFirstChunkGivesStatusAndHeadersAndLaterFetchesStartAfterTheLargestPart)
{
    struct Case {
        char const* status;
        std::uint16_t expected;
    };
    // A status that is text, null or negative falls back to 200. 65737 is cut to 16 bits, 65737 -
    // 65536 = 201, and 404 passes as it is.
    Case const cases[] = {{R"("201")", 200}, {"null", 200}, {"-3", 200}, {"65737", 201}, {"404", 404}};
    for (auto const& [status, expected] : cases) {
        SCOPED_TRACE(status);
        service.set_answer("tunnel_request", 200,
            fmt::format(
                R"({{"id":"t1","chunks":[{{"seq":0,"status":{},"headers":{{"Content-Type":"text/plain",)"
                R"("cache-control":5,"x-other":"1"}},"body":"YQ=="}},{{"seq":2,"body":7}},{{"seq":1,"body":"Yg=="}}]}})",
                status));
        service.set_answer("tunnel_more", 200, R"({"chunks":[{"seq":3,"body":"Yw==","done":true}]})");
        auto reply = call("GET", "/api/node");
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, expected);
        EXPECT_EQ(reply->headers, (HeaderPairs {{"Content-Type", "text/plain"}}));
        // The bodies join in the order sent, and the one that is the number 7 adds nothing. The
        // next fetch goes on from 2, the largest number of the batch, though part 1 stood last in
        // it.
        EXPECT_EQ(read_all(*reply), "abc");
        EXPECT_EQ(tunnel_more_bodies().back()["after"].as_i64(), 2);
        EXPECT_EQ(tunnel_more_bodies().back()["id"].string(), "t1");
    }

    // A first batch that ends with done asks nothing more.
    auto const before = service.requests("tunnel_more").size();
    service.set_answer("tunnel_request", 200, R"({"id":"t2","chunks":[{"seq":0,"body":"","done":true}]})");
    auto whole = call("GET", "/api/node");
    ASSERT_TRUE(whole);
    EXPECT_EQ(read_all(*whole), "");
    EXPECT_EQ(service.requests("tunnel_more").size(), before);

    // A failing fetch ends the body with its error.
    service.set_answer("tunnel_request", 200, R"({"id":"t3","chunks":[{"seq":0,"body":"YQ=="}]})");
    service.set_answer("tunnel_more", 500, R"({"error":"gone"})");
    auto failing = call("GET", "/api/node");
    ASSERT_TRUE(failing);
    EXPECT_EQ(**failing->next(), "a");
    auto broke = failing->next();
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().message(), "gone");
    EXPECT_FALSE(failing->next()->has_value());
}

// The stream of a tunnelled body read against scripted "tunnel_more" answers: what the reader gets
// piece by piece and the `after` each fetch sends.
TEST(TunnelStream, PiecesArriveInTheOrderSentAndTheFetchesFollowTheLargestNumber)
{
    std::string const empty = R"({"chunks":[]})";
    struct Case {
        char const* name;
        std::vector<std::string> answers;
        std::vector<std::string> read; // pieces, then "<end>" or the error's text
        std::vector<std::int64_t> afters;
    };
    // Nine empty answers in a row end a reply, so eight are the most it bears. A part in between
    // starts the count anew, which is why eight more can follow.
    std::vector<std::string> idle_then_more(8, empty);
    idle_then_more.push_back(R"({"chunks":[{"seq":0,"body":"eA=="}]})");
    idle_then_more.insert(idle_then_more.end(), 8, empty);
    idle_then_more.push_back(R"({"chunks":[{"seq":1,"body":"","done":true}]})");
    // Nine fetches go out before part 0 is in hand, eight empty and the one that brings it, and
    // nine more after it.
    std::vector<std::int64_t> idle_afters(9, -1);
    idle_afters.insert(idle_afters.end(), 9, 0);
    // A piece is handed over even when empty, and the end comes on the read after the one marked
    // done. The text "7" counts as number 0, since the next fetch sends 0, and 2.5 does not raise
    // that to 2. Nothing is sorted or dropped as a repeat: part 2 sent twice is read twice.
    Case const cases[] = {
        {"a last empty piece", {R"({"chunks":[{"seq":3,"body":"YWI="},{"seq":4,"body":"","done":true}]})"},
            {"ab", "", "<end>"}, {-1}},
        {"eight empty answers twice", idle_then_more, {"x", "", "<end>"}, idle_afters},
        {"numbers that are no whole numbers",
            {R"({"chunks":[{"seq":"7","body":"YQ=="}]})", R"({"chunks":[{"seq":2.5,"body":"Yg=="}]})",
                R"({"chunks":[{"seq":1,"body":"","done":true}]})"},
            {"a", "b", "", "<end>"}, {-1, 0, 0}},
        {"out of order and repeated",
            {R"({"chunks":[{"seq":2,"body":"Yg=="},{"seq":1,"body":"YQ=="}]})",
                R"({"chunks":[{"seq":2,"body":"Yg=="},{"seq":3,"body":"","done":true}]})"},
            {"b", "a", "b", "", "<end>"}, {-1, 2}},
        {"a damaged body", {R"({"chunks":[{"seq":0,"body":"YQ=="},{"seq":1,"body":"%%%"}]})"},
            {"a", TUNNEL_REPLY_DAMAGED, "<end>"}, {-1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        ASSERT_TRUE(config::save_secrets({{"account_token", "tok"}}, dir.path()));
        fakes::FakeHttpServer service;
        auto route = service.on("POST", "/api.php?op=tunnel_more");
        for (auto const& answer : c.answers)
            route.reply(200, answer, {{"content-type", "application/json"}});
        auto next = tunnel_reply_stream(OpTarget {service.url("/"), dir.path()}, "t1", TunnelParts {});
        std::vector<std::string> read;
        // The bound stops a stream that never ends, while an error does not stop the loop, so the
        // read after it is checked to be the end.
        while (read.size() < c.read.size()) {
            auto piece = next();
            read.push_back(!piece ? piece.error().message() : *piece ? **piece : std::string("<end>"));
            if (piece && !*piece)
                break;
        }
        EXPECT_EQ(read, c.read);
        std::vector<std::int64_t> afters;
        for (auto const& sent : service.requests()) {
            auto body = json::parse(sent.body);
            ASSERT_TRUE(body);
            EXPECT_EQ((*body)["id"].string(), "t1");
            afters.push_back((*body)["after"].as_i64().value_or(-99));
        }
        EXPECT_EQ(afters, c.afters);
    }
}

TEST(TunnelHeaders, JsonHeadersKeepTheRelayedTextValuesInNameOrder)
{
    auto const headers = *json::parse(
        R"({"x":"1","content-type":"a","Cache-Control":"b","content-disposition":true,"CONTENT-DISPOSITION":"c"})");
    // Names keep their letter case and sort by byte, so capital O comes before small a and
    // CONTENT-DISPOSITION before Cache-Control. Of the two dispositions the one whose value is
    // true is dropped for not being text, and x is not relayed.
    EXPECT_EQ(json_forwardable_headers(headers),
        (HeaderPairs {{"CONTENT-DISPOSITION", "c"}, {"Cache-Control", "b"}, {"content-type", "a"}}));
    EXPECT_TRUE(json_forwardable_headers(json::Value(json::Array {})).empty());
}

} // namespace
} // namespace qlm::account::test
