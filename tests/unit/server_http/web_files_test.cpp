/*
 * Checks how a requested web path becomes an answer: the content type, the lookups in the built-in
 * table and the override folders, and the choice static_files makes between a folder, a pack and
 * the built-in files. The first tests call the lookup functions directly, mostly over tables of
 * names. The later ones go through Sources, which ties a scratch folder and two maps to one
 * WebSources, so a test edits a map or writes a file and its next get sees the change. The folder
 * lookup also depends on the ZK_WEB_DIR environment variable, so tests that reach it put a
 * ScopedEnv in place before they ask.
 */
#include "core/util/own_names.hpp"
#include "server/http/content_type.hpp"
#include "server/http/static_files.hpp"
#include "server/http/web_assets.hpp"
#include "server/http/web_dir.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace qlm::api {
namespace {

using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// Only the last extension of the last path segment counts, and its letter case does not:
// "app.js.map" is judged by "map", and the dot in "folder.html/plain" belongs to a folder. A name
// that merely starts or ends with a dot has no extension and gets the octet-stream fallback, as an
// unknown one does.
TEST(WebFiles, ContentTypeFromTheExtension)
{
    struct Case {
        char const* name;
        char const* type;
    };
    Case const cases[] = {
        {"index.html", "text/html"},
        {"legal/terms.htm", "text/html"},
        {"app.js", "text/javascript"},
        {"x.mjs", "application/javascript"},
        {"app.css", "text/css"},
        {"manifest.json", "application/json"},
        {"site.webmanifest", "application/manifest+json"},
        {"help/manual.md", "text/markdown"},
        {"notes.txt", "text/plain"},
        {"app.js.map", "text/plain"},
        {"fonts/inter-latin-400-normal.woff2", "font/woff2"},
        {"f.woff", "application/font-woff"},
        {"f.ttf", "font/ttf"},
        {"brand/favicon.png", "image/png"},
        {"brand/vr-office/alaska.webp", "image/webp"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"m.wasm", "application/wasm"},
        {"APP.JS", "text/javascript"},
        {"fonts/LICENSE-OFL", "application/octet-stream"},
        {".hidden", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream"},
        {"folder.html/plain", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::http::content_type_for(c.name), c.type);
    }
}

// Apart from reading a backslash as a slash, the lookup does not tidy a name: other letter case, a
// leading slash, a shortened extension and an empty name are all misses.
TEST(WebFiles, BuiltInTableIsSortedAndLookedUpByExactName)
{
    auto const table = embedded_assets();
    EXPECT_TRUE(std::is_sorted(
        table.begin(), table.end(), [](WebAsset const& a, WebAsset const& b) { return a.name < b.name; }));
    auto index = embedded_asset("index.html");
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(index);
    EXPECT_NE(index->bytes.find("<title>Quillmere</title>"), std::string_view::npos);
    EXPECT_FALSE(embedded_asset("INDEX.HTML"));
    EXPECT_FALSE(embedded_asset("/index.html"));
    EXPECT_FALSE(embedded_asset("index.htm"));
    EXPECT_FALSE(embedded_asset(""));
    // A name written with backslashes is read with slashes.
    EXPECT_FALSE(embedded_asset("x\\index.html"));
    // Walks the real table, so files added later are covered too. A name without a slash is
    // unchanged by the replacement and simply has to be found as it stands.
    for (auto const& asset : table) {
        std::string backslashed(asset.name);
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        EXPECT_TRUE(embedded_asset(backslashed)) << asset.name;
    }
}

// The order is png, then jpg, then svg. The files are added from the least preferred to the most
// preferred, so each new one has to change the answer.
TEST(WebFiles, OwnPictureByExtensionOrder)
{
    TempDir dir;
    auto const me = dir.path() / "me";
    // Nothing has been written yet: a missing "me" folder means no picture, not a failure.
    EXPECT_EQ(find_my_avatar(dir.path()), std::nullopt);
    put(me / "avatar.svg", "<svg/>");
    EXPECT_EQ(find_my_avatar(dir.path()), me / "avatar.svg");
    put(me / "avatar.jpg", "jpg");
    EXPECT_EQ(find_my_avatar(dir.path()), me / "avatar.jpg");
    // A folder of the first name is passed over.
    std::filesystem::create_directories(me / "avatar.png");
    EXPECT_EQ(find_my_avatar(dir.path()), me / "avatar.jpg");
    // The folder has to go first, since a file cannot be written under a name a folder holds.
    std::filesystem::remove(me / "avatar.png");
    put(me / "avatar.png", "png");
    EXPECT_EQ(find_my_avatar(dir.path()), me / "avatar.png");
}

// A plain name is relative and non-empty, with no empty segment, no "..", no backslash and no
// drive prefix.
TEST(WebFiles, OnlyPlainNamesAreLookedUpInFolders)
{
    struct Case {
        char const* name;
        bool plain;
    };
    // "a/./b" passes because a single dot stays in the same folder. "fonts/" fails because its
    // last segment is empty. "C:/x.txt" is refused on every platform, even where it would be an
    // ordinary relative name.
    Case const cases[] = {
        {"index.html", true},
        {"fonts/inter.woff2", true},
        {"a/./b", true},
        {"", false},
        {"a//b", false},
        {"fonts/", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../b", false},
        {"..", false},
        {"C:/x.txt", false},
        {"a\\b", false},
        {"fonts\\inter.woff2", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_web_name(c.name), c.plain);
    }
}

// The folder named by ZK_WEB_DIR is asked first, then "web-live" under the data root; the first
// that has the file gives its bytes.
TEST(WebFiles, OverrideFoldersInOrder)
{
    TempDir temp;
    auto const chosen = temp.path() / "chosen";
    auto const data_root = temp.path() / "data";
    // The bytes say which folder a file came from, so the copy of everywhere.js that was chosen
    // can be told from the one it hides.
    put(chosen / "only-chosen.js", "chosen");
    put(chosen / "everywhere.js", "chosen");
    put(data_root / "web-live" / "everywhere.js", "data");
    put(data_root / "web-live" / "data-only.js", "data");
    put(data_root / "web-live" / "sub" / "deep.js", "data");
    // A folder that bears a file's name has to count as missing, not as an empty file.
    std::filesystem::create_directories(data_root / "web-live" / "a-folder.js");

    ScopedEnv env("ZK_WEB_DIR", chosen.c_str());
    struct Case {
        char const* name;
        std::optional<std::string> bytes;
    };
    // Both "sub//deep.js" and "sub/../data-only.js" would reach existing files if handed to the
    // file system, so their empty results show that the name itself is refused.
    Case const cases[] = {
        {"only-chosen.js", "chosen"},
        {"everywhere.js", "chosen"},
        {"data-only.js", "data"},
        {"sub/deep.js", "data"},
        {"a-folder.js", std::nullopt},
        {"missing.js", std::nullopt},
        {"sub//deep.js", std::nullopt},
        {"sub/../data-only.js", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web_dir(data_root, c.name), c.bytes);
    }

    // An empty ZK_WEB_DIR is no folder at all.
    ScopedEnv empty("ZK_WEB_DIR", "");
    // With the first folder out of play, everywhere.js comes from the data root, and
    // only-chosen.js is gone although its file is still on disk.
    EXPECT_EQ(web_dir(data_root, "everywhere.js"), "data");
    EXPECT_EQ(web_dir(data_root, "only-chosen.js"), std::nullopt);
}

// One link points at a file and one at a folder, because "out/x.js" is an ordinary file whose
// parent is the link. Checking only the last segment would let it through.
TEST(WebFiles, LinksOutOfAnOverrideFolderAreNotFollowed)
{
    TempDir temp;
    ScopedEnv env("ZK_WEB_DIR", nullptr);
    auto const data_root = temp.path() / "data";
    // Both targets exist, so an empty result cannot be put down to a dangling link.
    put(temp.path() / "secret.txt", "secret");
    put(temp.path() / "outside" / "x.js", "outside");
    std::filesystem::create_directories(data_root / "web-live");
    std::filesystem::create_symlink(temp.path() / "secret.txt", data_root / "web-live" / "secret.txt");
    std::filesystem::create_symlink(temp.path() / "outside", data_root / "web-live" / "out");
    EXPECT_EQ(web_dir(data_root, "secret.txt"), std::nullopt);
    EXPECT_EQ(web_dir(data_root, "out/x.js"), std::nullopt);
}

// The three sources with what the test puts into them.
struct Sources {
    // The two callbacks capture this, so a Sources has to stay where it was built: in a copy they
    // would still read the maps of the first object. They search at call time, which is why a test
    // may change the maps after construction.
    Sources()
    {
        sources.data_root = temp.path();
        sources.pack_file = [this](std::string_view name) -> std::optional<std::string> {
            auto found = pack.find(std::string(name));
            if (found == pack.end())
                return std::nullopt;
            return found->second;
        };
        // Gives a view into the map's own string, not a copy. It holds until that entry is changed
        // or erased, so a test must not touch the entry while an answer is being made.
        sources.built_in = [this](std::string_view name) -> std::optional<std::string_view> {
            auto found = built_in.find(std::string(name));
            if (found == built_in.end())
                return std::nullopt;
            return std::string_view(found->second);
        };
    }

    // Writes into "web-live" under the data root, the folder web_dir reads when ZK_WEB_DIR names
    // none.
    void live(std::string const& name, std::string const& bytes)
    {
        put(temp.path() / "web-live" / name, bytes);
    }

    // Builds a new request for each call. The tunnel header is added only when asked for, so the
    // default is a call made on this computer.
    server::http::Response get(std::string path, std::string method = "GET", bool tunnelled = false) const
    {
        server::http::Request request {.method = std::move(method), .path = std::move(path)};
        if (tunnelled)
            request.headers.add(util::TUNNELLED_HEADER, "1");
        return static_files(sources, request);
    }

    TempDir temp;
    // A member, not a local of the constructor, so that it lasts as long as the object and covers
    // each get.
    ScopedEnv no_web_dir {"ZK_WEB_DIR", nullptr};
    std::map<std::string, std::string> pack;
    // "a//b.js" is not a plain name, so no folder is asked for it, yet the built-in table can
    // still hold it.
    std::map<std::string, std::string> built_in {
        {"index.html", "<built-in index>"},
        {"app.js", "built-in app"},
        {"fonts/LICENSE-OFL", "licence"},
        {"a//b.js", "odd name"},
    };
    WebSources sources;
};

// An empty type or cache means that the header must be absent, not that it goes unchecked.
struct Expected {
    int status;
    std::string body;
    std::optional<std::string> type;
    std::optional<std::string> cache;
};

// Failures are reported at these lines, so callers that loop over cases set a SCOPED_TRACE to tell
// which case failed.
void expect_answer(server::http::Response const& response, Expected const& expected)
{
    EXPECT_EQ(response.status, expected.status);
    EXPECT_EQ(response.body, expected.body);
    EXPECT_EQ(response.headers.get("content-type"), expected.type);
    EXPECT_EQ(response.headers.get("cache-control"), expected.cache);
}

// Bodies are compared byte for byte, including the space after the colon.
constexpr char const* NO_ROUTE = R"({"error": "no such route"})";

// All leading slashes are dropped, and if nothing is left the name is index.html. Percent signs
// are kept as they are, so "%2E" never turns into a dot.
TEST(StaticFiles, RelativePathFromTheRequestPath)
{
    EXPECT_EQ(web_file_name("/"), "index.html");
    EXPECT_EQ(web_file_name(""), "index.html");
    EXPECT_EQ(web_file_name("///"), "index.html");
    EXPECT_EQ(web_file_name("//app.js"), "app.js");
    EXPECT_EQ(web_file_name("/fonts/x.woff2"), "fonts/x.woff2");
    EXPECT_EQ(web_file_name("/index%2Ehtml"), "index%2Ehtml");
}

// A folder beats the pack and the pack beats the built-in files. Only an answer from a folder
// carries no-store, which tells the browser to keep no copy.
TEST(StaticFiles, SourcesInOrderWithTheirHeaders)
{
    Sources s;
    // Each overlap tests one step of the order: both.js is in the folder and the pack, app.js in
    // the pack and the built-in files.
    s.live("live.js", "from the folder");
    s.live("both.js", "folder copy");
    s.pack["both.js"] = "pack copy";
    s.pack["pack.css"] = "pack only";
    s.pack["app.js"] = "pack app";

    struct Case {
        char const* name;
        char const* path;
        Expected expected;
    };
    // When no source has a name, its last segment decides: without an extension it is taken for a
    // page address and gets the index, with one it is a 404. So "/index%2Ehtml", which has no real
    // dot, gets the page, while "/x/../live.js" is refused to the folder, found nowhere else and
    // ends as 404.
    Case const cases[] = {
        {"folder file", "/live.js", {200, "from the folder", "text/javascript", "no-store"}},
        {"folder wins over the pack", "/both.js", {200, "folder copy", "text/javascript", "no-store"}},
        {"pack only", "/pack.css", {200, "pack only", "text/css", std::nullopt}},
        {"pack overlays the built-in file", "/app.js", {200, "pack app", "text/javascript", std::nullopt}},
        {"all leading slashes go", "//app.js", {200, "pack app", "text/javascript", std::nullopt}},
        {"built-in", "/fonts/LICENSE-OFL", {200, "licence", "application/octet-stream", std::nullopt}},
        {"root is index.html", "/", {200, "<built-in index>", "text/html", std::nullopt}},
        {"an interface address", "/settings/agents", {200, "<built-in index>", "text/html", std::nullopt}},
        {"a dot only at the start is no extension", "/x/.hidden",
            {200, "<built-in index>", "text/html", std::nullopt}},
        {"unknown API path", "/api/projects", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"the API root", "/api", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"leading slashes do not hide the API", "//api/x", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"names match exactly", "/APP.JS", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"a missing file with an extension", "/vendor/missing.js",
            {404, NO_ROUTE, "application/json", std::nullopt}},
        {"no percent-decoding", "/index%2Ehtml", {200, "<built-in index>", "text/html", std::nullopt}},
        {"odd names are still asked of the table", "/a//b.js",
            {200, "odd name", "text/javascript", std::nullopt}},
        {"a parent segment never reaches the folder", "/x/../live.js",
            {404, NO_ROUTE, "application/json", std::nullopt}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(s.get(c.path), c.expected);
    }
    // Any method is served like GET.
    expect_answer(s.get("/app.js", "POST"), {200, "pack app", "text/javascript", std::nullopt});
    // A file under api/ in a source is never served: that path belongs to the routes.
    s.live("api/node", "planted");
    // "api/node" has no extension and now exists in the folder, so only the rule for API paths
    // keeps both the file and the index page from being served.
    expect_answer(s.get("/api/node"), {404, NO_ROUTE, "application/json", std::nullopt});
}

// Through the account service's tunnel only files are served: a name that none of the sources
// has is never answered with the page.
TEST(StaticFiles, ATunnelledCallGetsTheFileOrNothing)
{
    Sources s;
    s.built_in["brand/favicon.png"] = "icon";
    s.pack["brand/qlm-wing.png"] = "pack wing";

    struct Case {
        char const* path;
        Expected expected;
    };
    // "/brand/" and "/brand/no-such-name" have no extension, so without the tunnel header they
    // would get the index page.
    Case const cases[] = {
        {"/brand/favicon.png", {200, "icon", "image/png", std::nullopt}},
        {"/brand/qlm-wing.png", {200, "pack wing", "image/png", std::nullopt}},
        {"/brand/no-such-name", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"/brand/", {404, NO_ROUTE, "application/json", std::nullopt}},
        {"/brand/missing.png", {404, NO_ROUTE, "application/json", std::nullopt}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        expect_answer(s.get(c.path, "GET", true), c.expected);
    }
    // The same name asked on this computer is a page address.
    expect_answer(s.get("/brand/no-such-name"), {200, "<built-in index>", "text/html", std::nullopt});
}

// "/" counts as asking by name, because web_file_name turns it into index.html before the sources
// are searched.
TEST(StaticFiles, IndexFromAFolderIsNoStoreOnlyWhenAskedByName)
{
    Sources s;
    s.live("index.html", "<live index>");
    expect_answer(s.get("/"), {200, "<live index>", "text/html", "no-store"});
    expect_answer(s.get("/index.html"), {200, "<live index>", "text/html", "no-store"});
    // Served in place of a missing file: no cache header, whichever source gave it.
    expect_answer(s.get("/settings"), {200, "<live index>", "text/html", std::nullopt});

    // Removing the folder copy shows the next source at once.
    std::filesystem::remove(s.temp.path() / "web-live" / "index.html");
    expect_answer(s.get("/"), {200, "<built-in index>", "text/html", std::nullopt});
}

// This bare 404 differs from the "no such route" one: the path passes as a page address, and it is
// the index itself that cannot be found.
TEST(StaticFiles, NoIndexAnywhereIs404WithNothing)
{
    Sources s;
    // The pack starts empty and nothing was written to the folder, so this removes the last
    // index.html.
    s.built_in.clear();
    auto response = s.get("/anything");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(response.headers.empty());
}

// Only data_root is set here; the other sources keep their defaults, and the answer has to carry
// the title that the built-in index.html has.
TEST(StaticFiles, ServesTheBuiltInInterface)
{
    TempDir temp;
    ScopedEnv env("ZK_WEB_DIR", nullptr);
    WebSources sources {.data_root = temp.path()};
    server::http::Request request {.method = "GET", .path = "/"};
    auto response = static_files(sources, request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "text/html");
    EXPECT_NE(response.body.find("<title>Quillmere</title>"), std::string::npos);
}

} // namespace
} // namespace qlm::api
