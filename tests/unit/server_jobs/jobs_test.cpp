#include "server/jobs/jobs.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qlm::api {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;

std::string gguf_bytes(std::uint64_t size)
{
    test_support::TempDir dir;
    test_support::GgufModel model;
    model.size_bytes = size;
    test_support::write_gguf_model(dir.path() / "m.gguf", model);
    return fs::read_file(dir.path() / "m.gguf").value();
}

class Jobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QLM_BASE_HUB", hub.base().c_str(), 1);
        ::setenv("QLM_BASE_NODE", dist.url().c_str(), 1);
        paths = {dir.path() / "accounts" / "a", dir.path()};
        put(paths.account_dir / "config.toml", "[node]\nid = \"node-1\"\nname = \"Desk\"\n");
        engine = engine::create(paths).value();
    }

    // Runs the job as its handler does, on a channel of 64, and gives every event it sent with its
    // failure, as the stream's last event, in the stream's form.
    template <typename Job>
    std::vector<json::Value> run(Job job)
    {
        auto [sender, receiver] = make_channel<json::Value>(PROGRESS_ROOM);
        std::vector<json::Value> events;
        std::thread reader([&events, receiver = std::move(receiver)]() mutable {
            while (auto event = receiver.recv())
                events.push_back(std::move(*event));
        });
        {
            auto const progress = std::move(sender);
            if (auto done = job(progress); !done)
                send_progress(progress, json::Object {{"error", done.error().message()}});
        }
        reader.join();
        return events;
    }

    std::string last_error(std::vector<json::Value> const& events) const
    {
        return events.empty() ? std::string() : std::string(events.back()["error"].as_string().value_or(""));
    }

    std::string hub_url(std::string const& file) const { return hub.base() + "/o/r/resolve/main/" + file; }
    stdfs::path models() const { return dir.path() / "models"; }

    test_support::TempDir dir;
    fakes::FakeHub hub;
    fakes::FakeHttpServer dist;
    config::DataPaths paths;
    engine::SharedEngine engine;
};

TEST_F(Jobs, AnUnknownCatalogueIdIsOneErrorEvent)
{
    auto const events = run([&](Progress const& p) { return catalogue_download_job(engine, "nope", p); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::to_string(events[0]), R"({"error":"unknown catalogue model"})");
}

TEST_F(Jobs, AnAddressDownloadOfOneFile)
{
    hub.file("o/r", "Model-Q4.gguf", gguf_bytes(5000));
    bodies::GetUrl request {.url = hub_url("Model-Q4.gguf"), .file = "Model-Q4.gguf", .size_bytes = 5000, .repo = "o/r",
        .mmproj_url = hub.base() + "/other/repo/resolve/main/mm.gguf", .parts = {}};
    auto const events = run([&](Progress const& p) { return address_download_job(engine, request, p); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["done"].as_bool(), true) << json::to_string(events.back());
    EXPECT_TRUE(stdfs::exists(models() / "Model-Q4.gguf"));
    // A picture part of another repository is not fetched.
    for (auto const& request_seen : hub.requests())
        EXPECT_EQ(request_seen.path.find("mm.gguf"), std::string::npos);
}

TEST_F(Jobs, PiecesCountTowardsTheWholeModel)
{
    stdfs::create_directories(models());
    put(models() / "big-00001-of-00002.gguf", gguf_bytes(4000));
    hub.file("o/r", "big-00002-of-00002.gguf", std::string(3000, 'b'));
    bodies::GetUrl request {.url = hub_url("big-00001-of-00002.gguf"), .file = "big-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("big-00001-of-00002.gguf"), "big-00001-of-00002.gguf", 4000},
            {hub_url("big-00002-of-00002.gguf"), "big-00002-of-00002.gguf", 3000}}};
    auto const events = run([&](Progress const& p) { return address_download_job(engine, request, p); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::to_string(events.back()), R"({"done":true,"status":"big is ready"})");
    bool counted = false;
    for (auto const& event : events) {
        if (auto const completed = event["completed"].as_u64()) {
            EXPECT_GE(*completed, 4000u);
            EXPECT_EQ(event["total"].as_u64(), 7000u);
            EXPECT_EQ(event["status"].as_string(), "Downloading big (piece 2 of 2)");
            counted = true;
        }
    }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(stdfs::exists(models() / "big-00002-of-00002.gguf"));
}

TEST_F(Jobs, PieceRefusals)
{
    hub.file("o/r", "s-00001-of-00002.gguf", gguf_bytes(2000));
    bodies::GetUrl not_a_piece {.url = hub_url("s-00001-of-00002.gguf"), .file = "s-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("s-00001-of-00002.gguf"), "s-00001-of-00002.gguf", 2000},
            {hub_url("model.gguf"), "model.gguf", 10}}};
    auto events = run([&](Progress const& p) { return address_download_job(engine, not_a_piece, p); });
    EXPECT_EQ(last_error(events), "not a piece of a split model: model.gguf");
    EXPECT_TRUE(stdfs::exists(models() / "s-00001-of-00002.gguf"));

    hub.file("o/r", "t-00001-of-00002.gguf", "this is no model");
    bodies::GetUrl unreadable {.url = hub_url("t-00001-of-00002.gguf"), .file = "t-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("t-00001-of-00002.gguf"), "t-00001-of-00002.gguf", 16},
            {hub_url("t-00002-of-00002.gguf"), "t-00002-of-00002.gguf", 10}}};
    events = run([&](Progress const& p) { return address_download_job(engine, unreadable, p); });
    EXPECT_TRUE(last_error(events).starts_with("the first piece is not a readable model file: ")) << last_error(events);
    EXPECT_FALSE(stdfs::exists(models() / "t-00001-of-00002.gguf.part"));
    for (auto const& request_seen : hub.requests())
        EXPECT_EQ(request_seen.path.find("t-00002"), std::string::npos);
}

TEST_F(Jobs, ACallerThatGoesAwayDoesNotStopTheJob)
{
    hub.file("o/r", "Gone.gguf", gguf_bytes(3000));
    bodies::GetUrl request {
        .url = hub_url("Gone.gguf"), .file = "Gone.gguf", .size_bytes = 3000, .repo = "o/r", .mmproj_url = {}, .parts = {}};
    {
        // The answer is dropped before a byte of it is read.
        auto dropped = progress_stream("test-download",
            [engine = engine, request](Progress const& p) { return address_download_job(engine, request, p); });
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stdfs::exists(models() / "Gone.gguf") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stdfs::exists(models() / "Gone.gguf"));
}

class NodeInstall : public Jobs {
protected:
    // A Node.js archive whose node answers --version.
    std::string node_archive(std::string const& version)
    {
        auto const tree = dir.path() / "tree";
        put(tree / ("node-" + version + "-linux-x64") / "bin" / "node", "#!/bin/sh\necho " + version + "\n");
        stdfs::permissions(tree / ("node-" + version + "-linux-x64") / "bin" / "node", stdfs::perms::owner_all);
        test_support::write_tar(dir.path() / "node.tar.xz", tree, {"-cJf"});
        return fs::read_file(dir.path() / "node.tar.xz").value();
    }

    void publish(std::string const& version, std::string const& archive, std::optional<std::string> const& sums)
    {
        auto const file = "node-" + version + "-linux-x64.tar.xz";
        dist.on("GET", "/" + version + "/" + file).reply(200, archive);
        if (sums)
            dist.on("GET", "/" + version + "/SHASUMS256.txt").reply(200, *sums);
        else
            dist.on("GET", "/" + version + "/SHASUMS256.txt").reply(404, "gone");
    }

    std::vector<json::Value> install(std::string component = "node")
    {
        bodies::RuntimeInstall request {.component = std::move(component), .parts = {}, .upgrade = false};
        return run([&](Progress const& p) { return runtime_install_job(engine, request, p); });
    }
};

TEST_F(NodeInstall, TheLtsReleaseIsInstalledOnceItsChecksumMatches)
{
    dist.on("GET", "/index.json")
        .reply(200, R"([{"version":"v23.0.0","lts":false},{"version":"v22.1.0","lts":"Jod"},{"version":"v20.0.0","lts":"Iron"}])");
    auto const archive = node_archive("v22.1.0");
    publish("v22.1.0", archive,
        "0000  node-v22.1.0-win-x64.zip\n" + encoding::hex_encode(crypto::sha256(archive)) + "  node-v22.1.0-linux-x64.tar.xz\r\n");
    auto const events = install();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::to_string(events.front()), R"({"status":"Finding the current Node.js release"})");
    EXPECT_EQ(events.back()["done"].as_bool(), true) << json::to_string(events.back());
}

TEST_F(NodeInstall, WrongOrMissingChecksums)
{
    // No index: the fallback release.
    auto const archive = node_archive("v22.21.1");
    dist.on("GET", "/v22.21.1/node-v22.21.1-linux-x64.tar.xz").reply(200, archive);
    // The first install finds a wrong checksum, the second none for this computer's archive.
    dist.on("GET", "/v22.21.1/SHASUMS256.txt")
        .reply(200, std::string(64, 'a') + "  node-v22.21.1-linux-x64.tar.xz\n")
        .reply(200, "abc  node-v22.21.1-win-x64.zip\n");
    auto events = install();
    EXPECT_EQ(last_error(events), NODE_CHECKSUM_MISMATCH);
    EXPECT_FALSE(stdfs::exists(dir.path() / "runtime" / "node.part"));

    events = install();
    EXPECT_EQ(last_error(events), "no checksum published for node-v22.21.1-linux-x64.tar.xz");
    EXPECT_TRUE(stdfs::exists(dir.path() / "runtime" / "node.part"));

    for (auto const& component : {"Node", ""}) {
        SCOPED_TRACE(component);
        events = install(component);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(json::to_string(events[0]), R"({"error":"unknown component"})");
    }
}

TEST(JobTexts, ChecksumListsAndDisplayNames)
{
    EXPECT_EQ(published_checksum("aa  x.zip\r\nbb  y.tar.xz\n", "y.tar.xz"), "bb");
    EXPECT_EQ(published_checksum("aa  x.zip\n", "y.tar.xz"), std::nullopt);
    EXPECT_EQ(node_lts_version("not json"), NODE_FALLBACK_VERSION);
    EXPECT_EQ(node_lts_version(R"([{"lts":"A","version":1}])"), NODE_FALLBACK_VERSION);
    EXPECT_EQ(address_display_name("model.gguf.gguf"), "model");
    EXPECT_EQ(address_display_name("big-00001-of-00003.gguf"), "big");
    EXPECT_EQ(json::to_string(failure_report_body("send failed: x")),
        R"({"platform":"linux x86_64","text":"send failed: x","version":"1.0.0"})");
}

} // namespace
} // namespace qlm::api
