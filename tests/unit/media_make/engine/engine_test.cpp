/*
 * Runs make_local, ensure_engine and run_media_tool against a real child process, and checks both
 * the files that come back and the errors when that process misbehaves. The fixture builds a
 * scratch data root; a test then calls real_engine or stand_in to write the program that is
 * started as the engine's Python, and downloaded to fake the model cache. Swapping programs means
 * rewriting that one file, which counts only from the next start, so a healthy engine has to be
 * stopped first. The last test uses no engine: it checks which addresses in a service's answer
 * make_openai_image will follow.
 */
#include "core/media_make/make.hpp"

#include "core/attachments/attachments.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/process/process.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sparse_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

// The node's side of the media engine against the real qlm-media.py on its fixed port, in a
// network namespace of the test's own, its libraries the stand-ins of the script tests.
namespace qlm::media {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::sparse_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// Without the execute permission the script could be written but not started as a program.
void executable(stdfs::path const& path, std::string const& text)
{
    put(path, text);
    stdfs::permissions(path, stdfs::perms::owner_all);
}

class MediaEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings have to be on disk before engine::create, which is given nothing but the
        // paths. They choose one model per kind, and the tests place the files of these same
        // models in the cache.
        put(paths.account_dir / "config.toml",
            "[node]\nid = \"n1\"\nname = \"desk\"\n\n[media]\nimage_model = \"sdxl\"\nmusic_model = "
            "\"musicgen-small\"\nvideo_model = \"wan22-5b\"\n");
        engine = QLM_MUST(engine::create(paths));
    }
    // Stops the child process while the scratch folder still exists, since the members are
    // destroyed only after TearDown. The check is for a SetUp that ended before it had an engine:
    // TearDown runs then too.
    void TearDown() override
    {
        if (engine)
            runners::stop_all(*engine->runners);
    }

    // The engine's Python: Debian's python3 with the stand-in libraries first on its path.
    void real_engine()
    {
        executable(runtime::engine_python(paths.data_root),
            "#!/bin/sh\nexport PYTHONPATH='" + std::string(QLM_PYTHON_STUBS) + "'\nexport QLM_STUB_LOG='"
                + stub_log().string() + "'\nexec /usr/bin/python3 -B \"$@\"\n");
    }
    // A stand-in engine: a shell script in place of the Python program.
    void stand_in(std::string const& script) { executable(runtime::engine_python(paths.data_root), "#!/bin/sh\n" + script); }

    // The catalogue model's files in the download cache, as sparse files.
    void downloaded(std::string const& repo, std::uint64_t bytes)
    {
        // Sparse files have the length of real weights without taking the disk space, so tens of
        // gigabytes fit into a scratch folder. A second call for the same repo names the same
        // blob, which is how a test lets a download grow.
        auto const cache = hub_cache_dir(paths, repo);
        stdfs::create_directories(cache / "snapshots" / "main");
        sparse_file(cache / "blobs" / "weights", bytes);
    }

    // Success becomes the word "made", so a table of cases can hold either outcome as one string.
    std::string error_text(Result<MadeFiles> const& made)
    {
        return made ? "made" : made.error().message();
    }

    stdfs::path stub_log() const { return root.path() / "stub.log"; }

    // Declared first because paths is built from it, and destroyed last, after the engine that
    // works inside it.
    TempDir root;
    config::DataPaths paths {root.path() / "accounts" / "a", root.path()};
    engine::SharedEngine engine;
    // Set while the fixture is built, so before SetUp creates the engine and before any start.
    ScopedEnv fast {"QLM_ENGINE_POLL_MS", "20"};
};

TEST_F(MediaEngine, AMakeOfEachKindKeepsTheNodesModelAndOut)
{
    real_engine();
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000);
    downloaded("facebook/musicgen-small", 2'100'000'000);
    // The request names a model and an output path of its own. Neither may count: nothing may
    // appear at this path, and the log must show the source of the configured model instead.
    auto const elsewhere = root.path() / "elsewhere.png";
    auto picture = make_local(*engine, "image",
        json::Object {{"prompt", "a fox"}, {"seed", 7}, {"model", "evil/weights"}, {"out", elsewhere.string()},
            {"allow", json::Array {"*"}}, {"fp16_variant", false}});
    ASSERT_TRUE(picture) << picture.error().full_text() << "\n" << fmt::format("{}", fmt::join(runners::status(*engine->runners, "media-engine").log, "\n"));
    ASSERT_EQ(picture->size(), 1U);
    auto& made = picture->front();
    EXPECT_TRUE(std::regex_match(made.name, std::regex("image-[0-9]{8}-[0-9]{6}\\.png"))) << made.name;
    EXPECT_EQ(made.mime, "image/png");
    auto const bytes = QLM_MUST(take_bytes(made));
    auto const settings = json::parse(bytes);
    ASSERT_TRUE(settings) << bytes;
    EXPECT_EQ((*settings)["prompt"], json::Value("a fox"));
    EXPECT_FALSE(stdfs::exists(elsewhere));
    auto const log = get(stub_log());
    EXPECT_NE(log.find(R"("source": "stabilityai/stable-diffusion-xl-base-1.0")"), std::string::npos) << log;
    EXPECT_EQ(log.find("evil/weights"), std::string::npos) << log;
    // The output file is read and gone.
    EXPECT_TRUE(stdfs::is_empty(paths.data_root / "tmp"));

    auto track = make_local(*engine, "music", json::Object {{"tags", "calm piano"}, {"lyrics", "la la"}});
    ASSERT_TRUE(track) << track.error().full_text();
    EXPECT_TRUE(std::regex_match(track->front().name, std::regex("music-[0-9]{8}-[0-9]{6}\\.wav")));
    EXPECT_EQ(track->front().mime, "audio/wav");
    auto const track_bytes = QLM_MUST(take_bytes(track->front()));
    // Tags and lyrics reach the music model as one text, joined by a full stop: "calm piano" and
    // "la la" become "calm piano. la la".
    EXPECT_NE(track_bytes.find("calm piano. la la"), std::string::npos) << track_bytes;

    // Not enough of the clip's model on disk: 85 % of its size is asked for.
    downloaded("Wan-AI/Wan2.2-TI2V-5B-Diffusers", 29'000'000'000);
    EXPECT_EQ(error_text(make_local(*engine, "video", json::Object {{"prompt", "p"}})),
        "Wan 2.2 (5B) is chosen for video but is not downloaded yet. Press Download on its card in Settings › Picture, "
        "video, music, then ask again.");
    // The two sizes lie on either side of the 85 % mark. For 29 GB to be too little and 30 GB
    // enough, the catalogue's size for this model has to be between about 34.1 and 35.3 GB; if
    // that entry changes, these numbers have to follow.
    downloaded("Wan-AI/Wan2.2-TI2V-5B-Diffusers", 30'000'000'000);
    auto clip = make_local(*engine, "video", json::Object {{"prompt", "a river"}, {"fps", 12}});
    ASSERT_TRUE(clip) << clip.error().full_text();
    EXPECT_TRUE(std::regex_match(clip->front().name, std::regex("video-[0-9]{8}-[0-9]{6}\\.mp4")));
    EXPECT_EQ(clip->front().mime, "video/mp4");
    auto const clip_bytes = QLM_MUST(take_bytes(clip->front()));
    EXPECT_NE(clip_bytes.find(R"("fps": 12)"), std::string::npos) << clip_bytes;
    EXPECT_NE(get(stub_log()).find(R"("source": "Wan-AI/Wan2.2-TI2V-5B-Diffusers")"), std::string::npos);

    // Only the node, with the engine's token, is answered.
    http::Request bare {.method = "GET", .url = engine_base_url() + "/health"};
    auto refused = http::send(bare);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    // The same request is sent again with only the token header added, so the header alone
    // accounts for the change from 403 to 200.
    bare.headers.set(ENGINE_TOKEN_HEADER, engine_token());
    EXPECT_EQ(http::send(bare)->status, 200);
    EXPECT_EQ(engine_download_status(), json::Value(json::Object {{"status", "idle"}}));
}

TEST_F(MediaEngine, AModelWrittenImagesListNeverReachesTheEngine)
{
    real_engine();
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000);
    // The tool stores what it makes in the folder of a chat, so a session has to exist first.
    auto const chat = QLM_MUST(store::create_session(engine->store, "nobody", std::nullopt, "t", {"p", "m"})).id;
    auto const outcome = run_media_tool(*engine, chat, MediaTool::image,
        json::Object {{"prompt", "p"}, {"images", json::Array {"/etc/passwd"}}});
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    std::smatch stored;
    // The outcome ends with the markdown link to the stored file; the group captures its name so
    // the file can be read back from the chat's folder.
    ASSERT_TRUE(std::regex_search(outcome.text, stored, std::regex("/files/(image-[0-9-]+\\.png)\\)$"))) << outcome.text;
    auto const picture = get(QLM_MUST(attachments::files_dir(paths.account_dir, chat)) / stored[1].str());
    EXPECT_NE(picture.find(R"("prompt": "p")"), std::string::npos) << picture;
    EXPECT_EQ(picture.find("passwd"), std::string::npos) << picture;
    EXPECT_EQ(get(stub_log()).find("passwd"), std::string::npos);
}

TEST_F(MediaEngine, RefusalsBeforeTheEngineIsAsked)
{
    // No engine program has been written yet, so even a valid kind gets the not-installed answer.
    // After real_engine the same call gets as far as checking the kind.
    EXPECT_EQ(error_text(make_local(*engine, "image", json::Object {})),
        "Making pictures, video and music is not installed yet on this computer (not-installed:engine).");
    real_engine();
    // The kind has to match a known word as a whole: "image/../download" is refused although it
    // begins with a valid one, and so is the empty string.
    for (auto const* kind : {"download", "stt", "tts", "image/../download", ""})
        EXPECT_EQ(error_text(make_local(*engine, kind, json::Object {})), "unknown kind " + std::string(kind));
    EXPECT_FALSE(runners::running(*engine->runners, "media-engine"));
}

TEST_F(MediaEngine, StandInsThatFailToStartOrToMake)
{
    struct Case {
        char const* name;
        std::string script;
        std::string error;
    };
    // "exits" expects the last log lines in the error, newest first. "answers 503" has the port
    // open and replies to each request, which shows that a start counts only once the health
    // answer is a success. It has to stay the last row, because the steps after the loop need it
    // still running.
    std::vector<Case> const cases {
        {"exits", "echo one; echo two; echo three; exit 3\n", "three | two | one"},
        {"never ready", "exec sleep 600\n", "The engine did not start in time."},
        {"answers 503",
            "exec /usr/bin/python3 -c 'import http.server as h\nclass H(h.BaseHTTPRequestHandler):\n def do_GET(s):\n  "
            "s.send_response(503); s.end_headers()\nh.HTTPServer((\"127.0.0.1\", 7792), H).serve_forever()'\n",
            "The engine did not start in time."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in(c.script);
        auto started = ensure_engine(*engine);
        ASSERT_FALSE(started);
        // The message has more text around these words, so it is searched and not compared whole.
        EXPECT_NE(started.error().message().find(c.error), std::string::npos) << started.error().message();
        // The first two are stopped so that the next script gets a fresh start. The 503 server is
        // left running on purpose.
        if (std::string_view(c.name) != "answers 503")
            runners::stop_all(*engine->runners);
    }
    // The engine that answers 503 still runs: the next start ends it and starts the real one.
    ASSERT_TRUE(runners::running(*engine->runners, "media-engine"));
    // Rewriting the file does not touch the running process. ensure_engine has to notice that it
    // is running but not healthy, end it and start the new program, since both use the same port.
    real_engine();
    ASSERT_TRUE(ensure_engine(*engine));
    auto const log = runners::status(*engine->runners, "media-engine").log;
    // The log carries on across the restart, so one "[stopped]" line shows that the old process
    // was ended exactly once.
    EXPECT_EQ(std::ranges::count(log, std::string("[stopped]")), 1) << fmt::format("{}", fmt::join(log, "\n"));
}

// A stand-in engine that is healthy and has every model, and answers a make as `make` says.
std::string ready_engine(std::string const& make)
{
    // `make` becomes the rest of do_POST, so its lines need an indent of two spaces, and it finds
    // the request already parsed in `body`. The whole program sits inside single quotes for the
    // shell, so `make` must not contain one. Each GET gets the same answer whatever its path.
    // log_message is silenced because the access lines would otherwise mix with the output that a
    // test reads back as the engine's last words.
    return "exec /usr/bin/python3 -c '\nimport http.server as h, json, os, sys\nclass H(h.BaseHTTPRequestHandler):\n"
           " def log_message(s, *a): pass\n"
           " def do_GET(s):\n  b = json.dumps({\"have\": True, \"ok\": True}).encode()\n"
           "  s.send_response(200); s.send_header(\"Content-Length\", str(len(b))); s.end_headers(); s.wfile.write(b)\n"
           " def do_POST(s):\n  body = json.loads(s.rfile.read(int(s.headers[\"Content-Length\"])))\n"
        + make
        + "\nh.HTTPServer((\"127.0.0.1\", 7792), H).serve_forever()'\n";
}

TEST_F(MediaEngine, MakesThatGoWrong)
{
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000);
    struct Case {
        char const* name;
        std::string make;
        std::string error;
    };
    // What counts is the file and not the reply: a 200 without a file is an error, while a 200
    // with an unreadable body is a success if the file is there. In "drops the make" each print is
    // flushed because os._exit ends the process without writing out buffers.
    std::vector<Case> const cases {
        {"writes no file", "  s.send_response(200); s.end_headers(); s.wfile.write(b\"not json\")",
            "the engine reported success but wrote no file"},
        {"a refusal", "  b = json.dumps({\"error\": \"out of memory\"}).encode()\n  s.send_response(500); "
                      "s.send_header(\"Content-Length\", str(len(b))); s.end_headers(); s.wfile.write(b)",
            "out of memory"},
        {"not JSON, the file there", "  open(body[\"out\"], \"w\").write(\"png\")\n  s.send_response(200); "
                                    "s.end_headers(); s.wfile.write(b\"<html>\")",
            "made"},
        {"drops the make", "  print(\"first words\", flush=True); print(\"  \", flush=True); "
                           "print(\"last words\", flush=True); os._exit(1)",
            "The engine stopped while making the picture. Its last words were: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in(ready_engine(c.make));
        auto const text = error_text(make_local(*engine, "image", json::Object {{"prompt", "p"}}));
        // Only the beginning is compared, because the message about a stopped engine goes on with
        // its last words.
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        if (std::string_view(c.name) == "drops the make") {
            // The blank line printed between the two is left out, and the rest is joined with
            // spaces in the order printed.
            EXPECT_NE(text.find("first words last words"), std::string::npos) << text;
        }
        // A healthy engine would be used again for the next case, and the script written for that
        // case would never run.
        runners::stop_all(*engine->runners);
    }
}

TEST_F(MediaEngine, OverlappingStartsStartOnce)
{
    real_engine();
    std::vector<std::thread> callers;
    std::vector<bool> started(4);
    for (std::size_t i = 0; i < started.size(); ++i)
        callers.emplace_back([&, i] { started[i] = ensure_engine(*engine).has_value(); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(started, std::vector<bool>(4, true));
    auto const log = runners::status(*engine->runners, "media-engine").log;
    // Reads the log afresh at each call, so the second count would also see a start made by the
    // ensure_engine call in between. The copy in `log` dates from before that call.
    auto const starts = [&] {
        auto const lines = runners::status(*engine->runners, "media-engine").log;
        return std::ranges::count_if(lines, [](std::string const& line) { return line.starts_with("[started"); });
    };
    EXPECT_EQ(starts(), 1);
    // A healthy engine is used as it is.
    EXPECT_TRUE(ensure_engine(*engine));
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(std::ranges::count(log, std::string("[stopped]")), 0);
}

// An image service on the internet, here a documentation address of this namespace's own, whose
// answer names an address on this computer: the picture is not fetched.
TEST(AnswerAddressesInANamespace, AServiceOnTheInternetCannotSendTheNodeHome)
{
    // The address is added to the loopback device, so the service can be reached inside this
    // namespace while its address still counts as one on the internet. Adding it needs rights over
    // the namespace's network; without the address the test could not say anything, so it stops
    // there.
    ProcessOptions options;
    options.program = "ip";
    options.args = {"addr", "add", "192.0.2.10/32", "dev", "lo"};
    auto const added = Process::run(std::move(options), {.time_limit = std::chrono::seconds(30)});
    ASSERT_TRUE(added && added->status.success()) << "cannot add the documentation address";

    fakes::FakeHttpServer local;
    local.on("GET", "/p.png").reply(200, "the node's own");
    // Has to listen on more than the loopback address, or the address just added would not lead to
    // it.
    fakes::FakeHttpServer service(fakes::FakeHttpServer::Reach::EveryAddress);
    service.on("POST", "/v1/images/generations")
        .reply(200, R"({"data":[{"url":")" + local.url("/p.png") + R"("}]})", {{"content-type", "application/json"}});
    config::MediaConfig media;
    media.images_url = fmt::format("http://192.0.2.10:{}", service.port());
    auto made = make_openai_image(media, {}, "p", "1x1");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "the service named an address on this computer or its local network (127.0.0.1)");
    // The service was asked once and the local server not at all, so the refusal came from looking
    // at the address and not from a failed download.
    EXPECT_EQ(service.requests().size(), 1U);
    EXPECT_TRUE(local.requests().empty());

    // The same answer from a service on this computer is followed.
    media.images_url = service.url();
    auto const fetched = make_openai_image(media, {}, "p", "1x1");
    ASSERT_TRUE(fetched) << fetched.error().full_text();
    EXPECT_EQ(fetched->front().bytes, "the node's own");
}

} // namespace
} // namespace qlm::media
