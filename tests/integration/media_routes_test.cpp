// The picture, video and music routes through the running node: the media settings with their
// keys and the ComfyUI check, and the cloud services against fakes of the image API and fal.

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/integration/route_suite.hpp"
#include "tests/support/raw_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace media_routes_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::get;
using test_support::put;
constexpr auto error = &test_support::error_body;

class MediaRoutes : public test_support::RouteSuite {
protected:
    json::Value media_config() { return value("GET", "/api/media/config")["config"]; }
    std::string secrets() { return get(account() / "secrets.toml"); }
    std::string config_toml() { return get(account() / "config.toml"); }
};

TEST_F(MediaRoutes, SettingsKeepKeysInSecretsAndSaveWholeSections)
{
    start_node("[media]\ndefaults_fixed = true\nvideo_model = \"hf:a/b\"\n");
    auto const workflows = root() / "workflows";
    put(workflows / "Music.JSON", "{}");
    put(workflows / "notes.txt", "{{x}}");
    put(workflows / "seeded.json",
        R"({"_description": "Seeded", "a": "{{seed}} {{ prompt }} {{seed}} {{seed}}"})");
    put(workflows / "broken.json", "{{ width }} not json");

    auto const listed = value("GET", "/api/media/config");
    std::string names;
    for (auto const& entry : listed["workflows"].array())
        names += std::string(entry["name"].string()) + ",";
    EXPECT_EQ(names, "broken,image,music,seeded,");
    EXPECT_EQ(listed["workflows_dir"].string(), workflows.string());
    EXPECT_EQ(json::to_string(listed["workflows"].array()[3]),
        R"({"description":"Seeded","name":"seeded","placeholders":["seed","prompt"]})");
    EXPECT_EQ(json::to_string(listed["workflows"].array()[0]),
        R"({"description":"","name":"broken","placeholders":["width"]})");

    // An empty section is the default section; a key around spaces is stored trimmed.
    run({
        {"empty section", "POST", "/api/media/config", R"({"config":{}})", 200, R"({"ok":true})"},
        {"typed key", "POST", "/api/media/config",
            R"({"config":{"images_secret":"secret:other"},"images_key":"  sk-typed  "})", 200,
            R"({"ok":true})"},
        {"blank key", "POST", "/api/media/config",
            R"({"config":{"images_secret":"secret:kept"},"images_key":"   "})", 200, R"({"ok":true})"},
    });
    auto media = media_config();
    EXPECT_EQ(media["images_secret"].string(), "secret:kept");
    EXPECT_TRUE(media["video_model"].is_null());
    EXPECT_EQ(media["timeout_secs"].as_i64(), 1200);
    EXPECT_TRUE(media["share"].as_bool().value_or(false));
    EXPECT_NE(secrets().find("images_api_key = \"sk-typed\""), std::string::npos) << secrets();

    // Keys written into the section itself move into secrets.toml; the answer and config.toml
    // hold only their references.
    run({{"literal keys", "POST", "/api/media/config",
        R"({"config":{"images_secret":"sk-literal","cloud":{"video":{"service":"fal","secret":"fal-literal"}}}})",
        200, R"({"ok":true})"}});
    media = media_config();
    EXPECT_EQ(media["images_secret"].string(), "secret:images_api_key");
    EXPECT_EQ(media["cloud"]["video"]["secret"].string(), "secret:media_cloud_video_key");
    EXPECT_EQ(config_toml().find("literal"), std::string::npos) << config_toml();
    EXPECT_NE(secrets().find("images_api_key = \"sk-literal\""), std::string::npos);
    EXPECT_NE(secrets().find("media_cloud_video_key = \"fal-literal\""), std::string::npos);

    // A save that fails leaves the served settings as they were.
    std::filesystem::remove(account() / "config.toml");
    std::filesystem::create_directories(account() / "config.toml");
    EXPECT_EQ(call("POST", "/api/media/config", R"({"config":{"comfy_url":"http://x"}})").status, 400);
    EXPECT_TRUE(media_config()["comfy_url"].is_null());
}

TEST_F(MediaRoutes, ComfyCheckReadsStatistics)
{
    fakes::FakeHttpServer comfy;
    comfy.on("GET", "/system_stats")
        .reply(200, R"({"system":{"os":"posix"}})")
        .reply(200, "not json")
        .reply(404, "no")
        .never_answer();
    start_node("[media]\ndefaults_fixed = true\ncomfy_url = \"" + comfy.url() + "//\"\n",
        {{"QLM_COMFY_TEST_LIMIT_MS", "300"}});
    run({
        {"stats", "POST", "/api/media/test", "", 200, R"({"ok":true,"stats":{"system":{"os":"posix"}}})"},
        {"not json", "POST", "/api/media/test", "", 200, R"({"ok":true,"stats":null})"},
        {"404", "POST", "/api/media/test", "", 400, error("ComfyUI answered 404 Not Found")},
    });
    auto const stalled = call("POST", "/api/media/test");
    EXPECT_EQ(stalled.status, 400);
    EXPECT_TRUE(json::parse(stalled.body)
                    .value_or(json::Value())["error"]
                    .string()
                    .starts_with("ComfyUI not reachable: "))
        << stalled.body;
    for (auto const& request : comfy.requests())
        EXPECT_EQ(request.path, "/system_stats");

    run({{"save without address", "POST", "/api/media/config", R"({"config":{}})", 200, R"({"ok":true})"},
        {"no address", "POST", "/api/media/test", "", 400, error("no ComfyUI URL set")}});
}

TEST_F(MediaRoutes, CloudServicesAreSavedChosenAndForgotten)
{
    start_node("[media]\ndefaults_fixed = true\nmusic_model = \"hf:m/n\"\nimage_model = \"hf:i/j\"\n"
               "[media.on]\nvideo = \"other-node\"\nimage = \"pic-node\"\n");
    run({
        {"service case", "POST", "/api/media/cloud", R"({"kind":"image","service":"FAL"})", 400,
            error("service must be openai, fal or compatible")},
        {"plural kind", "POST", "/api/media/cloud", R"({"kind":"images","service":"fal"})", 400,
            error("kind must be image, video or music")},
        {"no address", "POST", "/api/media/cloud", R"({"kind":"image","service":"compatible","url":"   "})",
            400, error("Give the service's address.")},
        {"delete kind", "DELETE", "/api/media/cloud", R"({"kind":"Image"})", 400,
            error("kind must be image, video or music")},
        {"test kind", "POST", "/api/media/cloud/test", R"({"kind":"pictures"})", 400,
            error("kind must be image, video or music")},
        {"openai without url", "POST", "/api/media/cloud", R"({"kind":"image","service":"openai"})", 200,
            R"({"ok":true})"},
        {"compatible", "POST", "/api/media/cloud",
            R"({"kind":"image","service":"compatible","url":"  http://h.test/v1/ ","model":" m1 ","key":" k1 "})",
            200, R"({"ok":true})"},
        {"video chosen", "POST", "/api/media/cloud",
            R"({"kind":"video","service":"fal","key":"fk","choose":true})", 200, R"({"ok":true})"},
        {"video again without key", "POST", "/api/media/cloud",
            R"({"kind":"video","service":"fal","choose":true})", 200, R"({"ok":true})"},
        {"music", "POST", "/api/media/cloud", R"({"kind":"music","service":"fal","key":"mk"})", 200,
            R"({"ok":true})"},
    });
    auto media = media_config();
    EXPECT_EQ(json::to_string(media["cloud"]["image"]),
        R"({"model":"m1","secret":"secret:media_cloud_image_key","service":"compatible","url":"http://h.test/v1"})");
    EXPECT_EQ(media["video_model"].string(), "cloud");
    EXPECT_EQ(json::to_string(media["on"]), R"({"image":"pic-node"})");
    EXPECT_EQ(media["image_model"].string(), "hf:i/j");
    EXPECT_NE(secrets().find("media_cloud_video_key = \"fk\""), std::string::npos);
    EXPECT_NE(secrets().find("media_cloud_image_key = \"k1\""), std::string::npos);

    run({{"forget music", "DELETE", "/api/media/cloud", R"({"kind":"music"})", 200, R"({"ok":true})"},
        {"forget video", "DELETE", "/api/media/cloud", R"({"kind":"video"})", 200, R"({"ok":true})"},
        {"forget nothing", "DELETE", "/api/media/cloud", R"({"kind":"music"})", 200, R"({"ok":true})"}});
    media = media_config();
    EXPECT_EQ(media["music_model"].string(), "hf:m/n");
    EXPECT_TRUE(media["video_model"].is_null());
    EXPECT_TRUE(media["cloud"]["music"].is_null());
    EXPECT_EQ(secrets().find("media_cloud_music_key"), std::string::npos);
    EXPECT_EQ(secrets().find("media_cloud_video_key"), std::string::npos);
}

TEST_F(MediaRoutes, CloudTestMakesAPictureAndChecksFalKeys)
{
    fakes::FakeImageApi stored_api;
    fakes::FakeImageApi typed_api;
    stored_api.answer(200, fakes::FakeImageApi::inline_pictures({"PICTURE"}));
    typed_api.answer(200, fakes::FakeImageApi::inline_pictures({"OTHER PICTURE"}));
    fakes::FakeHttpServer fal;
    fal.on("GET", "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status")
        .reply(401, "{}")
        .reply(403, "{}")
        .reply(404, "{}");
    start_node("[media]\ndefaults_fixed = true\n", {{"QLM_BASE_FAL", fal.url()}});
    auto const secrets_before = [&] { return secrets(); };
    run({{"store", "POST", "/api/media/cloud",
        R"({"kind":"image","service":"compatible","url":")" + stored_api.base() + R"(","key":"stored-key"})",
        200, R"({"ok":true})"}});
    auto const config_before = config_toml();
    auto const kept_secrets = secrets_before();

    auto const test = [&](std::string const& url, std::string const& key) {
        return R"({"kind":"image","service":"compatible","url":")" + url + R"(","key":")" + key + R"("})";
    };
    run({
        {"same address, stored key", "POST", "/api/media/cloud/test", test(stored_api.base() + "/", ""), 200,
            R"({"note":"The service made a picture (7 bytes).","ok":true})"},
        {"typed address, blank key", "POST", "/api/media/cloud/test", test(typed_api.base(), ""), 200,
            R"({"note":"The service made a picture (13 bytes).","ok":true})"},
        {"typed address, reference typed", "POST", "/api/media/cloud/test",
            test(typed_api.base(), "secret:media_cloud_image_key"), 200, "*"},
        {"typed address, typed key", "POST", "/api/media/cloud/test", test(typed_api.base(), "typed-key"),
            200, "*"},
        {"video without key", "POST", "/api/media/cloud/test", R"({"kind":"video","service":"fal"})", 400,
            error("Paste the key first.")},
        {"video, another kind's key", "POST", "/api/media/cloud/test",
            R"({"kind":"music","service":"openai"})", 400, error("Paste the key first.")},
        {"fal 401", "POST", "/api/media/cloud/test", R"({"kind":"video","service":"fal","key":"fk"})", 400,
            error("fal.ai refused the key.")},
        {"fal 403", "POST", "/api/media/cloud/test", R"({"kind":"video","service":"fal","key":"fk"})", 400,
            error("fal.ai refused the key.")},
        {"fal 404", "POST", "/api/media/cloud/test", R"({"kind":"music","service":"fal","key":"fk"})", 200,
            R"({"note":"fal.ai accepted the key.","ok":true})"},
    });
    ASSERT_EQ(stored_api.requests().size(), 1u);
    EXPECT_EQ(stored_api.requests()[0].header("authorization"), "Bearer stored-key");
    auto const typed = typed_api.requests();
    ASSERT_EQ(typed.size(), 3u);
    EXPECT_EQ(typed[0].header("authorization"), std::nullopt);
    EXPECT_EQ(typed[1].header("authorization"), std::nullopt);
    EXPECT_EQ(typed[2].header("authorization"), "Bearer typed-key");
    auto const body = json::parse(typed[2].body).value_or(json::Value());
    EXPECT_EQ(body["prompt"].string(), "A small test picture of a paper plane on a desk.");
    EXPECT_EQ(body["size"].string(), "1024x1024");
    for (auto const& request : fal.requests())
        EXPECT_EQ(request.header("authorization"), "Key fk");
    EXPECT_EQ(fal.requests().size(), 3u);
    EXPECT_EQ(config_toml(), config_before);
    EXPECT_EQ(secrets(), kept_secrets);
}

std::string listing(std::string const& siblings, std::string const& extra = {})
{
    return R"({"siblings":[)" + siblings + "]" + extra + "}";
}

TEST_F(MediaRoutes, AddedModelsAreSizedFromTheHubListing)
{
    fakes::FakeHub hub;
    hub.details("maker/Tiny_Paint-model",
        listing(R"({"rfilename":"transformer/a.safetensors","size":20000000000},)"
                R"({"rfilename":"transformer/b.json","size":1000},)"
                R"({"rfilename":"text_encoder/c.safetensors","lfs":{"size":9000000000}},)"
                R"({"rfilename":"vae/d.bin"},{"rfilename":"model_index.json","size":500},)"
                R"({"rfilename":"big-checkpoint.safetensors","size":7000000000},{"rfilename":5,"size":3})",
            R"(,"gated":"auto","cardData":{"license":"plain","license_name":"named"})"));
    // Listed as the hub lists them: the big files' sizes in their lfs entries.
    hub.listing("maker/open", {{"unet/u.bin", 2'000'000'000}, {"model_index.json", 400}});
    hub.listing("maker/single", {{"model.safetensors", 4'000'000'000}}, json::Value("manual"));
    hub.missing("maker/gone");
    hub.details("maker/text", "not json");
    start_node("[media]\ndefaults_fixed = true\nvideo_model = \"hf:maker/open\"\nimage_model = \"hf:x/y\"\n",
        {{"QLM_BASE_HUB", hub.base()}});

    auto const added
        = call("POST", "/api/media/custom", R"({"repo":"  maker/Tiny_Paint-model ","kind":"video"})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto const answer = json::parse(added.body).value_or(json::Value());
    EXPECT_EQ(answer["id"].string(), "hf:maker/Tiny_Paint-model");
    EXPECT_NEAR(answer["size_gb"].as_f64().value_or(0), 29.0000015, 1e-4);
    auto const gone_url = hub.base() + "/api/models/maker/gone?blobs=true";
    run({
        {"open", "POST", "/api/media/custom", R"({"repo":"maker/open","kind":"video"})", 200, "*"},
        {"again", "POST", "/api/media/custom", R"({"repo":"maker/Tiny_Paint-model","kind":"video"})", 200,
            "*"},
        {"single checkpoint", "POST", "/api/media/custom", R"({"repo":"maker/single","kind":"image"})", 400,
            error(
                "maker/single is not laid out the way the engine reads models (it has no diffusers folders). "
                "Pick one whose page lists diffusers.")},
        {"not listed", "POST", "/api/media/custom", R"({"repo":"maker/gone","kind":"image"})", 400,
            error("Hugging Face did not list maker/gone: HTTP status client error (404 Not Found) for url ("
                + gone_url + ")")},
        {"not json", "POST", "/api/media/custom", R"({"repo":"maker/text","kind":"image"})", 400, "*"},
    });
    auto const hub_asked = hub.requests().size();
    for (auto const* hostile : {"maker", "maker/model/file", "https://hub.test/maker/model", "../x",
             "maker/..", "./model", "maker/a b", "maker/a%2F..", "maker/a?x=1", "/model"}) {
        SCOPED_TRACE(hostile);
        auto const refused = call("POST", "/api/media/custom",
            json::to_string(json::Object {{"kind", "image"}, {"repo", hostile}}));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(
            refused.body, error("That is not a model's name on Hugging Face (it looks like maker/model)."));
    }
    EXPECT_EQ(hub.requests().size(), hub_asked);
    for (auto const& request : hub.requests())
        EXPECT_TRUE(request.path.ends_with("?blobs=true")) << request.path;

    auto custom = media_config()["custom"].array();
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_EQ(custom[0]["repo"].string(), "maker/open");
    EXPECT_FALSE(custom[0]["gated"].as_bool().value_or(true));
    // The weights' size came from their lfs entry.
    EXPECT_NEAR(custom[0]["size_gb"].as_f64().value_or(0), 2.0000004, 1e-4);
    auto const& tiny = custom[1];
    EXPECT_EQ(tiny["label"].string(), "Tiny Paint model");
    EXPECT_EQ(tiny["license"].string(), "named");
    EXPECT_TRUE(tiny["gated"].as_bool().value_or(false));
    EXPECT_NEAR(tiny["part_gb"].as_f64().value_or(0), 20.000001, 1e-4);

    run({{"unknown", "DELETE", "/api/media/custom", R"({"repo":" maker/open"})", 200, R"({"ok":true})"},
        {"chosen", "DELETE", "/api/media/custom", R"({"repo":"maker/open"})", 200, R"({"ok":true})"}});
    auto const media = media_config();
    EXPECT_TRUE(media["video_model"].is_null());
    EXPECT_EQ(media["image_model"].string(), "hf:x/y");
    EXPECT_EQ(media["custom"].array().size(), 1u);
}

TEST_F(MediaRoutes, OwnModelsAndDownloadedFiles)
{
    start_node("[media]\ndefaults_fixed = true\n[[media.custom]]\nrepo = \"..\"\nkind = \"image\"\nlabel = "
               "\"dots\"\n");
    auto const folder = scratch() / "Wan Model";
    put(folder / "model_index.json", R"({"_class_name":"WanPipeline"})");
    put(folder / "transformer" / "w.bin", "");
    std::filesystem::resize_file(folder / "transformer" / "w.bin", 50'000'001);
    auto const checkpoint = scratch() / "small.safetensors";
    put(checkpoint, "tiny");
    auto const path_body = [](std::filesystem::path const& path, std::string const& rest = {}) {
        return R"({"path":")" + path.string() + "\"" + rest + "}";
    };

    auto const inspected = value("POST", "/api/media/local/inspect", path_body(folder));
    EXPECT_EQ(inspected["kind"].string(), "video");
    run({
        {"missing", "POST", "/api/media/local/inspect", path_body(scratch() / "none"), 400,
            error((scratch() / "none").string() + " was not found.")},
        {"add", "POST", "/api/media/local", path_body(folder, R"(,"kind":"video","label":"  ")"), 200,
            R"({"id":"hf:local/wan-model","ok":true,"repo":"local/wan-model"})"},
        {"add again", "POST", "/api/media/local", path_body(folder, R"(,"kind":"video")"), 200,
            R"({"id":"hf:local/wan-model","ok":true,"repo":"local/wan-model"})"},
        {"own file", "POST", "/api/media/remove", R"({"repo":"local/wan-model"})", 400,
            error("This model is your own file; the app never deletes it. Take it off the list from its info "
                  "window instead.")},
        {"own file not listed", "POST", "/api/media/remove", R"({"repo":"local/other"})", 400,
            error("That model is not in the list.")},
        {"dots", "POST", "/api/media/remove", R"({"repo":".."})", 400,
            error("That model is not in the list.")},
    });
    EXPECT_TRUE(std::filesystem::exists(folder / "transformer" / "w.bin"));
    EXPECT_TRUE(std::filesystem::exists(models() / "media" / "local" / "paths.json"));
    auto const custom = media_config()["custom"].array();
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_EQ(custom[1]["label"].string(), "Wan Model");

    // A downloaded catalogue model: its cache and local copy go, and their bytes are told.
    auto const catalog = value("GET", "/api/media/catalog");
    std::string const repo(catalog["models"].array()[0]["repo"].string());
    auto const flat = [&] {
        auto name = repo;
        return name.replace(name.find('/'), 1, "--");
    }();
    run({{"never downloaded", "POST", "/api/media/remove", json::to_string(json::Object {{"repo", repo}}),
        200, R"({"freed":0,"ok":true})"}});
    put(models() / "media" / "hub" / "hub" / ("models--" + flat) / "blobs" / "a", "12345");
    put(models() / "media" / "local" / flat / "b", "678");
    run({{"downloaded", "POST", "/api/media/remove", json::to_string(json::Object {{"repo", repo}}), 200,
        R"({"freed":8,"ok":true})"}});
    EXPECT_FALSE(std::filesystem::exists(models() / "media" / "hub" / "hub" / ("models--" + flat)));
    EXPECT_FALSE(std::filesystem::exists(models() / "media" / "local" / flat));
    EXPECT_TRUE(std::filesystem::exists(models() / "media" / "local" / "paths.json"));

    run({{"forget own", "DELETE", "/api/media/custom", R"({"repo":"local/wan-model"})", 200,
        R"({"ok":true})"}});
    EXPECT_EQ(get(models() / "media" / "local" / "paths.json").find("wan-model"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder / "model_index.json"));
}

std::string hub_models(std::string const& prefix, int count, int downloads_from)
{
    json::Array models;
    for (int i = 0; i < count; ++i)
        models.push_back(json::Object {{"createdAt", "2026-01-01"}, {"downloads", downloads_from + i},
            {"gated", i == 0 ? json::Value("manual") : json::Value(false)},
            {"id", fmt::format("{}{}", prefix, i)}, {"likes", i},
            {"tags", json::Array {"diffusers", "license:mit"}}});
    return json::to_string(json::Value(std::move(models)));
}

TEST_F(MediaRoutes, SearchJoinsTheTagsByDownloads)
{
    fakes::FakeHub hub;
    constexpr std::string_view WORDS = "cats%20%26dogs";
    hub.search_tag(WORDS, "text-to-image", hub_models("a", 20, 0));
    // Its first two are the same repositories as the other tag's last ones.
    auto const second = hub_models("b", 10, 100);
    hub.search_tag(WORDS, "image-to-image", R"([{"id":"a19","downloads":19},{"id":"a18"},)" + second.substr(1));
    hub.search_tag(WORDS, "text-to-audio", "{}");
    start_node("[media]\ndefaults_fixed = true\n", {{"QLM_BASE_HUB", hub.base()}});

    auto const found = value("GET", "/api/media/search?q=%20cats%20%26dogs%20");
    auto const& entries = found.array();
    ASSERT_EQ(entries.size(), 24u);
    EXPECT_EQ(json::to_string(entries[0]),
        R"({"created":"2026-01-01","downloads":109,"gated":false,"license":"mit","likes":9,"pipeline":"image-to-image","repo":"b9"})");
    EXPECT_EQ(entries[9]["repo"].string(), "b0");
    EXPECT_TRUE(entries[9]["gated"].as_bool().value_or(false));
    EXPECT_EQ(entries[10]["repo"].string(), "a19");
    EXPECT_EQ(entries[10]["pipeline"].string(), "text-to-image");
    EXPECT_EQ(entries[23]["repo"].string(), "a6");
    EXPECT_EQ(hub.requests().size(), 2u);

    EXPECT_EQ(value("GET", "/api/media/search?q=cats%20%26dogs&kind=music").array().size(), 0u);
    EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(MediaRoutes, WorkFromOtherComputersIsRefusedBeforeTheEngine)
{
    start_node("[media]\ndefaults_fixed = true\nshare = false\n");
    auto const sharing_off
        = error("That computer does not share its engine with your other devices. Switch it on "
                "there in Settings › Picture, video, music.");
    run({{"sharing off", "POST", "/api/media/make", R"({"kind":"Image"})", 400, sharing_off},
        {"sharing off, no kind", "POST", "/api/media/make", "{}", 400, sharing_off}});

    start_node("[media]\ndefaults_fixed = true\n[media.on]\nvideo = \"far-node\"\nmusic = \"\"\n");
    auto const unchosen = [](std::string const& kind) {
        return error("No " + kind + " model chosen yet. Choose one in Settings › Picture, video, music.");
    };
    run({
        {"kind case", "POST", "/api/media/make", R"({"kind":"Image"})", 400, error("unknown kind Image")},
        {"passed on", "POST", "/api/media/make", R"({"kind":"video"})", 400,
            error("That computer sends this kind of work on to yet another computer, so it cannot take it.")},
        {"empty entry", "POST", "/api/media/make", R"({"kind":"music"})", 400, unchosen("music")},
        {"number kind", "POST", "/api/media/make",
            R"({"kind":7,"pictures_b64":[{"name":"../../a.png","b64":"AAAA"},{"b64":"!!"}]})", 400,
            unchosen("image")},
        {"try without engine", "POST", "/api/media/try", R"({"picture_b64":"AAAA","prompt":"p"})", 400,
            unchosen("image")},
    });
    // The scratch folders are gone after failed makes too.
    auto const tmp = root() / "tmp";
    if (std::filesystem::exists(tmp)) {
        for (auto const& entry : std::filesystem::directory_iterator(tmp)) {
            auto const name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("from-device-") || name.starts_with("try-")) << name;
        }
    }

    // 64 MiB are read; one byte more is refused before the handler.
    std::string const whole = R"({"kind":"Image","pad":")";
    auto const body
        = [&](std::size_t total) { return whole + std::string(total - whole.size() - 2, 'a') + "\"}"; };
    EXPECT_EQ(call("POST", "/api/media/make", body(67'108'864)).body, error("unknown kind Image"));
    EXPECT_EQ(call("POST", "/api/media/make", body(67'108'865)).status, 413);
}

// The status line and body of one POST of JSON on the connection.
std::string post_over(int fd, std::string const& path, std::string const& body)
{
    test_support::RawSocket raw(test_support::RawSocket::Adopt {}, fd);
    EXPECT_TRUE(
        raw.send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            path, body.size(), body)));
    return test_support::status_and_body(raw.read_until_closed());
}

TEST_F(MediaRoutes, ModelsOnDiskFromEveryLoopbackAddress)
{
    auto const checkpoint = scratch() / "Paint.safetensors";
    put(checkpoint, "");
    std::filesystem::resize_file(checkpoint, 2'000'000'000);
    auto const inspect = json::to_string(json::Object {{"path", checkpoint.string()}});
    auto const add = json::to_string(json::Object {{"kind", "pictures"}, {"path", checkpoint.string()}});
    struct Case {
        char const* bind;
        int family;
        char const* from;
        char const* to;
    };
    // A listener on "::" sees a caller of 127.0.0.1 as ::ffff:127.0.0.1.
    for (auto const& c : {Case {"0.0.0.0", AF_INET, "127.0.0.2", "127.0.0.1"},
             Case {"::", AF_INET, "127.0.0.1", "127.0.0.1"}, Case {"::", AF_INET6, "", "::1"}}) {
        SCOPED_TRACE(std::string(c.bind) + " " + c.from + " " + c.to);
        put(config_path(),
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"" + std::string(c.bind)
                + "\"\nport = 0\nrequire_auth = false\n[media]\ndefaults_fixed = true\n");
        launch({{"HOME", home().string()}});
        auto const inspected
            = post_over(test_support::connect_between(c.family, c.from, c.to, m_node->port()),
                "/api/media/local/inspect", inspect);
        EXPECT_TRUE(inspected.starts_with("HTTP/1.1 200 OK {")) << inspected;
        EXPECT_NE(inspected.find(R"("class":"stable-diffusion-1.5")"), std::string::npos) << inspected;
        EXPECT_EQ(post_over(test_support::connect_between(c.family, c.from, c.to, m_node->port()),
                      "/api/media/local", add),
            R"(HTTP/1.1 200 OK {"id":"hf:local/paint","ok":true,"repo":"local/paint"})");
        auto const custom = media_config()["custom"].array();
        ASSERT_EQ(custom.size(), 1u);
        EXPECT_EQ(custom[0]["kind"].string(), "image");
    }
}

// Two nodes of one account: this one sends its pictures to the other, whose make route answers.
TEST_F(MediaRoutes, TheTrialOfWorkSentToTheOtherComputer)
{
    fakes::FakeAccountService service;
    service.accept_token("tok-a");
    auto const wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
    test_support::TempDir other_dir;
    auto const other_config = other_dir.path() / "data" / "accounts" / "guest" / "config.toml";
    put(other_dir.path() / "data" / "accounts" / "guest" / "config.toml",
        "[node]\nid = \"node-b\"\nname = \"Lab\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\nrequire_auth = "
        "false\n"
        "[media]\ndefaults_fixed = true\nshare = false\n");
    test_support::RunningNode other(other_dir.path() / "data");
    ASSERT_TRUE(other.wait_listening()) << other.log();
    service.set_answer("nodes", 200,
        fmt::format(R"({{"nodes":[{{"node_id":"node-b","name":"Lab","online":true,)"
                    R"("addresses":["127.0.0.1:{}"],"wrapped_key":"{}"}}]}})",
            other.port(), *account::seal(wrap, std::string_view("b-key"))));
    auto const settle_other = [&](std::string const& media) {
        auto const answer = other.request("POST", "/api/media/config", {{"content-type", "application/json"}},
            R"({"config":)" + media + "}");
        EXPECT_EQ(answer.status, 200) << answer.body;
    };
    start_node(fmt::format("[account]\nservice_url = \"{}\"\n[media]\ndefaults_fixed = true\n[media.on]\n"
                           "image = \"node-b\"\n",
        service.base_url()));
    put(account() / "secrets.toml",
        fmt::format("account_token = \"tok-a\"\nwrap_key = \"{}\"\n", encoding::hex_encode(wrap)));

    auto const trial
        = json::to_string(json::Object {{"picture_b64", encoding::base64_encode(std::string_view("PIC"))},
            {"picture_name", "p.png"}, {"prompt", "p"}});
    run({{"sharing off there", "POST", "/api/media/try", trial, 400,
        error("That computer does not share its engine with your other devices. Switch it on there in "
              "Settings › "
              "Picture, video, music.")}});
    settle_other(R"({"on":{"image":"node-c"}})");
    run({{"passed on there", "POST", "/api/media/try", trial, 400,
        error("That computer sends this kind of work on to yet another computer, so it cannot take it.")}});
    settle_other(R"({"on":{"image":""}})");
    run({{"made there", "POST", "/api/media/try", trial, 400,
        error("No image model chosen yet. Choose one in Settings › Picture, video, music.")}});
    for (auto const& entry : std::filesystem::directory_iterator(root() / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("try-")) << entry.path();
    for (auto const& entry : std::filesystem::directory_iterator(other_dir.path() / "data" / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("from-device-")) << entry.path();
}

} // namespace

} // namespace media_routes_test
