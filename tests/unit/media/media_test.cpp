#include "core/media/media.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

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
        auto [kind, entry] = cloud_service_entry(c.kind, service, media);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(json::to_string(entry), c.entry);
    }
}

} // namespace
} // namespace qlm::media
