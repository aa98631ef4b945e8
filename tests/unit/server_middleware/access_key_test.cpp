#include "server/middleware/access_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qlm::server::middleware {
namespace {

constexpr std::uint16_t PORT = 7788;
constexpr char const* REFUSED = R"({"error":"access key required"})";
// A path the route table opens to every caller, as it does a webhook's.
constexpr std::string_view OPEN_PATH = "/api/hooks/abc";

struct Settings {
    std::string bind = "0.0.0.0";
    bool require_auth = false;
};

// A request as the server hands it over: its peer, and the headers and target a caller sent.
struct Call {
    char const* peer = "127.0.0.1";
    char const* path = "/api/sessions";
    char const* host = "127.0.0.1:7788";
    char const* origin = nullptr;
    char const* authorization = nullptr;
    char const* query = nullptr;
    char const* fetch_site = nullptr;
    // Set by the tunnel on the calls it carries in from another computer.
    bool tunnelled = false;
};

struct Outcome {
    int status;
    std::string body;
    int inner_calls;
    int secret_loads;
    int name_lists;
};

Outcome run(Settings const& setup, Call const& call, config::Secrets secrets = {{"api_key_laptop", "k-123"}},
    bool secrets_fail = false)
{
    int secret_loads = 0;
    int name_lists = 0;
    AccessKey const layer(
        [&] {
            return AccessSettings {
                .server = {.bind = setup.bind, .port = PORT, .require_auth = setup.require_auth},
                .port = PORT,
                .account_dir = "/nowhere",
            };
        },
        // The route table's rule, as it holds for these paths.
        [](std::string_view path) { return path == OPEN_PATH ? Access::Open : Access::Key; },
        [&](std::filesystem::path const&) -> Result<config::Secrets> {
            ++secret_loads;
            if (secrets_fail)
                return fail(Error("cannot read secrets.toml"));
            return secrets;
        },
        [&] {
            ++name_lists;
            return OwnNames {.names = {"desk-7", "192.168.1.20", "fe80::1"}};
        });

    http::Request request {.method = "GET", .path = call.path};
    if (call.query)
        request.query = call.query;
    if (call.host)
        request.headers.add("Host", call.host);
    if (call.origin)
        request.headers.add("Origin", call.origin);
    if (call.authorization)
        request.headers.add("Authorization", call.authorization);
    if (call.fetch_site)
        request.headers.add("Sec-Fetch-Site", call.fetch_site);
    if (call.tunnelled)
        request.headers.add("X-Qlm-Tunnelled", "1");
    request.peer = {.address = call.peer, .port = 50000};

    // The head alone is admitted or refused.
    int inner_calls = 0;
    auto refusal = layer.admit(request, [&](http::Request const&) -> std::optional<http::Response> {
        ++inner_calls;
        return std::nullopt;
    });
    auto response = refusal ? std::move(*refusal) : http::Response::plain_text(200, "handled");
    return {response.status, response.body, inner_calls, secret_loads, name_lists};
}

TEST(AccessKey, Matrix)
{
    struct Case {
        char const* name;
        Settings setup;
        Call call;
        bool passes;
    };
    Case const cases[] = {
        {"loopback", {}, {}, true},
        {"IPv6 loopback", {}, {.peer = "::1", .host = "[::1]:7788"}, true},
        {"127.0.0.5", {}, {.peer = "127.0.0.5", .host = "127.0.0.5:7788"}, true},
        {"127.0.0.5 under another loopback host", {}, {.peer = "127.0.0.5", .host = "localhost"}, true},
        {"IPv4 loopback in IPv6 form (a node bound to ::)", {}, {.peer = "::ffff:127.0.0.1"}, true},
        {"another computer in IPv6 form", {}, {.peer = "::ffff:192.168.1.30"}, false},
        {"no peer address", {}, {.peer = ""}, false},
        {"another computer", {}, {.peer = "192.168.1.30", .host = "192.168.1.20:7788"}, false},
        {"another computer with the key", {},
            {.peer = "192.168.1.30", .host = "192.168.1.20:7788", .authorization = "Bearer k-123"}, true},
        {"another computer, key in the query", {},
            {.peer = "192.168.1.30", .host = "192.168.1.20:7788", .query = "a=1&key=k-123"}, true},
        {"another computer, wrong key", {},
            {.peer = "192.168.1.30", .host = "192.168.1.20:7788", .authorization = "Bearer k-12"}, false},
        {"trailing space after the key", {}, {.peer = "192.168.1.30", .authorization = "Bearer k-123 "},
            false},
        {"lower-case scheme is no key, the query decides", {},
            {.peer = "192.168.1.30", .authorization = "bearer k-123", .query = "key=k-123"}, true},
        {"header wins over the query, wrong or not", {},
            {.peer = "192.168.1.30", .authorization = "Bearer nope", .query = "key=k-123"}, false},
        {"first key= piece counts", {}, {.peer = "192.168.1.30", .query = "key=nope&key=k-123"}, false},
        {"query key is not percent-decoded", {}, {.peer = "192.168.1.30", .query = "key=k%2D123"}, false},
        {"own page from this computer", {}, {.origin = "http://127.0.0.1:7788"}, true},
        {"own page under localhost", {}, {.host = "localhost:7788", .origin = "http://localhost:7788"}, true},
        {"own host name", {}, {.peer = "127.0.1.1", .host = "DESK-7:7788", .origin = "http://desk-7:7788"},
            true},
        {"foreign Host (DNS rebinding)", {}, {.host = "evil.example:7788"}, false},
        {"Host of a name that begins localhost", {}, {.host = "localhost.evil:7788"}, false},
        {"Host with a trailing dot", {}, {.host = "localhost.:7788"}, false},
        {"IPv4 Host with a trailing dot", {}, {.host = "127.0.0.1.:7788"}, false},
        {"upper-case Host", {}, {.host = "LOCALHOST:7788"}, true},
        {"Host with user info", {}, {.host = "evil@127.0.0.1:7788"}, false},
        {"IPv4-mapped Host", {}, {.host = "[::ffff:127.0.0.1]:7788"}, false},
        {"Origin with user info", {}, {.origin = "http://127.0.0.1:7788@evil.example"}, false},
        {"Origin of a name that begins localhost", {}, {.origin = "http://localhost.evil:7788"}, false},
        {"Origin over https", {}, {.origin = "https://127.0.0.1:7788"}, false},
        {"Origin with a path", {}, {.origin = "http://127.0.0.1:7788/x"}, false},
        {"foreign Host with the key", {}, {.host = "evil.example:7788", .authorization = "Bearer k-123"},
            true},
        {"foreign Origin", {}, {.origin = "https://evil.example"}, false},
        {"Origin of another local page", {}, {.origin = "http://127.0.0.1:3000"}, false},
        {"Origin null", {}, {.origin = "null"}, false},
        {"foreign Origin with the key in the query", {},
            {.origin = "https://evil.example", .query = "key=k-123"}, true},
        {"no Host header (a program)", {}, {.host = nullptr}, true},
        {"own page says same-origin", {}, {.origin = "http://127.0.0.1:7788", .fetch_site = "same-origin"},
            true},
        {"typed or opened by the person", {}, {.fetch_site = "none"}, true},
        {"a picture of another page", {}, {.fetch_site = "cross-site"}, false},
        {"another page of this site", {}, {.fetch_site = "same-site"}, false},
        {"fetch site compared as sent", {}, {.fetch_site = "Same-Origin"}, false},
        {"another page, with the key", {}, {.authorization = "Bearer k-123", .fetch_site = "cross-site"},
            true},
        {"bind 127.0.0.1: another page still needs a key", {.bind = "127.0.0.1"},
            {.fetch_site = "cross-site"}, false},
        {"bind 127.0.0.1: anyone passes", {.bind = "127.0.0.1"}, {.peer = "192.168.1.30"}, true},
        {"bind localhost: anyone passes", {.bind = "localhost"}, {.peer = "192.168.1.30"}, true},
        {"bind 127.0.0.1: a foreign Origin still needs a key", {.bind = "127.0.0.1"},
            {.origin = "https://evil.example"}, false},
        {"bind 127.0.0.2 is enforced", {.bind = "127.0.0.2"}, {.peer = "192.168.1.30"}, false},
        {"require_auth: loopback needs a key", {.bind = "127.0.0.1", .require_auth = true}, {}, false},
        {"require_auth: 127.0.0.5 needs a key", {.require_auth = true}, {.peer = "127.0.0.5"}, false},
        {"require_auth: loopback with the key", {.require_auth = true}, {.authorization = "Bearer k-123"},
            true},
        {"outside /api/", {.require_auth = true}, {.peer = "192.168.1.30", .path = "/app.js"}, true},
        {"the page", {}, {.peer = "192.168.1.30", .path = "/"}, true},
        {"/mcp checks keys itself", {}, {.peer = "192.168.1.30", .path = "/mcp"}, true},
        {"an open path", {}, {.peer = "192.168.1.30", .path = "/api/hooks/abc"}, true},
        {"an open path, require_auth", {.require_auth = true}, {.path = "/api/hooks/abc"}, true},
        {"tunnelled on a loopback bind needs a key", {.bind = "127.0.0.1"}, {.tunnelled = true}, false},
        {"tunnelled from loopback needs a key", {}, {.tunnelled = true}, false},
        {"tunnelled with the key", {.bind = "127.0.0.1"},
            {.authorization = "Bearer k-123", .tunnelled = true}, true},
        {"tunnelled to a webhook", {.bind = "127.0.0.1"}, {.path = "/api/hooks/abc", .tunnelled = true},
            true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run(c.setup, c.call);
        EXPECT_EQ(outcome.inner_calls, c.passes ? 1 : 0);
        if (c.passes) {
            EXPECT_EQ(outcome.status, 200);
        } else {
            EXPECT_EQ(outcome.status, 401);
            EXPECT_EQ(outcome.body, REFUSED);
        }
    }
}

TEST(AccessKey, AuthCheckRefusalSaysAKeyIsRequired)
{
    auto outcome = run({}, {.peer = "192.168.1.30", .path = "/api/auth/check"});
    EXPECT_EQ(outcome.status, 401);
    EXPECT_EQ(outcome.body, R"({"auth_required":true,"error":"access key required"})");
}

TEST(AccessKey, SecretsAreReadOnlyWhenAKeyIsNeeded)
{
    EXPECT_EQ(run({}, {}).secret_loads, 0) << "loopback";
    EXPECT_EQ(run({}, {.peer = "192.168.1.30", .path = "/app.js"}).secret_loads, 0);
    EXPECT_EQ(run({}, {.peer = "192.168.1.30", .authorization = "Bearer k-123"}).secret_loads, 1);
}

TEST(AccessKey, OwnNamesAreListedOnlyForALoopbackCallerUnderAnotherName)
{
    EXPECT_EQ(run({}, {}).name_lists, 0);
    EXPECT_EQ(run({}, {.peer = "192.168.1.30", .host = "192.168.1.20:7788"}).name_lists, 0);
    EXPECT_EQ(run({}, {.peer = "127.0.1.1", .host = "desk-7:7788"}).name_lists, 1);
}

TEST(AccessKey, EveryAccessKeyAdmitsAndOtherSecretsDoNot)
{
    config::Secrets const secrets
        = {{"api_key_a", "first"}, {"api_key_api_key_b", "second"}, {"anthropic_api_key", "provider"}};
    for (auto const* key : {"first", "second"}) {
        SCOPED_TRACE(key);
        auto header = std::string("Bearer ") + key;
        EXPECT_EQ(run({}, {.peer = "192.168.1.30", .authorization = header.c_str()}, secrets).status, 200);
    }
    EXPECT_EQ(run({}, {.peer = "192.168.1.30", .authorization = "Bearer provider"}, secrets).status, 401);
    EXPECT_EQ(run({}, {.peer = "192.168.1.30", .authorization = "Bearer first"}, secrets, true).status, 401)
        << "secrets that cannot be read admit nobody";
    config::Secrets const blank = {{"api_key_phone", ""}};
    for (auto const& call : {Call {.peer = "192.168.1.30", .authorization = "Bearer "},
             Call {.peer = "192.168.1.30", .query = "key="}}) {
        SCOPED_TRACE(call.authorization ? "header" : "query");
        EXPECT_EQ(run({}, call, blank).status, 401) << "an empty key matches no key, not even an empty one";
    }
}

TEST(AccessKey, HostForms)
{
    struct Case {
        char const* header;
        std::optional<std::string_view> host;
    };
    Case const cases[] = {
        {"127.0.0.1:7788", "127.0.0.1"},
        {"localhost", "localhost"},
        {"[::1]:7788", "::1"},
        {"[::1]", "::1"},
        {"::1", std::nullopt},
        {"a:b", std::nullopt},
        {":7788", std::nullopt},
        {"[]:1", std::nullopt},
        {"[::1", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(host_of(c.header), c.host);
    }
}

TEST(AccessKey, ThisComputerKnowsItsOwnLoopbackInterface)
{
    auto const own = OwnNames::of_this_computer();
    EXPECT_TRUE(own.holds("127.0.0.1"));
}

} // namespace
} // namespace qlm::server::middleware
