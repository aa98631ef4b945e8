// Access keys, secrets and server settings, the own picture, open-url and storage clearing
// through the real node.

#include "core/json/json.hpp"
#include "tests/integration/running_node.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace keys_and_computer_test {

namespace {

namespace fs = std::filesystem;
using qlm::http::Headers;
using qlm::test_support::LocalNodeTest;
using qlm::test_support::put;
using qlm::test_support::read_file;
using qlm::test_support::wait_until;

// A body that is not JSON marks the test as failed and prints that body, then hands back a default
// Value so the caller's own checks still run. EXPECT is used because gtest's ASSERT macros need a
// function that returns void.
qlm::json::Value parsed(std::string const& body)
{
    auto value = qlm::json::parse(body);
    EXPECT_TRUE(value) << body;
    return value ? *value : qlm::json::Value();
}

Headers json_headers()
{
    return {{"content-type", "application/json"}};
}

using NodeKeys = LocalNodeTest;

TEST_F(NodeKeys, KeysAreMadeListedReplacedAndDeleted)
{
    auto& node = start();
    auto const made = parsed(node.request("POST", "/api/auth/keys", json_headers(), R"({"label":"My Laptop!"})").body);
    EXPECT_EQ(made["label"].as_string(), "my-laptop");
    // A missing key becomes an empty string, so the size check below stops the test before the
    // code indexes into the key or takes its tail.
    auto const key = std::string(made["key"].as_string().value_or(""));
    // 4 characters of prefix plus 64 hex digits make 68.
    ASSERT_EQ(key.size(), 68u);
    EXPECT_TRUE(key.starts_with("qlm_"));
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    // Index 16 is the thirteenth digit after the prefix, the place where a version 4 UUID written
    // without dashes carries its version.
    EXPECT_EQ(key[4 + 12], '4');

    auto listed = node.request("GET", "/api/auth/keys").body;
    // The hint is an ellipsis and the last four characters: substr(64) of a 68-character key.
    EXPECT_EQ(listed, R"([{"hint":"…)" + key.substr(64) + R"(","label":"my-laptop"}])");
    EXPECT_EQ(listed.find(key), std::string::npos);

    // "My Laptop!" and "my laptop" both clean up to my-laptop, so the second request replaces the
    // first key instead of adding another. The secrets file must then hold the new key and not the
    // old one.
    auto const again = parsed(node.request("POST", "/api/auth/keys", json_headers(), R"({"label":"my laptop"})").body);
    EXPECT_NE(again["key"].as_string(), key);
    auto const secrets = read_file(root() / "accounts" / "guest" / "secrets.toml");
    EXPECT_EQ(secrets.find(key), std::string::npos);
    // The fallback is not empty because a search for an empty string succeeds in any text.
    EXPECT_NE(secrets.find(std::string(again["key"].as_string().value_or("-"))), std::string::npos);

    // Nothing is left of "?!" once the label is cleaned, and an empty label is refused.
    auto const refused = node.request("POST", "/api/auth/keys", json_headers(), R"({"label":"?!"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"label is empty"})");

    // Deleting compares the label as given, without cleaning it: "My Laptop" matches nothing and
    // the key stays, while my-laptop removes it. A label that matches nothing is still answered
    // with ok.
    EXPECT_EQ(node.request("DELETE", "/api/auth/keys/My%20Laptop").body, R"({"ok":true})");
    EXPECT_NE(node.request("GET", "/api/auth/keys").body, "[]");
    EXPECT_EQ(node.request("DELETE", "/api/auth/keys/my-laptop").body, R"({"ok":true})");
    EXPECT_EQ(node.request("GET", "/api/auth/keys").body, "[]");
    EXPECT_EQ(node.request("DELETE", "/api/auth/keys/none").body, R"({"ok":true})");
}

TEST_F(NodeKeys, SecretsAndSettings)
{
    auto& node = start();
    EXPECT_EQ(node.request("POST", "/api/secrets", json_headers(), R"({"name":"api_key_hand","value":"k1234"})").body,
        R"({"ok":true})");
    EXPECT_EQ(node.request("POST", "/api/secrets", json_headers(), R"({"name":"empty","value":""})").body,
        R"({"ok":true})");
    // A secret named api_key_ plus a label is itself an access key: api_key_hand is listed as
    // hand, with the last four characters of k1234 as its hint. The other secret has no such
    // prefix and stays out of this list.
    EXPECT_EQ(node.request("GET", "/api/auth/keys").body, R"([{"hint":"…1234","label":"hand"}])");
    auto const names = node.request("GET", "/api/secrets").body;
    // A secret with an empty value is still stored and listed by name.
    EXPECT_NE(names.find(R"("empty")"), std::string::npos) << names;

    struct Case {
        std::string body;
        std::string in_file;
    };
    // The rows run in order against one config file. A compact_at of 200 is cut to 95, while 0 is
    // kept as it is. The new port in the last row does not move the running node, so the requests
    // after the loop still reach it.
    std::vector<Case> const cases = {
        {"{}", "[server]"},
        {R"({"compact_at":200})", "compact_at = 95"},
        {R"({"compact_at":0})", "compact_at = 0"},
        {R"({"bind":"127.0.0.1","port":9999,"require_auth":false})", "port = 9999"},
    };
    auto const config = config_path();
    for (auto const& each : cases) {
        SCOPED_TRACE(each.body);
        auto const answer = node.request("POST", "/api/config/server", json_headers(), each.body);
        EXPECT_EQ(answer.body, R"({"note":"bind and port apply on next start","ok":true})");
        EXPECT_NE(read_file(config).find(each.in_file), std::string::npos) << read_file(config);
    }

    auto const bare = node.request("POST", "/api/config/default-model", json_headers(), R"({"model":"gpt"})");
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.body, R"({"error":"model must be provider/model"})");
    EXPECT_EQ(node.request("POST", "/api/config/default-model", json_headers(), R"({"model":"a/b"})").body,
        R"({"ok":true})");
    EXPECT_NE(read_file(config).find(R"(default_model = "a/b")"), std::string::npos);

    // A save that fails changes nothing, on disk or in memory.
    auto const before = read_file(config);
    ::chmod(config.parent_path().c_str(), 0500);
    // With its folder at 0500 the config file stays writable, but no entry can be created or
    // renamed beside it, and that is enough to make the save fail. The permission is given back
    // before any check, so later saves work again.
    auto const failed = node.request("POST", "/api/config/default-model", json_headers(), R"({"model":"c/d"})");
    ::chmod(config.parent_path().c_str(), 0700);
    // Root is not held back by permission bits, so the save would succeed and these checks would
    // not apply.
    if (::geteuid() != 0) {
        EXPECT_EQ(failed.status, 400);
        EXPECT_EQ(read_file(config), before);
        // An empty settings change writes the config again from what the node holds in memory. Had
        // the failed c/d been kept there, it would reach the file now.
        EXPECT_EQ(node.request("POST", "/api/config/server", json_headers(), "{}").status, 200);
        EXPECT_EQ(read_file(config).find("c/d"), std::string::npos);
    }
}

TEST_F(NodeKeys, OwnPicture)
{
    auto& node = start();
    EXPECT_EQ(node.request("GET", "/api/me/avatar").status, 404);
    struct Case {
        std::string type;
        std::size_t size;
        int status;
        std::string answer;
    };
    // Order matters: the PNG is stored first and the JPEG last, which the checks after the loop
    // rely on. The limit is 5 * 1024 * 1024 = 5,242,880 bytes, accepted exactly and refused with
    // one byte more. The type must match to the letter, so a parameter or capitals are refused.
    std::vector<Case> const cases = {
        {"image/png", 10, 200, R"({"ok":true})"},
        {"image/jpeg; q=1", 10, 400, R"({"error":"Use a PNG, JPEG or WebP picture"})"},
        {"IMAGE/PNG", 10, 400, R"({"error":"Use a PNG, JPEG or WebP picture"})"},
        {"image/svg+xml", 10, 400, R"({"error":"Use a PNG, JPEG or WebP picture"})"},
        {"image/jpeg", 5'242'881, 400, R"({"error":"That picture is larger than 5 MB"})"},
        {"image/jpeg", 5'242'880, 200, R"({"ok":true})"},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.type + " " + std::to_string(each.size));
        // The body is a run of the letter p, so the picture type is taken from the header and not
        // from the bytes.
        auto const answer
            = node.request("POST", "/api/me/avatar", {{"content-type", each.type}}, std::string(each.size, 'p'));
        EXPECT_EQ(answer.status, each.status);
        EXPECT_EQ(answer.body, each.answer);
    }
    auto const me = root() / "accounts" / "guest" / "me";
    // Saving the JPEG also removed the earlier PNG, so one picture remains to be served.
    EXPECT_FALSE(fs::exists(me / "avatar.png"));
    auto const picture = node.request("GET", "/api/me/avatar");
    EXPECT_EQ(picture.headers.get("content-type"), "image/jpeg");
    EXPECT_EQ(picture.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(picture.body.size(), 5'242'880u);

    // An SVG cannot be uploaded, so it is put on disk by hand, after the JPEG is out of the way.
    // It is served with a sandbox policy because an SVG can carry scripts.
    fs::remove(me / "avatar.jpg");
    put(me / "avatar.svg", "<svg/>");
    auto const svg = node.request("GET", "/api/me/avatar");
    EXPECT_EQ(svg.headers.get("content-type"), "image/svg+xml");
    EXPECT_EQ(svg.headers.get("content-security-policy"), "sandbox");
}

TEST_F(NodeKeys, StorageRoutes)
{
    auto& node = start();
    // The two files differ in size, 4 and 5 bytes, so the freed figure tells which one was
    // cleared.
    put(root() / "tmp" / "a", "1234");
    put(root() / "runtime" / "llama.part", "12345");
    auto const overview = parsed(node.request("GET", "/api/storage").body);
    EXPECT_EQ(overview["shared_dir"].as_string(), root().string());
    EXPECT_EQ(node.request("POST", "/api/storage/clear", json_headers(), R"({"dir":"models"})").body,
        R"({"error":"Only the scratch files and the library cache can be cleared here."})");
    // When both fields are given, leftover wins: 5 bytes go and the scratch file stays. The last
    // request names tmp alone and frees its 4 bytes.
    EXPECT_EQ(node.request("POST", "/api/storage/clear", json_headers(), R"({"dir":"tmp","leftover":"llama.part"})").body,
        R"({"freed":5,"ok":true})");
    EXPECT_TRUE(fs::exists(root() / "tmp" / "a"));
    EXPECT_EQ(node.request("POST", "/api/storage/clear", json_headers(), R"({"leftover":"a/b.part"})").body,
        R"({"error":"That is not a leftover of a stopped install."})");
    EXPECT_EQ(node.request("POST", "/api/storage/clear", json_headers(), R"({"dir":"tmp"})").body,
        R"({"freed":4,"ok":true})");
}

using NodeOpenUrl = LocalNodeTest;

TEST_F(NodeOpenUrl, TheLinkIsHandedToXdgOpenAsOneArgument)
{
    auto const bin = m_dir.path() / "bin";
    auto const record = m_dir.path() / "opened";
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + record.string() + "\n");
    // A PATH search passes over a file without the execute bit.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    write_config();
    auto& node = launch({{"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_NE(node.port(), 0);

    struct Case {
        std::string url;
        int status;
    };
    // The last link has 8 + 1993 = 2001 characters and is refused for its length, since its scheme
    // is a permitted one.
    std::vector<Case> const refused = {
        {"file:///etc/passwd", 400}, {"ftp://x", 400}, {"https://a\nb", 400}, {"https://" + std::string(1993, 'a'), 400}};
    for (auto const& each : refused) {
        SCOPED_TRACE(each.url);
        auto const answer = node.request("POST", "/api/open-url", json_headers(),
            qlm::json::to_string(qlm::json::Object {{"url", each.url}}));
        EXPECT_EQ(answer.status, each.status);
        EXPECT_EQ(answer.body, R"({"error":"not a link this app opens"})");
    }
    EXPECT_FALSE(fs::exists(record));

    // A call that the tunnel carries in from another computer needs a key even on this loopback
    // bind, and with one it still opens nothing here.
    auto tunnelled = json_headers();
    tunnelled.add("x-qlm-tunnelled", "1");
    EXPECT_EQ(node.request("POST", "/api/open-url", tunnelled, R"({"url":"https://x.test/"})").status, 401);
    auto const made = parsed(node.request("POST", "/api/auth/keys", json_headers(), R"({"label":"lab"})").body);
    // The same headers now carry both the tunnel mark and a valid key, so the answer moves from
    // 401 to 403: the caller is known but may not do this.
    tunnelled.add("authorization", "Bearer " + std::string(made["key"].as_string().value_or("")));
    auto const elsewhere = node.request("POST", "/api/open-url", tunnelled, R"({"url":"https://x.test/"})");
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(elsewhere.body, R"({"error":"only this computer's own window can open links here"})");
    EXPECT_EQ(node.request("POST", "/api/load-file", tunnelled, R"({"what":"hearing","path":"/tmp"})").status, 403);
    // An ordinary read still works with these headers, so the refusals above belong to their
    // routes and not to the key.
    EXPECT_EQ(node.request("GET", "/api/node", tunnelled).status, 200);
    EXPECT_FALSE(fs::exists(record));

    // Outer spaces are trimmed and a scheme in capitals is accepted. The inner space, the
    // semicolon and $(id) must arrive unchanged in a single argument, which shows that no shell
    // read the link.
    auto const opened = node.request("POST", "/api/open-url", json_headers(), R"({"url":"  HTTPS://x.test/a b;$(id)  "})");
    EXPECT_EQ(opened.body, R"({"ok":true})");
    // The shell creates the file before printf fills it, so waiting for the file alone could read
    // it while still empty.
    ASSERT_TRUE(wait_until([&] { return fs::exists(record) && !read_file(record).empty(); }));
    EXPECT_EQ(read_file(record), "1|HTTPS://x.test/a b;$(id)");
}

} // namespace

} // namespace keys_and_computer_test
