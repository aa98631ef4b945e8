// The settings routes through the running node: shared folders, the folder browser and dropped
// files, team memory, automations with their webhook, and the tool groups. Each family is a table
// of requests and the answers the node must give.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/route_exchanges.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace settings_routes_test {

namespace {

using namespace qlm;
using test_support::get;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

using test_support::Exchange;
// A plain function pointer, so the tables can write error(...) for an expected body. The auto
// deduces only while error_body names a single function: an overload of it would stop this line
// from compiling.
constexpr auto error = &test_support::error_body;

// The fixture starts no node by itself. A test first lays out its files under account(), home()
// and scratch(), then calls start(), and only after that call() or run(), because both reach
// through m_node, which is empty until then.
class SettingsRoutes : public ::testing::Test {
protected:
    // Writes config.toml and then launches the node on the same data folder. extra_config is
    // appended behind the [media] header, so by the rules of TOML bare keys at its front belong to
    // [media] until it opens a table of its own. It must not open [node], [server] or [media]
    // again, since TOML refuses a table defined twice.
    void start(std::string const& extra_config = {}, std::string const& bind = "127.0.0.1")
    {
        // Port 0 lets the system pick a free port, so nodes of tests running side by side do not
        // collide. With require_auth off, the requests in the tables need no login.
        put(account() / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"" + bind
                + "\"\nport = 0\nrequire_auth = false\n[media]\ndefaults_fixed = true\n" + extra_config);
        // HOME points into the temporary folder, so "~" in a setting or a query means home() and
        // not the home of whoever runs the tests.
        m_node.emplace(m_dir.path() / "data", std::map<std::string, std::string> {{"HOME", home().string()}});
        // ASSERT leaves start() alone, not the test that called it. The node's log is added to the
        // message because the cause of a failed launch would otherwise be lost with the temporary
        // folder.
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    // This and the next two only name places; none of them creates a folder.
    std::filesystem::path account() const { return m_dir.path() / "data" / "accounts" / "guest"; }
    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path scratch() const { return m_dir.path() / "scratch"; }

    // A body without a content type of its own goes out as JSON, and that includes the plain text
    // posted to team memory. The check has to come before the moves, which leave body and headers
    // without their values.
    http::Response call(
        std::string method, std::string_view path, std::string body = {}, http::Headers headers = {})
    {
        if (!body.empty() && !headers.contains("content-type"))
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The rows build on one another: a GET further down a table reads back what a POST above it
    // stored or was refused, so moving a row can change the answer it should expect.
    void run(std::vector<Exchange> const& table)
    {
        test_support::run_exchanges(
            table, [this](Exchange const& row) { return call(row.method, row.path, row.body, row.headers); });
    }

    // Declared before m_node because members are destroyed in reverse order: the node goes first,
    // and the folder it works in is removed after it.
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

// The node may start with roots written by hand, but a list posted to it is taken whole or not at
// all. The row with a file as second entry proves this: its first entry is a good folder, yet the
// GET after it still shows the old list.
TEST_F(SettingsRoutes, SharedFoldersAreCheckedBeforeAnyIsSaved)
{
    std::filesystem::create_directories(home() / "Documents");
    std::filesystem::create_directories(scratch() / "a");
    put(scratch() / "file.txt", "x");
    start("[tools]\nroots = [\"~/Documents\", \"~\"]\n");
    auto const a = (scratch() / "a").string();
    auto const h = home().string();
    // A hand-written "~/Documents" is listed with the home folder filled in, while a lone "~"
    // comes back as written. A posted list is cleaned up before it is saved: of "  ", a, " a " and
    // "~", the blank is dropped, the third equals the second once trimmed, and "~" becomes the
    // home path, which leaves a and h.
    run({
        {"hand-written entries", "GET", "/api/folders", "", 200,
            json::to_string(json::Object {{"folders", json::Array {h + "/Documents", "~"}}, {"home", h}})},
        {"relative", "POST", "/api/folders", R"({"folders":["docs"]})", 400,
            error("docs is not a folder on this computer.")},
        {"second entry a file", "POST", "/api/folders",
            json::to_string(json::Object {{"folders", json::Array {a, (scratch() / "file.txt").string()}}}),
            400, error((scratch() / "file.txt").string() + " is not a folder on this computer.")},
        {"unchanged after a refusal", "GET", "/api/folders", "", 200,
            json::to_string(json::Object {{"folders", json::Array {h + "/Documents", "~"}}, {"home", h}})},
        {"blank skipped, repeats once, home expanded", "POST", "/api/folders",
            json::to_string(json::Object {{"folders", json::Array {"  ", a, " " + a + " ", "~"}}}), 200,
            json::to_string(json::Object {{"folders", json::Array {a, h}}, {"ok", true}})},
        {"saved", "GET", "/api/folders", "", 200,
            json::to_string(json::Object {{"folders", json::Array {a, h}}, {"home", h}})},
        {"not an object", "POST", "/api/folders", "[]", 422, "*"},
        {"empty list", "POST", "/api/folders", R"({"folders":[]})", 200, R"({"folders":[],"ok":true})"},
    });
    // Looks at the file itself, since the GET rows alone would not show whether the hand-written
    // root is still stored there.
    EXPECT_EQ(get(account() / "config.toml").find("Documents"), std::string::npos);
}

TEST_F(SettingsRoutes, AFailedSaveLeavesTheRunningSettingsAsTheyWere)
{
    std::filesystem::create_directories(scratch() / "a");
    start();
    // A folder in config.toml's place cannot be replaced by the saved file (root is not stopped by
    // permissions, so the test takes the place itself).
    auto const config_file = account() / "config.toml";
    // Read after start(), which writes the file, so that the same text can be put back once the
    // save has been refused.
    auto const saved_text = get(config_file);
    std::filesystem::remove(config_file);
    std::filesystem::create_directory(config_file);
    auto const refused = call("POST", "/api/folders",
        json::to_string(json::Object {{"folders", json::Array {(scratch() / "a").string()}}}));
    // The folder is still empty, so a plain remove() is enough. The file is restored before
    // anything is asserted, because the save further down needs a config.toml it can replace.
    std::filesystem::remove(config_file);
    put(config_file, saved_text);
    ASSERT_EQ(refused.status, 400) << refused.body;
    // The folder was valid and only the writing failed, so a node that changed its settings in
    // memory first would list it here.
    EXPECT_EQ(call("GET", "/api/folders").body,
        json::to_string(json::Object {{"folders", json::Array {}}, {"home", home().string()}}));
    // The next save of another setting writes no folder that was answered as failed.
    ASSERT_EQ(
        call("POST", "/api/triggers", R"({"id":"t","kind":"cron","agent":"maya","prompt":"p"})").status, 200);
    // Saving the trigger writes the settings again. A refused folder that lingered in memory would
    // reach the file by this way, even if the listing above had hidden it.
    EXPECT_EQ(get(account() / "config.toml").find((scratch() / "a").string()), std::string::npos);
}

TEST_F(SettingsRoutes, TheFolderBrowserListsOneFolder)
{
    auto const root = scratch() / "browse";
    // The names cover a hidden folder, mixed case and one pair that differs in case alone. A and a
    // are two folders only on a case-sensitive file system.
    for (auto const* name : {".git", "Alpha", "beta", "b", "A", "a"})
        std::filesystem::create_directories(root / name);
    put(root / "notes.txt", "12345");
    put(root / ".hidden", "1");
    // The three links cover the cases of a target: a folder, which is listed among the folders;
    // nothing, which appears in neither list; and a file, which is listed among the files.
    std::filesystem::create_directory_symlink(root / "Alpha", root / "link-to-alpha");
    std::filesystem::create_symlink(root / "gone", root / "broken");
    std::filesystem::create_symlink(root / "notes.txt", root / "link-to-notes");
    put(home() / "h.txt", "");
    start();
    // The status is checked here, so the callers compare content only. An answer that does not
    // parse becomes a default json::Value, which spares the test from reading an empty optional.
    auto const listing = [&](std::string const& query) {
        auto answer = call("GET", "/api/fs/dirs" + query);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body).value_or(json::Value());
    };
    auto const at = "?path=" + root.string();
    auto const plain = listing(at);
    // Equal in lower case, A and a keep the listing's order, which the file system decides.
    auto dirs = json::to_string(plain["dirs"]);
    EXPECT_TRUE(dirs == R"(["a","A","Alpha","b","beta","link-to-alpha"])"
        || dirs == R"(["A","a","Alpha","b","beta","link-to-alpha"])")
        << dirs;
    // Files are left out unless the query asks for them, although notes.txt and its link are in
    // the folder.
    EXPECT_EQ(json::to_string(plain["files"]), "[]");
    EXPECT_EQ(plain["parent"].string(), scratch().string());
    EXPECT_EQ(plain["path"].string(), root.string());
    // The first seven characters are [".git" and no more. The rest of the list holds A and a,
    // whose order is open, so comparing it whole would make the test depend on the file system.
    EXPECT_EQ(json::to_string(listing(at + "&hidden=true")["dirs"]).substr(0, 7), R"([".git")");
    // The link shows size 5, the length of "12345" in its target, and not the length of the path
    // the link stores.
    EXPECT_EQ(json::to_string(listing(at + "&files=true")["files"]),
        R"([{"name":"link-to-notes","size":5},{"name":"notes.txt","size":5}])");
    EXPECT_EQ(json::to_string(listing(at + "&files=true&hidden=true")["files"]),
        R"([{"name":".hidden","size":1},{"name":"link-to-notes","size":5},{"name":"notes.txt","size":5}])");
    // No path, an empty path and "~" all have to open the home folder. The trace names the
    // spelling that failed, which the loop would otherwise hide.
    for (auto const* home_query : {"", "?path=", "?path=~"}) {
        SCOPED_TRACE(home_query);
        auto const at_home = listing(home_query);
        EXPECT_EQ(at_home["path"].string(), home().string());
        EXPECT_EQ(at_home["home"].string(), home().string());
    }
    // The root folder has nothing above it, so its parent is null and not "/" again; a browser
    // that walks upwards can stop there.
    EXPECT_TRUE(listing("?path=/")["parent"].is_null());
    run({
        {"a file is no folder", "GET", "/api/fs/dirs?path=" + (root / "notes.txt").string(), "", 400,
            error("cannot open " + (root / "notes.txt").string() + ": Not a directory")},
        {"a flag that is no bool", "GET", "/api/fs/dirs?hidden=yes", "", 400,
            "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"file without a path", "GET", "/api/fs/file", "", 400,
            "Failed to deserialize query string: missing field `path`"},
    });
}

TEST_F(SettingsRoutes, DroppedFilesComeWholeUpTo200MB)
{
    auto const files = scratch() / "drop";
    std::filesystem::create_directories(files / "folder");
    // The capital suffix is deliberate: further down the picture must still be answered as
    // image/png.
    put(files / "a.PNG", "png bytes");
    put(files / "page.html", "<script>1</script>");
    // Nothing opens this pipe for writing, so a plain blocking open for reading would wait without
    // end.
    ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
    // Sparse files: their length is what counts, not their blocks.
    for (auto const& [name, size] : {std::pair {"exact.bin", 209'715'200ULL}, {"over.bin", 209'715'201ULL}}) {
        // resize_file() needs an existing file, so an empty one is made first.
        std::ofstream(files / name).close();
        std::filesystem::resize_file(files / name, size);
    }
    start();
    // The refusals differ by cause: 400 for what is not a regular file or fails while being read,
    // 404 for a missing path, 413 for one that is too long. /proc/self/mem looks like a regular
    // file, but reading it from its start fails, so it gets past the test that stops the pipe and
    // the device. These rows need Linux.
    run({
        {"folder", "GET", "/api/fs/file?path=" + (files / "folder").string(), "", 400,
            error("Drop files, not folders.")},
        {"missing", "GET", "/api/fs/file?path=" + (files / "none").string(), "", 404,
            error((files / "none").string() + " was not found.")},
        {"one byte over", "GET", "/api/fs/file?path=" + (files / "over.bin").string(), "", 413,
            error("over.bin is larger than 200 MB, the most a chat takes.")},
        {"a picture", "GET", "/api/fs/file?path=" + (files / "a.PNG").string(), "", 200, "png bytes"},
        // Reading these would never end, or fill the memory.
        {"a pipe", "GET", "/api/fs/file?path=" + (files / "pipe").string(), "", 400, error("Drop files, not folders.")},
        {"a device", "GET", "/api/fs/file?path=/dev/zero", "", 400, error("Drop files, not folders.")},
        // A file whose reading fails is refused, not handed over empty.
        {"a file that cannot be read", "GET", "/api/fs/file?path=/proc/self/mem", "", 400,
            error("cannot read /proc/self/mem: Input/output error")},
    });
    auto const picture = call("GET", "/api/fs/file?path=" + (files / "a.PNG").string());
    EXPECT_EQ(picture.headers.get("content-type").value_or(""), "image/png");
    auto const page = call("GET", "/api/fs/file?path=" + (files / "page.html").string());
    // A dropped page is answered from the node's own address. The sandbox policy keeps a browser
    // from running its script there, and nosniff keeps it from guessing another type than the one
    // stated.
    EXPECT_EQ(page.headers.get("content-security-policy").value_or(""), "sandbox");
    EXPECT_EQ(page.headers.get("x-content-type-options").value_or(""), "nosniff");
    auto const exact = call("GET", "/api/fs/file?path=" + (files / "exact.bin").string());
    EXPECT_EQ(exact.status, 200);
    // Comparing the length shows that the largest file allowed arrives complete and is not cut
    // short.
    EXPECT_EQ(exact.body.size(), 209'715'200U);
}

TEST_F(SettingsRoutes, TeamMemoryAddsDatedLinesAndKeepsWhatItCannotRead)
{
    start();
    // The day is taken in UTC, as the node is expected to stamp it; a local date would differ for
    // some hours around midnight.
    auto const today = fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr)));
    // Before anything is stored the answer is 200 with an empty body, not 404. White space alone
    // counts as empty, and around a text it is cut off.
    run({
        {"nothing yet", "GET", "/api/team-memory", "", 200, ""},
        {"blank", "POST", "/api/team-memory", "  \n ", 400, error("empty")},
        {"trimmed", "POST", "/api/team-memory", "\n  The office opens at 9.  \n", 200, R"({"ok":true})"},
    });
    // put() gets the whole new content, so the stored text is read and passed in again. The
    // addition ends without a line feed, as an editor may leave it.
    put(account() / "team-memory.md", get(account() / "team-memory.md") + "edited without a line feed");
    // The new entry must start on its own line although the file did not end with one. The line
    // feed inside "two\nlines" is kept, so the date stands before its first line only.
    run({
        {"own line", "POST", "/api/team-memory", "two\nlines", 200, R"({"ok":true})"},
        {"read back", "GET", "/api/team-memory", "", 200,
            "- " + today + " The office opens at 9.\nedited without a line feed\n- " + today
                + " two\nlines\n"},
    });
    // The byte 0xff occurs in no valid UTF-8 text. The space behind it also ends the hex escape in
    // the literal.
    put(account() / "team-memory.md", std::string("keep \xff me"));
    auto const refused = call("POST", "/api/team-memory", "lost?");
    EXPECT_EQ(refused.status, 400) << refused.body;
    // Compared byte for byte: refusing the new line must not rewrite or repair the old text.
    EXPECT_EQ(get(account() / "team-memory.md"), std::string("keep \xff me"));
}

TEST_F(SettingsRoutes, AutomationsKeepTheirTokensInSecrets)
{
    start();
    // Ids are turned into slugs on saving: "Morning News!" becomes morning-news, and "!!!" leaves
    // nothing, hence the error. The token of news is listed as a reference built from its id,
    // hook_news_token, and not as its value. Deleting by the unslugged name answers ok but removes
    // nothing, which the check of config.toml after the table confirms.
    run({
        {"id without letters", "POST", "/api/triggers",
            R"({"id":"!!!","kind":"cron","agent":"maya","prompt":"p"})", 400, error("trigger id is empty")},
        {"missing kind", "POST", "/api/triggers", R"({"id":"x","agent":"maya","prompt":"p"})", 422, "*"},
        {"slugged", "POST", "/api/triggers",
            R"({"id":"Morning News!","kind":"cron","agent":"maya","prompt":"p"})", 200, R"({"ok":true})"},
        {"webhook with a token", "POST", "/api/triggers",
            R"({"id":"news","kind":"webhook","agent":"maya","prompt":"{{body}}","token":"tok-1-long-enough-to-keep"})",
            200, R"({"ok":true})"},
        {"listed with the reference", "GET", "/api/triggers", "", 200,
            R"([{"id":"morning-news","kind":"cron","agent":"maya","project":null,"model":null,"enabled":true,"schedule":null,"path":null,"token":null,"account":null,"prompt":"p","description":"","via_rendezvous":false},)"
            R"({"id":"news","kind":"webhook","agent":"maya","project":null,"model":null,"enabled":true,"schedule":null,"path":null,"token":"secret:hook_news_token","account":null,"prompt":"{{body}}","description":"","via_rendezvous":false}])"},
        {"exact id only", "DELETE", "/api/triggers/Morning%20News!", "", 200, R"({"ok":true})"},
        {"unknown fire", "POST", "/api/triggers/nope/fire", "", 400, error("no such trigger")},
    });
    EXPECT_NE(get(account() / "secrets.toml").find("hook_news_token = \"tok-1-long-enough-to-keep\""),
        std::string::npos);
    // The value has to be in secrets.toml and nowhere in config.toml, which may hold the reference
    // alone.
    EXPECT_EQ(get(account() / "config.toml").find("tok-1-long"), std::string::npos);
    EXPECT_NE(get(account() / "config.toml").find("morning-news"), std::string::npos);
    run({{"removed", "DELETE", "/api/triggers/morning-news", "", 200, R"({"ok":true})"}});
    EXPECT_EQ(get(account() / "config.toml").find("morning-news"), std::string::npos);

    // secrets.toml that cannot be read: nothing is stored.
    put(account() / "secrets.toml", "not = [toml");
    // The broken secrets file means the token has no place to go. The trigger must then be missing
    // from config.toml too, or it would refer to a secret that does not exist.
    auto const refused = call("POST", "/api/triggers",
        R"({"id":"other","kind":"webhook","agent":"maya","prompt":"p","token":"long-enough-to-be-taken-1"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(get(account() / "config.toml").find("other"), std::string::npos);
}

TEST_F(SettingsRoutes, TheWebhookChecksTheTriggersOwnToken)
{
    // Comes before start(), because its address is written into the config.
    fakes::FakeHttpServer provider;
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {"data: {\"choices\":[{\"delta\":{\"content\":\"Done.\"}}]}\n\n", "data: [DONE]\n\n"});
    put(account() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\n");
    put(account() / "secrets.toml", "hook_secret = \"s3cret\"\n");
    // The triggers differ so that a row can tell one cause from another: off is disabled, cron has
    // a token but another kind, bare has no token, lost refers to a secret that is not in
    // secrets.toml, plain holds its token in the config and kept refers to a stored one.
    start("default_model = \"fake/m\"\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
        + provider.url("/v1")
        + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n"
          "[[triggers]]\nid = \"off\"\nkind = \"webhook\"\nagent = \"maya\"\nmodel = \"fake/m\"\nprompt = "
          "\"p\"\nenabled = "
          "false\ntoken = \"t\"\n"
          "[[triggers]]\nid = \"cron\"\nkind = \"cron\"\nagent = \"maya\"\nprompt = \"p\"\ntoken = \"t\"\n"
          "[[triggers]]\nid = \"bare\"\nkind = \"webhook\"\nagent = \"maya\"\nprompt = \"p\"\n"
          "[[triggers]]\nid = \"lost\"\nkind = \"webhook\"\nagent = \"maya\"\nprompt = \"p\"\ntoken = "
          "\"secret:gone\"\n"
          "[[triggers]]\nid = \"plain\"\nkind = \"webhook\"\nagent = \"maya\"\nmodel = \"fake/m\"\nprompt = "
          "\"Got {{body}}\"\ntoken = \"t0k\"\n"
          "[[triggers]]\nid = \"kept\"\nkind = \"webhook\"\nagent = \"maya\"\nmodel = \"fake/m\"\nprompt = "
          "\"k\"\ntoken = \"secret:hook_secret\"\n");
    // Takes the header value whole, scheme included, so that rows can vary the spelling of the
    // scheme.
    auto const bearer = [](std::string value) {
        http::Headers headers;
        headers.add("authorization", std::move(value));
        return headers;
    };
    // Unknown, disabled and other kind share one answer, 404. An empty token is refused even where
    // the trigger has none or its secret is missing, so two empty values do not count as equal. A
    // shorter and a longer value fail as well. A header with the exact scheme "Bearer" decides
    // alone, for better or worse; with "bearer" the query is used instead.
    run({
        {"unknown", "POST", "/api/hooks/none?token=t", "", 404, ""},
        {"disabled", "POST", "/api/hooks/off?token=t", "", 404, ""},
        {"other kind", "POST", "/api/hooks/cron?token=t", "", 404, ""},
        {"no token at all", "POST", "/api/hooks/bare?token=", "", 401, ""},
        {"bare bearer", "POST", "/api/hooks/bare", "", 401, "", bearer("Bearer ")},
        {"missing secret", "POST", "/api/hooks/lost?token=", "", 401, ""},
        {"wrong", "POST", "/api/hooks/plain?token=t0", "", 401, ""},
        {"longer", "POST", "/api/hooks/plain?token=t0kk", "", 401, ""},
        {"lower-case scheme falls back to nothing", "POST", "/api/hooks/plain", "", 401, "",
            bearer("bearer t0k")},
        {"lower-case scheme, query used", "POST", "/api/hooks/plain?token=t0k", "", 200,
            R"({"accepted":true,"ok":true})", bearer("bearer t0k")},
        {"wrong header wins", "POST", "/api/hooks/plain?token=t0k", "", 401, "", bearer("Bearer nope")},
        {"secret token", "POST", "/api/hooks/kept", "", 200, R"({"accepted":true,"ok":true})",
            bearer("Bearer s3cret")},
        {"right header, wrong query", "POST", "/api/hooks/plain?token=x", "the body", 200,
            R"({"accepted":true,"ok":true})", bearer("Bearer t0k")},
    });
    // By hand a trigger runs whatever its kind, also when it is disabled.
    run({{"by hand", "POST", "/api/triggers/off/fire", "", 200, R"({"ok":true,"started":true})"}});
    // Four runs reach the provider: two of the accepted calls are for plain, one is for kept, and
    // the one by hand is for off.
    ASSERT_TRUE(provider.wait_for_requests(4)) << m_node->log();
    bool filled = false;
    // The runs may arrive in another order than they were asked for, so the requests are searched,
    // not indexed. "Got {{body}}" with the posted text gives "Got the body"; the other run of
    // plain had an empty body and cannot match.
    for (auto const& request : provider.requests())
        filled = filled || request.body.find("Got the body") != std::string::npos;
    EXPECT_TRUE(filled);
    // The addresses that carried tokens are in no log line.
    EXPECT_EQ(m_node->log().find("token="), std::string::npos) << m_node->log();
    // Searched without "token=" as well, since the value also came in a header. It is part of the
    // longer wrong value too, so one search covers both.
    EXPECT_EQ(m_node->log().find("t0k"), std::string::npos) << m_node->log();
}

TEST_F(SettingsRoutes, ToolGroupsSayWhatIsReady)
{
    // The phone group has some settings but is still expected to be not ready. The two mcp entries
    // differ in enabled alone.
    start("[tools]\nroots = [\"/tmp\"]\n[phone]\nenabled = true\napi_secret = \"x\"\nnumbers = [\"+1\"]\n"
          "[mcp.on]\nkind = \"stdio\"\ncommand = \"x\"\n[mcp.off]\nkind = \"stdio\"\ncommand = "
          "\"x\"\nenabled = false\n");
    auto const answer = call("GET", "/api/tools/groups");
    ASSERT_EQ(answer.status, 200);
    auto const groups = json::parse(answer.body).value();
    std::string rows;
    // Each group is flattened to one line of name, readiness, missing text and number of tools, so
    // a single comparison pins the order of the groups as well.
    for (auto const& group : groups["builtin"].array())
        rows += std::string(group["group"].string()) + " " + (group["ready"].bool_value() ? "ready" : "no")
            + " '" + std::string(group["missing"].string()) + "' "
            + std::to_string(group["tools"].array().size()) + "\n";
    // The missing text is filled in for files although that group is ready, so it cannot serve as
    // the sign of readiness. Nor can the number of tools: desktop is not ready and still lists 9.
    // The desktop line expects a machine without a screen.
    EXPECT_EQ(rows,
        "files ready 'No folder shared' 8\nmedia no 'No model downloaded' 0\ndesktop no 'No screen here' 9\n"
        "time ready '' 3\nbrowser ready '' 3\nphone no 'Not set up' 0\nemail no 'No account added' 3\n"
        "shell ready '' 1\nssh ready '' 1\nmemory ready '' 4\n");
    // Groups 2 and 4 are desktop and browser in the rows above. Both have a tool named screenshot,
    // so a tool name alone does not identify a tool.
    EXPECT_EQ(groups["builtin"].array()[2]["tools"].array()[0]["name"].string(), "screenshot");
    EXPECT_EQ(groups["builtin"].array()[4]["tools"].array()[2]["name"].string(), "screenshot");
    EXPECT_EQ(json::to_string(groups["mcp"]), R"(["on"])");
}

// The picture model counts once its files are on this computer, not when it is only chosen.
TEST_F(SettingsRoutes, ToolGroupsCountAPictureModelOnDisk)
{
    start("image_model = \"acme/painter\"\n");
    // Asks the node anew on each call, so the second result shows that the files are noticed
    // without a restart. A missing group is reported as a failure, because a bare false would
    // satisfy the first check.
    auto media_ready = [&] {
        auto const groups = json::parse(call("GET", "/api/tools/groups").body).value();
        for (auto const& group : groups["builtin"].array())
            if (group["group"].string() == "media")
                return group["ready"].bool_value();
        ADD_FAILURE() << "no media group";
        return false;
    };
    EXPECT_FALSE(media_ready());
    // The folder name comes from the model name: acme/painter becomes models--acme--painter, with
    // the slash written as two dashes.
    put(m_dir.path() / "data" / "models" / "media" / "hub" / "hub" / "models--acme--painter" / "blobs" / "weights",
        "not empty");
    EXPECT_TRUE(media_ready());
}

} // namespace

} // namespace settings_routes_test
