/*
 * Tests how the media settings are read: whether a kind of media goes to a cloud service, how that
 * service is listed, which key it gets, and whether a kind is set up at all. Most tests are tables
 * whose rows fill a MediaConfig or CloudMedia and compare one result. Image and video have model
 * settings of their own, while other kinds share the music setting. The last test covers the
 * engine address, time limits and copying of the settings.
 */
#include "core/media/media.hpp"

#include "core/json/json.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

// The secret is filled in as well, so the entry test would fail if it were ever written out.
config::CloudMedia cloud_service(std::string service)
{
    config::CloudMedia cloud;
    cloud.service = std::move(service);
    cloud.url = "http://127.0.0.1:9/v1";
    cloud.model = "m-1";
    cloud.secret = "sk-hidden";
    return cloud;
}

TEST(MediaSettings, AKindUsesItsCloudServiceOnlyWhenChosenAndSetUp)
{
    config::MediaConfig media;
    media.image_model = "cloud";
    media.video_model = "CLOUD";
    media.music_model = "cloud";
    media.cloud
        = {{"video", cloud_service("fal")}, {"music", cloud_service("fal")}, {"sound", cloud_service("fal")}};
    struct Case {
        char const* kind;
        bool uses;
    };
    Case const cases[] = {
        {"image", false}, // "cloud" without a service for the kind
        {"video", false}, // the setting must be exactly "cloud"
        {"music", true}, {"sound", true}, // any other kind goes by the music setting
        {"speech", false}, // ... and needs a service of its own
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(uses_cloud_service(media, c.kind), c.uses);
    }
    // The service for music is still in the map; without the setting it is not used.
    media.music_model.reset();
    EXPECT_FALSE(uses_cloud_service(media, "music"));
}

TEST(MediaSettings, CloudServiceEntries)
{
    config::MediaConfig media;
    media.image_model = "cloud";
    media.video_model = "some/model";
    struct Case {
        char const* kind;
        char const* service;
        char const* entry;
    };
    Case const cases[] = {
        {"image", "fal",
            R"({"chosen":true,"label":"fal.ai","model":"m-1","service":"fal","url":"http://127.0.0.1:9/v1"})"},
        {"image", "openai",
            R"({"chosen":true,"label":"OpenAI","model":"m-1","service":"openai","url":"http://127.0.0.1:9/v1"})"},
        {"image", "Fal",
            R"({"chosen":true,"label":"Another service","model":"m-1","service":"Fal","url":"http://127.0.0.1:9/v1"})"},
        {"video", "",
            R"({"chosen":false,"label":"Another service","model":"m-1","service":"","url":"http://127.0.0.1:9/v1"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.service);
        auto service = cloud_service(c.service);
        media.cloud = {{c.kind, service}};
        // The text is compared whole, which also shows that sk-hidden is left out. chosen follows
        // the setting of the kind: image is set to cloud, video to a model name. Service names
        // match by exact letter case, so Fal is labelled Another service.
        auto [kind, entry] = cloud_service_entry(c.kind, service, media);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(json::to_string(entry), c.entry);
    }
}

TEST(MediaSettings, AKindIsSetUpByAComputerOrAModelSetting)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> on;
        std::optional<std::string> image_model;
        std::optional<std::string> music_model;
        char const* kind;
        bool set_up;
    };
    // A computer counts only when its name is not empty, but a model setting counts as soon as it
    // is present, even as an empty string.
    Case const cases[] = {
        {"empty computer, no model", {{"image", ""}}, std::nullopt, std::nullopt, "image", false},
        {"a computer", {{"image", "pc-2"}}, std::nullopt, std::nullopt, "image", true},
        {"an empty model setting", {}, "", std::nullopt, "image", true},
        {"nothing", {}, std::nullopt, std::nullopt, "video", false},
        {"another kind reads music", {}, std::nullopt, "m", "sound", true},
        {"a computer of another kind", {{"video", "pc-2"}}, std::nullopt, std::nullopt, "image", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        config::MediaConfig media;
        media.on = c.on;
        media.image_model = c.image_model;
        media.music_model = c.music_model;
        EXPECT_EQ(kind_is_set_up(media, c.kind), c.set_up);
    }
}

TEST(MediaSettings, TheKeyOfACloudServiceNeverReachesTheNodesOwnCredentials)
{
    // account_token, api_key_desktop and wrap_key are stored with values, so their rows fail
    // because of the name and not for want of an entry.
    config::Secrets const secrets {{"media_cloud_image_key", "k-1"}, {"empty", ""}, {"", "nameless"},
        {"account_token", "acct"}, {"api_key_desktop", "desk"}, {"wrap_key", "wrap"}};
    struct Case {
        char const* service;
        char const* secret;
        char const* key; // empty: the no-key text with `label`
        char const* label;
    };
    // The prefix secret: asks for a lookup by name. Text without it, such as sk-typed or the bare
    // word secret, is the key itself. A refused name gives the same message as a missing one, so
    // callers see no difference.
    Case const cases[] = {
        {"fal", "secret:media_cloud_image_key", "k-1", ""},
        {"fal", "secret:missing", "", "fal.ai"},
        {"fal", "secret:empty", "", "fal.ai"},
        {"fal", "secret:", "nameless", ""},
        {"openai", "secret:account_token", "", "OpenAI"},
        {"openai", "secret:api_key_desktop", "", "OpenAI"},
        {"fal", "secret:wrap_key", "", "fal.ai"},
        {"fal", "secret", "secret", ""},
        {"fal", "sk-typed", "sk-typed", ""},
        {"compatible", "", "", "Another service"},
        {"fal", "", "", "fal.ai"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.secret);
        config::CloudMedia entry;
        entry.service = c.service;
        entry.secret = c.secret;
        auto key = cloud_key(entry, secrets);
        // Looks at the first character, which is the terminator when the row expects a refusal.
        if (*c.key) {
            ASSERT_TRUE(key) << key.error().full_text();
            EXPECT_EQ(*key, c.key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message(),
                fmt::format("No key is saved for the {} service. Paste it on the Picture, video, music page.", c.label));
        }
    }
}

TEST(MediaSettings, TheEngineAddressAndTheMakeLimit)
{
    EXPECT_EQ(engine_base_url(), "http://127.0.0.1:7792");
    EXPECT_EQ(cloud_client(std::chrono::seconds(180)).total_timeout, std::chrono::milliseconds(180000));
    struct Case {
        std::uint64_t set;
        std::uint64_t used;
    };
    // 0 stands for no limit set and gives 1200 seconds. Values from 1 to 60 come out as 60, while
    // 61 and 5000 pass unchanged.
    for (auto const& c : {Case {0, 1200}, Case {1, 60}, Case {30, 60}, Case {60, 60}, Case {61, 61}, Case {5000, 5000}}) {
        config::MediaConfig media;
        media.timeout_secs = c.set;
        EXPECT_EQ(make_limit_secs(media), c.used) << c.set;
    }
    config::MediaConfig media;
    media.on = {{"image", "pc-1"}};
    media.cloud = {{"video", config::CloudMedia {"fal", "u", "m", "secret:s"}}};
    media.custom = {config::CustomMedia {"local/a", "image", "A", "", 1, 1, false}};
    media.comfy_url = "http://127.0.0.1:8188";
    auto copy = clone_media_config(media);
    EXPECT_EQ(copy, media);
    // Equality alone would not reveal shared state, so the original is changed after the copy was
    // made; the copy must still hold the old secret and its custom entry.
    media.cloud.at("video").secret = "changed";
    media.custom.clear();
    EXPECT_EQ(copy.cloud.at("video").secret, "secret:s");
    EXPECT_EQ(copy.custom.size(), 1U);
}

} // namespace
} // namespace qlm::media
