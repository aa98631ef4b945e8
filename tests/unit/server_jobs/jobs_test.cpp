/*
 * Runs the server's long jobs (model downloads, a runner reinstall, a Node.js install) against
 * fake servers and checks the events they send and the files they leave. The Jobs fixture points
 * the hub and Node.js addresses at its fakes, writes a small configuration and creates an engine
 * over a scratch folder. Its run method gives a job the sending end of a channel, collects the
 * events on a second thread and returns them once the channel closes, with a failure as the last
 * one. Tests that need another configuration rewrite config.toml and create the engine again
 * before they go on.
 */
#include "server/jobs/jobs.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/threads/oneshot.hpp"
#include "tests/fakes/fake_file_host.hpp"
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

// The model is written to a scratch folder and read back, so the result owns its bytes and the
// folder can go. Where a request states a size for such a file, it has to be the number passed
// here, as with the 5000 in the one-file download.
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
    // Each test has its own fixture and so its own fakes. The last argument of setenv makes it
    // replace the address an earlier test left behind.
    void SetUp() override
    {
        ::setenv("QLM_BASE_HUB", hub.base().c_str(), 1);
        ::setenv("QLM_BASE_NODE", dist.url().c_str(), 1);
        // The account's files live under accounts/a, while models and runtime lie directly in the
        // scratch folder.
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
        // Reads while the job is sending, so that the channel's limited room is emptied as it
        // fills. Only this thread touches events until the join, which is why no lock is needed.
        std::thread reader([&events, receiver = std::move(receiver)]() mutable {
            while (auto event = receiver.recv())
                events.push_back(std::move(*event));
        });
        {
            // The sender is moved into this inner block so that it is destroyed at its end. That
            // closes the channel and ends the reader's loop; if it lived on, the join below would
            // never return.
            auto const progress = std::move(sender);
            // Only a failure is added here. A "done" event in the result was sent by the job
            // itself.
            if (auto done = job(progress); !done)
                send_progress(progress, json::Object {{"error", done.error().message()}});
        }
        reader.join();
        return events;
    }

    // Gives an empty text both when there are no events and when the last one is no error, so a
    // comparison with an expected message fails in either case without reading past the end.
    std::string last_error(std::vector<json::Value> const& events) const
    {
        return events.empty() ? std::string() : std::string(events.back()["error"].as_string().value_or(""));
    }

    // The repository is fixed as o/r on its main branch, so a file asked for this way has to be
    // given to the hub under "o/r".
    std::string hub_url(std::string const& file) const { return hub.base() + "/o/r/resolve/main/" + file; }
    stdfs::path models() const { return dir.path() / "models"; }

    // Members are destroyed in reverse order: the engine goes first, while the fake servers and
    // the scratch folder it works with still exist.
    test_support::TempDir dir;
    fakes::FakeHub hub;
    fakes::FakeHttpServer dist;
    config::DataPaths paths;
    engine::SharedEngine engine;
};

// The id is refused before any status is sent, so the error that run adds is the only event.
TEST_F(Jobs, AnUnknownCatalogueIdIsOneErrorEvent)
{
    auto const events = run([&](Progress const& p) { return catalogue_download_job(engine, "nope", p); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::to_string(events[0]), R"({"error":"unknown catalogue model"})");
}

TEST_F(Jobs, AnAddressDownloadOfOneFile)
{
    hub.file("o/r", "Model-Q4.gguf", gguf_bytes(5000));
    // The model comes from o/r while the picture address names other/repo. The job has to succeed
    // all the same, leaving that address alone.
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

// The first piece is already on disk with 4000 bytes and the second brings 3000, so progress
// starts at 4000 and counts towards 7000 instead of starting again from zero.
TEST_F(Jobs, PiecesCountTowardsTheWholeModel)
{
    stdfs::create_directories(models());
    put(models() / "big-00001-of-00002.gguf", gguf_bytes(4000));
    // The hub is given only the second piece, so the job cannot finish by fetching the first one
    // again.
    hub.file("o/r", "big-00002-of-00002.gguf", std::string(3000, 'b'));
    bodies::GetUrl request {.url = hub_url("big-00001-of-00002.gguf"), .file = "big-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("big-00001-of-00002.gguf"), "big-00001-of-00002.gguf", 4000},
            {hub_url("big-00002-of-00002.gguf"), "big-00002-of-00002.gguf", 3000}}};
    auto const events = run([&](Progress const& p) { return address_download_job(engine, request, p); });
    ASSERT_FALSE(events.empty());
    // The name shown to the user drops the piece number and the extension:
    // "big-00001-of-00002.gguf" becomes "big".
    EXPECT_EQ(json::to_string(events.back()), R"({"done":true,"status":"big is ready"})");
    // Without this flag the loop would also pass if no event carried a byte count.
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

// Two ways to fail after the first piece has been fetched: the next name does not have the form of
// a piece, or the first piece cannot be read as a model.
TEST_F(Jobs, PieceRefusals)
{
    hub.file("o/r", "s-00001-of-00002.gguf", gguf_bytes(2000));
    bodies::GetUrl not_a_piece {.url = hub_url("s-00001-of-00002.gguf"), .file = "s-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("s-00001-of-00002.gguf"), "s-00001-of-00002.gguf", 2000},
            {hub_url("model.gguf"), "model.gguf", 10}}};
    auto events = run([&](Progress const& p) { return address_download_job(engine, not_a_piece, p); });
    EXPECT_EQ(last_error(events), "not a piece of a split model: model.gguf");
    // The first piece was sound, so it is kept although the job failed.
    EXPECT_TRUE(stdfs::exists(models() / "s-00001-of-00002.gguf"));

    // The text is 16 bytes long, as the request says, so the size is right and it is the content
    // that gets refused.
    hub.file("o/r", "t-00001-of-00002.gguf", "this is no model");
    bodies::GetUrl unreadable {.url = hub_url("t-00001-of-00002.gguf"), .file = "t-00001-of-00002.gguf",
        .size_bytes = 0, .repo = "o/r", .mmproj_url = std::nullopt,
        .parts = {{hub_url("t-00001-of-00002.gguf"), "t-00001-of-00002.gguf", 16},
            {hub_url("t-00002-of-00002.gguf"), "t-00002-of-00002.gguf", 10}}};
    events = run([&](Progress const& p) { return address_download_job(engine, unreadable, p); });
    // Only the start is compared, because the reader's own reason follows the colon.
    EXPECT_TRUE(last_error(events).starts_with("the first piece is not a readable model file: ")) << last_error(events);
    // An unreadable first piece leaves no partial file behind, and the second piece is not even
    // asked for.
    EXPECT_FALSE(stdfs::exists(models() / "t-00001-of-00002.gguf.part"));
    for (auto const& request_seen : hub.requests())
        EXPECT_EQ(request_seen.path.find("t-00002"), std::string::npos);
}

// The job belongs to the server, not to the connection that started it: the file has to arrive
// although nobody reads the answer.
TEST_F(Jobs, ACallerThatGoesAwayDoesNotStopTheJob)
{
    hub.file("o/r", "Gone.gguf", gguf_bytes(3000));
    bodies::GetUrl request {
        .url = hub_url("Gone.gguf"), .file = "Gone.gguf", .size_bytes = 3000, .repo = "o/r", .mmproj_url = {}, .parts = {}};
    // With the answer dropped there are no events to wait for, so the job reports its end through
    // this one-shot channel.
    auto [ended_tx, ended_rx] = make_oneshot<bool>();
    {
        // The answer is dropped before a byte of it is read.
        auto dropped = progress_stream("test-download",
            [engine = engine, request, ended = std::move(ended_tx)](Progress const& p) mutable {
                auto outcome = address_download_job(engine, request, p);
                // A receiver that has gone fails the test on its own side.
                (void)ended.send(outcome.has_value());
                return outcome;
            });
    }
    // The job's own end, so that nothing of it still runs when the fixture goes.
    auto const ended = ended_rx.wait_for(std::chrono::minutes(1));
    // Two separate checks: that the job ended within the minute, and then that it ended well.
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_TRUE(stdfs::exists(models() / "Gone.gguf"));
}

// These have to be the repository and file of the catalogue entry "qwen3.5-4b", since the job
// takes them from the catalogue and the fake hub has only what it was given.
constexpr char QWEN_REPO[] = "unsloth/Qwen3.5-4B-GGUF";
constexpr char QWEN_FILE[] = "Qwen3.5-4B-Q4_K_M.gguf";

TEST_F(Jobs, ACatalogueModelThenItsPicturePart)
{
    hub.file(QWEN_REPO, QWEN_FILE, gguf_bytes(6000));
    hub.file(QWEN_REPO, "mmproj-F16.gguf", gguf_bytes(3000));
    auto const events = run([&](Progress const& p) { return catalogue_download_job(engine, "qwen3.5-4b", p); });
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(json::to_string(events.back()), R"({"done":true,"status":"It can see pictures now"})");
    // The stream carries two "done" events, one for the model and a last one for the picture part,
    // so a reader must not stop at the first.
    bool model_ready = false;
    for (auto const& event : events) {
        EXPECT_FALSE(event["error"].is_string()) << json::to_string(event);
        model_ready |= json::to_string(event) == R"({"done":true,"status":"Qwen 3.5 4B is ready"})";
    }
    EXPECT_TRUE(model_ready);
    EXPECT_TRUE(stdfs::exists(models() / QWEN_FILE));
    // The picture part is stored under the model's file name, not as mmproj-F16.gguf, so its
    // folder and the model's name are enough to find it.
    EXPECT_TRUE(stdfs::exists(models() / "image-parts" / QWEN_FILE));

    // The notes about a model lie beside it, under its full file name plus ".meta.json". The
    // repository recorded as its origin is the catalogue's Qwen/Qwen3.5-4B, not the one the file
    // was fetched from.
    auto const meta = json::parse(fs::read_file(models() / (std::string(QWEN_FILE) + ".meta.json")).value()).value();
    auto const& origin = meta["origin"];
    EXPECT_EQ(origin["source"].as_string(), "catalog");
    EXPECT_EQ(origin["hf_repo"].as_string(), "Qwen/Qwen3.5-4B");
    EXPECT_EQ(origin["mmproj_url"].as_string(), hub.base() + "/" + QWEN_REPO + "/resolve/main/mmproj-F16.gguf");
    EXPECT_FALSE(origin["created"].as_string().value_or("").empty());
}

// The hub has the model but no picture part, so the second download gets a 404. The model is
// usable by then, so the stream ends with a plain status that has neither "done" nor "error".
TEST_F(Jobs, APicturePartThatFailsAfterItsModelIsOnlyANote)
{
    hub.file(QWEN_REPO, QWEN_FILE, gguf_bytes(6000));
    auto const events = run([&](Progress const& p) { return catalogue_download_job(engine, "qwen3.5-4b", p); });
    ASSERT_FALSE(events.empty());
    // The message names the host of the fake, which is known only at run time, so the expected
    // text is put together here.
    auto const host = runtime::url_host(hub.base());
    EXPECT_EQ(json::to_string(events.back()),
        json::to_string(json::Object {{"status",
            "The model is ready; its picture part did not download (" + host
                + " answered 404 for mmproj-F16.gguf). Try again from Your models."}}));
    for (auto const& event : events)
        EXPECT_FALSE(event["error"].is_string()) << json::to_string(event);
    EXPECT_TRUE(stdfs::exists(models() / QWEN_FILE));
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / QWEN_FILE));

    // A model without a picture part ends with its own ready event.
    hub.file("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q8_0.gguf", gguf_bytes(4000));
    auto const plain = run([&](Progress const& p) { return catalogue_download_job(engine, "qwen2.5-0.5b", p); });
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(json::to_string(plain.back()), R"({"done":true,"status":"Qwen 2.5 0.5B is ready"})");
}

TEST_F(Jobs, TheRunnerIsInstalledAgainOverTheCurrentBuild)
{
    fakes::FakeFileHost host;
    auto const tree = dir.path() / "tree";
    // The archive has one top folder named after the build, and the check at the end finds
    // llama-server directly under runtime/llama, so that folder is dropped on the way.
    put(tree / "llama-b11669" / "llama-server", "#!/bin/sh\nexit 0\n");
    test_support::write_tar(dir.path() / "llama.tar.gz", tree);
    host.add_llama_release(
        "b11669", runtime::llama_archive_name("b11669"), fs::read_file(dir.path() / "llama.tar.gz").value());
    host.set_version_document(R"({"runtime_build":"b11669"})");
    ::setenv("QLM_BASE_LLAMA", host.base().c_str(), 1);
    // Points the account service at the fake host, whose version document names the build to
    // install.
    put(paths.account_dir / "config.toml",
        "[node]\nid = \"node-1\"\nname = \"Desk\"\n[account]\nservice_url = \"" + host.account_service_url() + "\"\n");
    // The engine from SetUp was made with the earlier configuration, so a new one is created from
    // the file just written.
    engine = engine::create(paths).value();
    // The build it names is in place already: a reinstall fetches it all the same.
    put(dir.path() / "runtime" / "llama" / "llama-server", "#!/bin/sh\n");
    // Same build as the one on offer. The script written above lacks the "exit 0" line of the
    // archive's copy, which is how the last file check can tell a real reinstall from a skipped
    // one.
    put(dir.path() / "runtime" / "llama" / "VERSION", "b11669 vulkan");

    auto const events = run([&](Progress const& p) { return runner_reinstall_job(engine, p); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::to_string(events.back()), R"({"done":true,"status":"Text model runtime ready"})");
    // Exactly one download: the matching VERSION does not stop it, and nothing is fetched twice.
    EXPECT_EQ(host.requests_for("/ggml-org/llama.cpp/releases/download/b11669/"), 1u);
    EXPECT_EQ(fs::read_file(dir.path() / "runtime" / "llama" / "llama-server").value(), "#!/bin/sh\nexit 0\n");
    ::unsetenv("QLM_BASE_LLAMA");
}

TEST_F(Jobs, TheMediaCatalogueAnswer)
{
    put(paths.account_dir / "config.toml",
        "[node]\nid = \"node-1\"\nname = \"Desk\"\n[media]\nvideo_model = \"cloud\"\nmusic_model = \"m\"\n"
        "speaking_voice = \"af_heart\"\n");
    engine = engine::create(paths).value();
    auto answer = media_catalog(*engine);
    // Kinds without a choice in the configuration are listed as null, not left out.
    EXPECT_EQ(json::to_string(answer["chosen"]),
        R"({"hearing":null,"image":null,"music":"m","video":"cloud","voice":"af_heart"})");
    // The sizes are single-precision numbers printed as doubles: 0.08 comes out as
    // 0.07999999821186066, while 0.5 and 1.5 are exact.
    EXPECT_EQ(json::to_string(answer["hearing"]),
        R"([{"id":"tiny","label":"Tiny — fastest, rough","size_gb":0.07999999821186066},{"id":"base","label":"Base — quick","size_gb":0.15000000596046448},)"
        R"({"id":"small","label":"Small — good everyday choice","size_gb":0.5},)"
        R"({"id":"medium","label":"Medium — accurate, slower","size_gb":1.5},)"
        R"({"id":"large-v3","label":"Large — best, needs a graphics card","size_gb":3.0999999046325684}])");
    EXPECT_EQ(answer["free_disk_bytes"].as_u64(), 0u);
    EXPECT_EQ(answer["engine_installed"].as_bool(), false);
    EXPECT_EQ(answer["engine_current"].as_bool(), false);
    EXPECT_EQ(json::to_string(answer["engine_parts"]), "[]");
    EXPECT_EQ(answer["hf_key"].as_bool(), false);
    EXPECT_TRUE(answer["models"].is_array());
    EXPECT_TRUE(answer["voices"].is_array());

    // The engine and a library key on disk: the next answer reads them.
    put(runtime::engine_python(dir.path()), "#!/bin/sh\n");
    // One part per line; the answer gives them as a list in the same order.
    put(dir.path() / "runtime" / "engine" / "PARTS", "hearing\nspeaking\n");
    put(paths.account_dir / "secrets.toml", "huggingface_token = \"hf_x\"\n");
    answer = media_catalog(*engine);
    EXPECT_EQ(answer["engine_installed"].as_bool(), true);
    EXPECT_EQ(json::to_string(answer["engine_parts"]), R"(["hearing","speaking"])");
    EXPECT_EQ(answer["hf_key"].as_bool(), true);
}

// Adds to Jobs what a Node.js install needs: an archive in the form of a release, its addresses on
// the fake server, and a shortcut that runs the install job.
class NodeInstall : public Jobs {
protected:
    // A Node.js archive whose node answers --version.
    std::string node_archive(std::string const& version)
    {
        auto const tree = dir.path() / "tree";
        put(tree / ("node-" + version + "-linux-x64") / "bin" / "node", "#!/bin/sh\necho " + version + "\n");
        // Set before packing, because tar records the mode: without the execute bit the unpacked
        // node could not be run.
        stdfs::permissions(tree / ("node-" + version + "-linux-x64") / "bin" / "node", stdfs::perms::owner_all);
        // The J in the options compresses with xz, to match the .tar.xz name.
        test_support::write_tar(dir.path() / "node.tar.xz", tree, {"-cJf"});
        return fs::read_file(dir.path() / "node.tar.xz").value();
    }

    // Serves the archive and its checksum list under the release's own folder. Without sums the
    // list answers 404, as for a release that has none.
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
    // The newest release has lts false and is passed over. Of the two that carry a name, v22.1.0
    // comes first in the list and is taken.
    dist.on("GET", "/index.json")
        .reply(200, R"([{"version":"v23.0.0","lts":false},{"version":"v22.1.0","lts":"Jod"},{"version":"v20.0.0","lts":"Iron"}])");
    auto const archive = node_archive("v22.1.0");
    // The wanted line comes second and ends in a carriage return, so the job has to search by file
    // name and drop the line ending.
    publish("v22.1.0", archive,
        "0000  node-v22.1.0-win-x64.zip\n" + encoding::hex_encode(crypto::sha256(archive)) + "  node-v22.1.0-linux-x64.tar.xz\r\n");
    auto const events = install();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::to_string(events.front()), R"({"status":"Finding the current Node.js release"})");
    EXPECT_EQ(events.back()["done"].as_bool(), true) << json::to_string(events.back());
    // The finished download does not stay behind as one under way.
    EXPECT_FALSE(stdfs::exists(dir.path() / "runtime" / "node.part"));
}

TEST_F(NodeInstall, WrongOrMissingChecksums)
{
    // No index: the fallback release.
    auto const archive = node_archive("v22.21.1");
    // No index.json is set up here, so the job turns to its fallback version, and the archive has
    // to be served under exactly that one.
    dist.on("GET", "/v22.21.1/node-v22.21.1-linux-x64.tar.xz").reply(200, archive);
    // The first install finds a wrong checksum, the second none for this computer's archive.
    dist.on("GET", "/v22.21.1/SHASUMS256.txt")
        .reply(200, std::string(64, 'a') + "  node-v22.21.1-linux-x64.tar.xz\n")
        .reply(200, "abc  node-v22.21.1-win-x64.zip\n");
    // A checksum was found and does not match: the downloaded file is wrong, so it is deleted.
    auto events = install();
    EXPECT_EQ(last_error(events), NODE_CHECKSUM_MISMATCH);
    EXPECT_FALSE(stdfs::exists(dir.path() / "runtime" / "node.part"));

    events = install();
    EXPECT_EQ(last_error(events), "no checksum published for node-v22.21.1-linux-x64.tar.xz");
    // Here the list has no line for this archive, so nothing speaks against the file, and the
    // download stays in place.
    EXPECT_TRUE(stdfs::exists(dir.path() / "runtime" / "node.part"));

    // Component names match by exact case. A wrong one is refused before any status is sent, so
    // the error is the only event.
    for (auto const& component : {"Node", ""}) {
        SCOPED_TRACE(component);
        events = install(component);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(json::to_string(events[0]), R"({"error":"unknown component"})");
    }
}

TEST(JobTexts, ChecksumListsAndDisplayNames)
{
    // Looks a file up by its name in a list of "checksum, two spaces, name" lines, with either
    // kind of line ending; a name that is not listed gives nothing.
    EXPECT_EQ(published_checksum("aa  x.zip\r\nbb  y.tar.xz\n", "y.tar.xz"), "bb");
    EXPECT_EQ(published_checksum("aa  x.zip\n", "y.tar.xz"), std::nullopt);
    EXPECT_EQ(node_lts_version("not json"), NODE_FALLBACK_VERSION);
    // Valid JSON with a name under lts, but the version is a number and not text, so the fallback
    // applies here as well.
    EXPECT_EQ(node_lts_version(R"([{"lts":"A","version":1}])"), NODE_FALLBACK_VERSION);
    // Every trailing ".gguf" goes, not just one, and a piece number is dropped as well.
    EXPECT_EQ(address_display_name("model.gguf.gguf"), "model");
    EXPECT_EQ(address_display_name("big-00001-of-00003.gguf"), "big");
    // The whole body is compared as text, so a change of platform wording or version shows up
    // here.
    EXPECT_EQ(json::to_string(failure_report_body("send failed: x")),
        R"({"platform":"linux x86_64","text":"send failed: x","version":"1.0.0"})");
}

} // namespace
} // namespace qlm::api
