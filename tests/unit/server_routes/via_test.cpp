/*
 * Covers passing requests on to another computer of the same account: working out the forwarded
 * path, choosing which headers go along, and relaying whole calls and speech. The first tests call
 * plain functions. The others use ViaTest, where a fake account service lists a fake server, lab,
 * together with its key sealed under the wrap key; sign_in must run first so that the engine can
 * find lab and open that key. Many checks look at what lab received as well as at the answer.
 */
#include "server/routes/via.hpp"

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <array>

namespace qlm::api::test {
namespace {

TEST(ViaPath, TheRestOfTheRawPathTravelsWithItsQuery)
{
    struct Case {
        char const* path;
        std::optional<std::string> query;
        char const* forwarded;
    };
    // Escapes are kept as written: decoding a%2Fb would turn one path segment into two. An empty
    // query still leaves its question mark, while no query leaves none. Only the first via prefix
    // is removed, so a nested one reaches the next computer whole.
    std::vector<Case> const cases {
        {"/api/via/abc/api/sessions", "limit=5", "/api/sessions?limit=5"},
        {"/api/via/abc/api/changes", std::nullopt, "/api/changes"},
        {"/api/via/abc/api/x", "", "/api/x?"},
        {"/api/via/My%20PC/api/a%2Fb", std::nullopt, "/api/a%2Fb"},
        {"/api/via/abc/api/via/def/api/node", std::nullopt, "/api/via/def/api/node"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(via_forwarded_path(c.path, c.query), c.forwarded);
    }
}

TEST(ViaPath, OnlyTheContentTypeAndAcceptOfVisibleTextTravel)
{
    // Names match whatever their case and come out in the spelling of this list, so the
    // authorization and cookie headers stay behind.
    std::array<std::string_view, 2> const names {"content-type", "accept"};
    qlm::http::Headers const headers {{"Authorization", "Bearer x"}, {"Cookie", "c=1"},
        {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    EXPECT_EQ(proxy_header_pairs(headers, names),
        (std::vector<std::pair<std::string, std::string>> {
            {"content-type", "application/json"}, {"accept", "text/event-stream"}}));
    // The two escaped bytes are a letter outside ASCII. The whole header is dropped, not cut or
    // cleaned.
    qlm::http::Headers const odd {{"Content-Type", "text/plain; name=\xc3\xa9"}};
    EXPECT_TRUE(proxy_header_pairs(odd, names).empty());
}

// This computer signed in; the account lists "lab", a fake server on 127.0.0.1.
class ViaTest : public RouteTest {
protected:
    // The extra settings follow the account table, so they can open tables of their own.
    void sign_in(std::string const& more = "")
    {
        start("\n[account]\nservice_url = \"" + service.base_url() + "\"\n" + more);
        service.accept_token("tok");
        // The same wrap key is saved as a secret and used to seal lab's key below; if the two
        // differed, lab's key could not be opened.
        auto const wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
        ASSERT_TRUE(config::save_secrets(
            {{"account_token", "tok"}, {"wrap_key", encoding::hex_encode(wrap)}}, paths.account_dir));
        service.set_answer("nodes", 200,
            R"({"nodes":[{"node_id":"lab","name":"Lab","online":true,"addresses":["127.0.0.1:)"
                + std::to_string(lab.port()) + R"("],"wrapped_key":")" + *account::seal(wrap, "lab-key")
                + R"("}]})");
        // One test signs in several times, so answers remembered from an earlier round must not be
        // used again.
        account::clear_answer_cache();
        account::clear_nodes_cache();
    }

    // The node parameter is fixed to lab and is not read from the path, so paths given here should
    // name lab as well.
    static server::http::Request via(std::string method, std::string path, std::string body = "")
    {
        auto out = request(std::move(method), std::move(body), {{"node", "lab"}});
        out.path = std::move(path);
        return out;
    }

    static std::string drained(server::http::Response& response)
    {
        if (!response.is_streamed())
            return response.body;
        std::string out;
        std::stop_source stop;
        // Reading stops when the stream fails or ends, and the text so far is returned either way.
        // A broken stream therefore shows up as a shorter body.
        while (auto piece = response.stream(stop.get_token())) {
            if (!*piece)
                break;
            out += **piece;
        }
        return out;
    }

    fakes::FakeAccountService service;
    fakes::FakeHttpServer lab;
};

TEST_F(ViaTest, AnswersComeBackAsTheyAreAndFailuresAsTheirSentence)
{
    sign_in();
    lab.on("POST", "/api/x").reply(404, R"({"error":"nope"})", {{"content-type", "application/json"}});
    auto request = via("POST", "/api/via/lab/api/x", R"({"a":1})");
    auto answer = any_via(engine, request);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(drained(answer), R"({"error":"nope"})");
    // Lab is given its own unsealed key, not the account token "tok".
    EXPECT_EQ(lab.requests().back().header("authorization"), "Bearer lab-key");
    EXPECT_EQ(lab.requests().back().body, R"({"a":1})");

    // Neither a page, nor a path that would name another one once its dot segments were folded.
    auto const sent_before = lab.requests().size();
    // Folding the dots would turn /api/../mcp into /mcp, which is outside the interface; the
    // escaped forms mean the same. The unchanged request count afterwards shows that the refusal
    // comes before anything is sent.
    for (auto const* path :
        {"/api/via/lab/index.html", "/api/via/lab/api/../mcp", "/api/via/lab/api/./via/lab/api/node",
            "/api/via/lab/api/%2e%2e/mcp", "/api/via/lab/api/%2E/via/lab/api/node"}) {
        SCOPED_TRACE(path);
        auto outside = via("GET", path);
        auto refused = any_via(engine, outside);
        EXPECT_EQ(refused.status, 502);
        EXPECT_EQ(refused.body, R"({"error":"not an interface call"})");
    }
    EXPECT_EQ(lab.requests().size(), sent_before);

    ASSERT_TRUE(config::update_secrets(paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets.erase("wrap_key");
        return {};
    }));
    // Without this the node list read earlier, when the wrap key was still there, could be used
    // and hide the locked state.
    account::clear_nodes_cache();
    auto again = via("GET", "/api/via/lab/api/node");
    auto locked = any_via(engine, again);
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(locked.body, R"({"error":"locked","locked":true})");
}

TEST_F(ViaTest, SpeechGoesToTheComputerThatSharesItsEngine)
{
    struct Case {
        char const* name;
        std::string settings;
        bool forwarded_here;
        std::optional<int> status; // none: served here
        std::string body;
    };
    std::vector<Case> const cases {
        {"no speech computer", "", false, std::nullopt, ""},
        {"an empty speech computer", "[speech]\non_node = \"\"\n", false, std::nullopt, ""},
        {"sent on", "[speech]\non_node = \"lab\"\n", false, 200, "spoken"},
        {"forwarded to a sharing computer", "[speech]\non_node = \"lab\"\n", true, std::nullopt, ""},
        {"forwarded to one that does not share", "[media]\ndefaults_fixed = true\nshare = false\n", true, 400,
            R"({"error":"That computer does not share its engine with your other devices. Switch it on there in Settings › Picture, video, music."})"},
    };
    lab.on("POST", "/api/speech/speak").reply(200, "spoken", {{"content-type", "audio/wav"}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(c.settings);
        qlm::http::Headers headers;
        // Any value marks the call as already forwarded here; the relay itself sends "1". Such a
        // call is served or refused on the spot even with on_node set, so two computers cannot
        // pass it back and forth.
        if (c.forwarded_here)
            headers.add("x-qlm-for-device", "yes");
        auto answer
            = relay_to_engine_device(engine, headers, "/api/speech/speak", "application/json", R"({"t":1})");
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        if (!answer)
            continue;
        EXPECT_EQ(answer->status, *c.status);
        EXPECT_EQ(drained(*answer), c.body);
    }
    // Only the "sent on" case gets its answer from lab, so the last request there is the one it
    // made.
    auto const sent = lab.requests().back();
    EXPECT_EQ(sent.header("x-qlm-for-device"), "1");
    EXPECT_EQ(sent.header("content-type"), "application/json");
}

} // namespace
} // namespace qlm::api::test
