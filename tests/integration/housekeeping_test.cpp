// The node's housekeeping routes on the running node: the access check's answer and the settings
// reload, the avatar, the secret names, the interface's log line and the self-test report.

#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace housekeeping_test {

namespace {

using qlm::test_support::put;
using qlm::test_support::read_file;

namespace stdfs = std::filesystem;

class HousekeepingTest : public qlm::test_support::LocalNodeTest {
protected:
    void SetUp() override
    {
        start();
        ASSERT_FALSE(HasFailure());
    }
    stdfs::path account() const { return root() / "accounts" / "guest"; }
    // The section is put after the [node] table's keys, so it has to open with its own table
    // header: bare keys would end up in [node]. An empty one leaves the server settings to their
    // defaults.
    static std::string config_with(std::string const& server_section)
    {
        return "[node]\nid = \"node-test\"\nname = \"Test node\"\n" + server_section;
    }

    // An empty body gets no Content-Type from here, so a caller can pass one of its own in the
    // headers, as the text/plain request to the log route does.
    qlm::http::Response request(
        std::string method, std::string_view path, std::string body = {}, qlm::http::Headers headers = {})
    {
        if (!body.empty())
            headers.set("Content-Type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The log written since the node started, after the listening line.
    std::string log() const { return m_node->log(); }
};

TEST_F(HousekeepingTest, AuthCheckFollowsTheReloadedSettings)
{
    auto check = request("GET", "/api/auth/check");
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, R"({"auth_required":false,"ok":true})");

    struct Case {
        char const* name;
        std::string server_section;
        char const* answer;
    };
    Case const cases[] = {
        // The defaults listen on every interface, so other computers need a key.
        {"no server section", "", R"({"auth_required":true,"ok":true})"},
        {"bind on another interface", "[server]\nbind = \"0.0.0.0\"\nport = 0\n",
            R"({"auth_required":true,"ok":true})"},
        {"::1, no require_auth", "[server]\nbind = \"::1\"\nport = 0\n",
            R"({"auth_required":false,"ok":true})"},
        {"localhost with require_auth", "[server]\nbind = \"localhost\"\nport = 0\nrequire_auth = true\n",
            R"({"auth_required":true,"ok":true})"},
    };
    // The key is in place before the loop and goes along with each request: after the last case's
    // reload the check itself needs it.
    put(account() / "secrets.toml", "api_key_test = \"tok-1\"\n");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole file is replaced, so nothing of the case before is left in it. The node is
        // still reached through the same m_node whatever bind the file names.
        put(account() / "config.toml", config_with(c.server_section));
        auto reloaded = request("POST", "/api/reload", {}, {{"Authorization", "Bearer tok-1"}});
        EXPECT_EQ(reloaded.status, 200);
        EXPECT_EQ(reloaded.body, R"({"ok":true})");
        // With require_auth on, this computer's own callers need a key too; the answer is the same.
        auto answer = request("GET", "/api/auth/check", {}, {{"Authorization", "Bearer tok-1"}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST_F(HousekeepingTest, AReloadThatFailsKeepsTheSettingsInUse)
{
    put(account() / "config.toml", config_with("[server]\nbind = \"0.0.0.0\"\nport = 0\n"));
    auto first = request("POST", "/api/reload");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(request("GET", "/api/auth/check").body, R"({"auth_required":true,"ok":true})");

    struct Case {
        char const* name;
        char const* file;
        char const* text;
    };
    Case const cases[] = {
        {"config.toml not TOML", "config.toml", "[server\nbind = \"127.0.0.1\"\n"},
        {"secrets.toml with a table", "secrets.toml", "[nested]\nx = \"1\"\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const good_config = read_file(account() / "config.toml");
        auto const good_secrets = read_file(account() / "secrets.toml");
        put(account() / c.file, c.text);
        // Here config.toml is valid and would turn the answer to false by itself, so an unchanged
        // true shows that one bad file holds back the good one too.
        if (std::string_view(c.file) == "secrets.toml")
            put(account() / "config.toml", config_with("[server]\nbind = \"127.0.0.1\"\nport = 0\n"));
        auto reloaded = request("POST", "/api/reload");
        EXPECT_EQ(reloaded.status, 400);
        EXPECT_NE(reloaded.body.find(R"({"error":")"), std::string::npos) << reloaded.body;
        // Neither half of the failed reload took effect: the bind is still the one on every interface.
        EXPECT_EQ(request("GET", "/api/auth/check").body, R"({"auth_required":true,"ok":true})");
        // Both files go back, so that the next case has one broken file and not two.
        put(account() / "config.toml", good_config);
        put(account() / "secrets.toml", good_secrets);
    }
}

TEST_F(HousekeepingTest, DeletingTheAvatarRemovesEveryKindAndNothingElse)
{
    auto const me = account() / "me";
    EXPECT_EQ(request("DELETE", "/api/me/avatar").body, R"({"ok":true})");

    for (char const* name : {"avatar.png", "avatar.jpg", "avatar.svg", "avatar.gif", "other.png"})
        put(me / name, "picture");
    auto answer = request("DELETE", "/api/me/avatar");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    for (char const* name : {"avatar.png", "avatar.jpg", "avatar.svg"})
        EXPECT_FALSE(stdfs::exists(me / name)) << name;
    for (char const* name : {"avatar.gif", "other.png"})
        EXPECT_TRUE(stdfs::exists(me / name)) << name;
}

TEST_F(HousekeepingTest, SecretNamesWithoutTheirValues)
{
    put(account() / "secrets.toml", "zeta = \"value-z\"\nB = \"value-b\"\napi_key_x = \"value-k\"\n");
    auto names = request("GET", "/api/secrets");
    EXPECT_EQ(names.status, 200);
    // Sorted by bytes, not by the file's order: capital B comes before the small letters, and
    // zeta, first in the file, comes last.
    EXPECT_EQ(names.body, R"(["B","api_key_x","zeta"])");

    // A missing file is made, empty.
    stdfs::remove(account() / "secrets.toml");
    EXPECT_EQ(request("GET", "/api/secrets").body, "[]");
    EXPECT_TRUE(stdfs::exists(account() / "secrets.toml"));

    put(account() / "secrets.toml", "broken = \n");
    auto broken = request("GET", "/api/secrets");
    EXPECT_EQ(broken.status, 400);
    // A file that cannot be read as TOML is left as it was, unlike the missing one, which is made
    // anew: overwriting it would lose the person's secrets.
    EXPECT_EQ(read_file(account() / "secrets.toml"), "broken = \n");
}

TEST_F(HousekeepingTest, InterfaceLinesInTheLog)
{
    std::string const long_line(1000, 'x');
    std::string multibyte;
    for (int i = 0; i < 500; ++i)
        multibyte += "\xc3\xa9"; // é
    struct Case {
        char const* name;
        std::string body;
        std::string logged;
    };
    // The limit counts characters and not bytes: 400 of the two-byte é are the 800 bytes kept. In
    // the last case JSON turns \n and \r into real breaks, and the log is expected to show them as
    // backslash and letter again.
    Case const cases[] = {
        {"a short line", R"({"line":"page failed: boom"})", "page failed: boom"},
        {"cut at 400 characters", R"({"line":")" + long_line + R"("})", std::string(400, 'x')},
        {"cut between characters", R"({"line":")" + multibyte + R"("})", multibyte.substr(0, 800)},
        // One line of the log per event: a line break cannot start a line of its own.
        {"line breaks", R"({"line":"one\n2026-01-01T00:00:00Z  INFO forged\rtwo"})",
            R"(one\n2026-01-01T00:00:00Z  INFO forged\rtwo)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = request("POST", "/api/log", c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"ok":true})");
        // The line break at the end makes the comparison exact: a line cut at 401 characters would
        // not match.
        EXPECT_NE(log().find(" WARN zk_server::api: interface: " + c.logged + "\n"), std::string::npos);
    }
    EXPECT_EQ(log().find("forged\r"), std::string::npos);

    auto untyped = request("POST", "/api/log", {}, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(request("POST", "/api/log", R"({"text":"x"})").status, 422);
}

TEST_F(HousekeepingTest, SelfTestReportsAreLogged)
{
    struct Case {
        char const* name;
        char const* query;
        char const* logged;
    };
    // Values are percent-decoded first and then escaped for the log, so %0A arrives as a line
    // break and is written as \n on the same line. Names come out sorted, whatever their order in
    // the query.
    Case const cases[] = {
        {"no parameters", "", "{}"},
        {"allowed", "?mic=allowed", R"({"mic": "allowed"})"},
        {"an error", "?mic=NotFoundError%3A%20Requested%20device%20not%20found",
            R"({"mic": "NotFoundError: Requested device not found"})"},
        {"quotes, backslashes and line breaks", "?mic=a%22b%5Cc%0Ad", R"({"mic": "a\"b\\c\nd"})"},
        {"two names", "?b=2&a=1", R"({"a": "1", "b": "2"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = request("GET", std::string("/api/selftest") + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"ok":true})");
        EXPECT_NE(
            log().find(std::string("  INFO zk_server::api: selftest: ") + c.logged + "\n"), std::string::npos)
            << log();
    }
}

} // namespace

} // namespace housekeeping_test
