// The picture, video and music routes through the running node: the media settings with their
// keys and the ComfyUI check, and the cloud services against fakes of the image API and fal.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/integration/route_suite.hpp"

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
    put(workflows / "seeded.json", R"({"_description": "Seeded", "a": "{{seed}} {{ prompt }} {{seed}} {{seed}}"})");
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
            R"({"config":{"images_secret":"secret:other"},"images_key":"  sk-typed  "})", 200, R"({"ok":true})"},
        {"blank key", "POST", "/api/media/config", R"({"config":{"images_secret":"secret:kept"},"images_key":"   "})",
            200, R"({"ok":true})"},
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
    EXPECT_TRUE(json::parse(stalled.body).value_or(json::Value())["error"].string().starts_with(
        "ComfyUI not reachable: "))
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
        {"no address", "POST", "/api/media/cloud", R"({"kind":"image","service":"compatible","url":"   "})", 400,
            error("Give the service's address.")},
        {"delete kind", "DELETE", "/api/media/cloud", R"({"kind":"Image"})", 400,
            error("kind must be image, video or music")},
        {"test kind", "POST", "/api/media/cloud/test", R"({"kind":"pictures"})", 400,
            error("kind must be image, video or music")},
        {"openai without url", "POST", "/api/media/cloud", R"({"kind":"image","service":"openai"})", 200,
            R"({"ok":true})"},
        {"compatible", "POST", "/api/media/cloud",
            R"({"kind":"image","service":"compatible","url":"  http://h.test/v1/ ","model":" m1 ","key":" k1 "})",
            200, R"({"ok":true})"},
        {"video chosen", "POST", "/api/media/cloud", R"({"kind":"video","service":"fal","key":"fk","choose":true})",
            200, R"({"ok":true})"},
        {"video again without key", "POST", "/api/media/cloud", R"({"kind":"video","service":"fal","choose":true})",
            200, R"({"ok":true})"},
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
        R"({"kind":"image","service":"compatible","url":")" + stored_api.base() + R"(","key":"stored-key"})", 200,
        R"({"ok":true})"}});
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
        {"typed address, typed key", "POST", "/api/media/cloud/test", test(typed_api.base(), "typed-key"), 200, "*"},
        {"video without key", "POST", "/api/media/cloud/test", R"({"kind":"video","service":"fal"})", 400,
            error("Paste the key first.")},
        {"video, another kind's key", "POST", "/api/media/cloud/test", R"({"kind":"music","service":"openai"})", 400,
            error("Paste the key first.")},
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

} // namespace

} // namespace media_routes_test
