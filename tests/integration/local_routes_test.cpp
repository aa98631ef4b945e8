// The local model routes through the running node: the overview and the runtime parts, unloading,
// the model files and their variants, the downloads list, and the model hub's search, cards and
// repository files against a fake hub.

#include "core/json/json.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/integration/route_suite.hpp"
#include "tests/support/gguf_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace local_routes_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::get;
using test_support::put;
// Builds the JSON body expected of a refusal from its message alone, so a table row can pin the
// exact sentence a route answers.
constexpr auto error = &test_support::error_body;

// The fake hub is a member, so it is built before SetUp runs and its address is known when the
// node starts. It outlives SetUp and stays open to the test body, which adds answers to it while
// the node is already running.
class LocalRoutes : public test_support::RouteSuite {
protected:
    // The hub's address reaches the node through its environment, so it has to be given at the
    // start. The first argument, left empty here, is the node's extra configuration.
    void SetUp() override { start_node({}, {{"QLM_BASE_HUB", m_hub.base()}}); }

    fakes::FakeHub m_hub;
};

// Pins what a fresh node answers before anything is installed, and that unloading in that state
// succeeds and changes nothing.
TEST_F(LocalRoutes, NothingInstalledAndUnloadWithNothingServed)
{
    auto const local = value("GET", "/api/local");
    EXPECT_EQ(local["supported"].as_bool(), true);
    EXPECT_EQ(local["free_disk_bytes"].as_u64(), 0U);
    auto const& runtime = local["runtime"];
    EXPECT_EQ(runtime["installed"].as_bool(), false);
    EXPECT_EQ(runtime["version"].as_string(), "");
    EXPECT_EQ(runtime["port"].as_u64(), 7791U);
    EXPECT_EQ(json::to_string(runtime["active"]), "null");
    EXPECT_EQ(json::to_string(runtime["download"]), "null");
    EXPECT_EQ(json::to_string(local["installed"]), "[]");
    EXPECT_EQ(json::to_string(local["variants"]), "[]");
    // Stops the test on an empty catalogue: the loop below would otherwise run zero times and pass
    // without checking a single entry.
    ASSERT_FALSE(local["catalog"].array().empty());
    for (auto const& entry : local["catalog"].array())
        EXPECT_TRUE(entry["fit"].is_string()) << json::to_string(entry);

    // Folds each component into its id, a plus or minus for installed, and a comma. One comparison
    // then pins the ids, their order and that none is installed; a missing flag also reads as a
    // minus.
    auto const parts = value("GET", "/api/runtime");
    std::string ids;
    for (auto const& part : parts["components"].array())
        ids += std::string(part["id"].string()) + (part["installed"].as_bool().value_or(false) ? "+" : "-")
            + ",";
    EXPECT_EQ(ids, "llama-,node-,uv-,engine-,");
    EXPECT_EQ(json::to_string(parts["engine_parts"]), "[]");
    // Only the type is checked, because the answer depends on the machine that runs the test.
    EXPECT_TRUE(parts["nvidia"].is_bool());

    // Each row gives a name, method, path, body, expected status and expected answer, where "*"
    // leaves the answer open. A key that names no running download is a valid request answered
    // with false, while a body without the key is refused with 422.
    run({
        {"unload with nothing served", "POST", "/api/local/unload", "", 200, R"({"ok":true})"},
        {"no downloads", "GET", "/api/downloads", "", 200, "[]"},
        {"pausing what does not run", "POST", "/api/downloads/pause", R"({"key":"llama.part"})", 200,
            R"({"ok":false})"},
        {"pause without a key", "POST", "/api/downloads/pause", "{}", 422, "*"},
    });
    EXPECT_EQ(json::to_string(value("GET", "/api/local")["runtime"]["active"]), "null");
}

// Unloading answers ok even when nothing is served, so the answer alone would prove nothing here.
// The test therefore reads the running state before and after it, and then the runner's log.
TEST_F(LocalRoutes, UnloadStopsTheRuntimeRunner)
{
    // The runtime runner stands in as a program of the person's own under its id.
    ASSERT_EQ(call("POST", "/api/runners",
                  R"({"id":"local-runtime","command":"/bin/sh","args":["-c","exec sleep 1000"]})")
                  .status,
        200);
    // The runner has to be up before the unload; otherwise the later check for false would hold
    // without anything having been stopped. The shell's exec makes the sleep the runner's own
    // process, with no shell left in between.
    ASSERT_EQ(value("POST", "/api/runners/local-runtime/start")["status"]["running"].as_bool(), true);
    EXPECT_EQ(value("GET", "/api/local")["runtime"]["running"].as_bool(), true);
    EXPECT_EQ(call("POST", "/api/local/unload").body, R"({"ok":true})");
    EXPECT_EQ(value("GET", "/api/local")["runtime"]["running"].as_bool(), false);
    // The log records the end as a stop that was asked for, not as an exit code of the program.
    EXPECT_EQ(value("GET", "/api/runners/local-runtime/log")["exit"].as_string(), "stopped");
}

// The rows build on each other: the import puts tiny.gguf in place, the variants need it as their
// base, and the later deletions need both.
TEST_F(LocalRoutes, ModelFilesAndVariants)
{
    // The sources lie outside the models folder. One is a real model, one has the right ending but
    // no model inside, and one has the wrong ending, so the two import refusals can be told apart.
    std::filesystem::create_directories(home() / "picked");
    test_support::GgufModel tiny;
    tiny.name = "Tiny Test";
    test_support::write_gguf_model(home() / "picked" / "tiny.gguf", tiny);
    put(home() / "picked" / "broken.gguf", "not a model");
    put(home() / "picked" / "tiny.bin", "x");
    // The folder is made by hand because the partial file must be there before the first import.
    std::filesystem::create_directories(models());
    put(models() / "gone.gguf.part", "half");

    auto const ok = std::string(R"({"ok":true})");
    run({
        {"meta of a missing file", "POST", "/api/local/models/meta", R"({"file":"none.gguf"})", 200, "*"},
        {"import, home expanded", "POST", "/api/local/models/import", R"({"path":"~/picked/tiny.gguf"})", 200,
            R"({"file":"tiny.gguf","ok":true})"},
        {"import of another kind of file", "POST", "/api/local/models/import",
            R"({"path":"~/picked/tiny.bin"})", 400, error("that is not a .gguf file")},
        {"import of a file that is no model", "POST", "/api/local/models/import",
            R"({"path":"~/picked/broken.gguf"})", 400, "*"},
        {"variant named with blanks and punctuation", "POST", "/api/local/variants",
            R"({"name":"  My Variant! ","base_file":"tiny.gguf","system":"Be kind."})", 200,
            R"({"not_removed":[],"ok":true})"},
        {"variant without a name", "POST", "/api/local/variants", R"({"name":"!!!","base_file":"tiny.gguf"})",
            400, error("give it a name")},
        {"variant of a model not installed", "POST", "/api/local/variants",
            R"({"name":"v","base_file":"none.gguf"})", 400, error("the model file is not installed")},
        {"variant without a base", "POST", "/api/local/variants", R"({"name":"v"})", 422, "*"},
        {"delete of a missing variant", "DELETE", "/api/local/variants/nothing", "", 400, "*"},
        {"discard of a kept partial download", "POST", "/api/local/models/discard", R"({"file":"gone.gguf"})",
            200, ok},
        {"discard of a path", "POST", "/api/local/models/discard", R"({"file":"../gone.gguf"})", 400,
            error("not a model file name")},
    });
    // The request named gone.gguf, yet the file that goes is the partial one, with .part added to
    // that name.
    EXPECT_FALSE(std::filesystem::exists(models() / "gone.gguf.part"));

    // The name comes from the header inside the file, "Tiny Test", and not from the file name. The
    // origin shows that the import left a record of where the model came from.
    auto const meta = value("POST", "/api/local/models/meta", R"({"file":"tiny.gguf"})");
    EXPECT_EQ(meta["origin"]["source"].as_string(), "import");
    EXPECT_EQ(meta["header"]["name"].as_string(), "Tiny Test");
    // A file that is not there still gets status 200; the absent name in the header is what tells
    // the two cases apart.
    auto const missing = value("POST", "/api/local/models/meta", R"({"file":"none.gguf"})");
    EXPECT_FALSE(missing["header"]["name"].is_string()) << json::to_string(missing);

    // "  My Variant! " is saved twice over: as the name my-variant, in lower case with a hyphen
    // and without the punctuation, which also names the file, and as the label "My Variant!",
    // which only loses its outer blanks. A file that does not parse becomes an empty value and
    // fails the checks below.
    auto const saved = json::parse(get(models() / "variants" / "my-variant.json")).value_or(json::Value());
    EXPECT_EQ(saved["name"].as_string(), "my-variant");
    EXPECT_EQ(saved["label"].as_string(), "My Variant!");
    EXPECT_EQ(saved["system"].as_string(), "Be kind.");
    auto const local = value("GET", "/api/local");
    // Exactly one model is listed, so the refused imports left nothing behind. The ASSERT also
    // guards the index on the next line.
    ASSERT_EQ(local["installed"].array().size(), 1U);
    EXPECT_EQ(local["installed"].array()[0]["file"].as_string(), "tiny.gguf");
    ASSERT_EQ(local["variants"].array().size(), 1U);
    EXPECT_EQ(local["variants"].array()[0]["name"].as_string(), "my-variant");

    // The path decodes to "My Variant", which is reduced to my-variant as it was on saving, so the
    // first deletion finds it and the second finds nothing. The second variant is then made only
    // to see what deleting its base model does to it.
    run({
        {"delete a variant by its name", "DELETE", "/api/local/variants/My%20Variant", "", 200, ok},
        {"again", "DELETE", "/api/local/variants/my-variant", "", 400, "*"},
        {"a second variant", "POST", "/api/local/variants", R"({"name":"second","base_file":"tiny.gguf"})",
            200, R"({"not_removed":[],"ok":true})"},
        {"delete the model", "POST", "/api/local/models/delete", R"({"file":"tiny.gguf"})", 200, ok},
        {"delete it again", "POST", "/api/local/models/delete", R"({"file":"tiny.gguf"})", 400,
            error("not an installed model file")},
    });
    EXPECT_FALSE(std::filesystem::exists(models() / "tiny.gguf"));
    // Its variants went with it.
    EXPECT_FALSE(std::filesystem::exists(models() / "variants" / "second.json"));
    // The import made a copy, so deleting the installed model leaves the person's own file alone.
    EXPECT_TRUE(std::filesystem::exists(home() / "picked" / "tiny.gguf"));
}

// The hub's answers are set first, since the node asks for them while it handles each request.
TEST_F(LocalRoutes, HubSearchCardsAndRepositoryFiles)
{
    // The less fitting repository comes first and has 900000 downloads against 10, so neither the
    // hub's order nor popularity could give the order expected below.
    m_hub.search(R"([{"id": "someone/qwen3-8b-uncensored-GGUF", "downloads": 900000},
                     {"id": "Qwen/Qwen3-8B-GGUF", "downloads": 10}])");
    m_hub.details("a/b", R"({"gguf": {"architecture": "qwen3", "total": 8000000000}})");
    m_hub.details("d/e", "{}", 404);
    m_hub.tree("ada/M-GGUF", R"([{"type": "file", "path": "M-Q4_K_M.gguf", "size": 4000}])");

    auto const found = value("GET", "/api/local/search?q=Qwen3%208B");
    std::string repos;
    for (auto const& entry : found.array())
        repos += std::string(entry["repo"].string()) + ",";
    EXPECT_EQ(repos, "Qwen/Qwen3-8B-GGUF,someone/qwen3-8b-uncensored-GGUF,");
    auto const requests = m_hub.requests();
    ASSERT_FALSE(requests.empty());
    // The blank in the search text is encoded again on its way to the hub, and the search is
    // narrowed to GGUF repositories.
    EXPECT_TRUE(requests[0].path.starts_with("/hub/api/models?search=Qwen3%208B&filter=gguf&"))
        << requests[0].path;

    // The list holds four entries: a/b, a blank, c and d/e. Only a/b yields a card, because the
    // blank and c are not of the owner/name form and the hub answers 404 for d/e. One failing
    // entry does not spoil the others.
    auto const cards = value("GET", "/api/local/cards?repos=a/b,%20,c,d/e");
    ASSERT_TRUE(cards.is_object());
    EXPECT_EQ(cards.object().size(), 1U) << json::to_string(cards);
    EXPECT_EQ(cards["a/b"]["architecture"].as_string(), "qwen3");
    // Counts the requests made for c, to show that it was dropped before the hub was asked and not
    // because of the hub's answer.
    std::size_t asked_for_c = 0;
    for (auto const& request : m_hub.requests())
        asked_for_c += request.path.starts_with("/hub/api/models/c");
    EXPECT_EQ(asked_for_c, 0U);

    // The tree lists only a path and a size; the download address is put together from the hub's
    // base, the repository and the path.
    auto const files = value("GET", "/api/local/hub-files?repo=ada/M-GGUF");
    ASSERT_EQ(files.array().size(), 1U);
    EXPECT_EQ(files.array()[0]["url"].as_string(), m_hub.base() + "/ada/M-GGUF/resolve/main/M-Q4_K_M.gguf");
    EXPECT_EQ(files.array()[0]["installed"].as_bool(), false);

    run({
        {"search without a text", "GET", "/api/local/search", "", 400,
            "Failed to deserialize query string: missing field `q`"},
        {"not a repository name", "GET", "/api/local/hub-files?repo=llama", "", 400,
            error("not a repository name")},
        {"a repository the hub refuses", "GET", "/api/local/hub-files?repo=ada/none", "", 400,
            error("HTTP status client error (404 Not Found) for url (" + m_hub.base()
                + "/api/models/ada/none/tree/main?recursive=true)")},
        {"no ids at all", "GET", "/api/local/cards?repos=c", "", 200, "{}"},
    });
    // A longer prefix of the fake hub wins over the search answer given above.
    m_hub.server().on_prefix("GET", "/hub/api/models?search=x&").reply(500, "oops");
    // The error quotes the whole address, so this row pins the full query sent to the hub, its
    // limit, sort and expanded fields included, where the earlier check stops after the filter.
    run({
        {"search refused", "GET", "/api/local/search?q=x", "", 400,
            error("HTTP status server error (500 Internal Server Error) for url (" + m_hub.base()
                + "/api/models?search=x&filter=gguf&sort=downloads&direction=-1&limit=30&expand[]=gguf"
                  "&expand[]=downloads&expand[]=likes&expand[]=lastModified&expand[]=gated&expand[]=tags"
                  "&expand[]=pipeline_tag&expand[]=cardData&expand[]=siblings)")},
    });
}

} // namespace

} // namespace local_routes_test
