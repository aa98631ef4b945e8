/*
 * Drives make_comfyui against a fake ComfyUI server, from queueing a workflow through polling its
 * history to fetching the files it names. The fixture puts one workflow template into a scratch
 * data folder, and each test scripts the fake's answers before calling run. Time comes from
 * TestPace, so waits pass at once and can be counted. One test follows a job that succeeds; the
 * other checks error texts, first from a table and then on a single fixture whose settings change
 * step by step.
 */
#include "core/media_make/make.hpp"

#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/media_make/test_pace.hpp"

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

using fakes::FakeComfyUi;
using test_support::put;
using test_support::TempDir;

struct ComfyFixture {
    TempDir dir;
    config::DataPaths paths {dir.path() / "account", dir.path() / "data"};
    FakeComfyUi comfy;
    config::MediaConfig media;
    TestPace clock;

    ComfyFixture()
    {
        // The added slashes must not end up in request paths: the first test expects exactly
        // "/prompt".
        media.comfy_url = comfy.base() + "//";
        // {{seed}} and {{width}} stand outside quotes so that their values become JSON numbers,
        // while {{prompt}} sits inside a string and needs escaping. Until it is filled, the
        // template is not valid JSON.
        put(workflows_dir(paths) / "my-flow.json",
            R"({"_description":"d","1":{"inputs":{"text":"{{prompt}}","seed":{{seed}},"w":{{width}}}}})");
    }
    Result<MadeFiles> run(std::string_view workflow, json::Object inputs = {})
    {
        return make_comfyui(media, workflow, paths, inputs, clock.pace());
    }
};

TEST(ComfyUi, AWorkflowIsQueuedWaitedForAndItsFilesFetched)
{
    ComfyFixture f;
    f.comfy.queue(200, R"({"prompt_id":"p-1","number":0})");
    // Three polls are needed: nothing yet, another job's entry, then the finished one. Of its
    // outputs, the "temp" picture, the empty filename and the "gifs" that is not a list are passed
    // over, which leaves two files.
    f.comfy.history("p-1",
        {"{}", R"({"other":{}})",
            R"({"p-1":{"status":{"status_str":"success"},"outputs":{
                "9":{"images":[{"filename":"qlm 1.png","subfolder":"a/b","type":"output"},
                               {"filename":"preview.png","subfolder":"","type":"temp"},{"filename":""}]},
                "12":{"audio":[{"filename":"song.flac"}],"gifs":"x"}}}})"});
    f.comfy.view("qlm+1.png", "png-bytes");
    f.comfy.view("song.flac", "flac-bytes");
    // "My flow" has to find my-flow.json, the quotes and line break in the prompt have to be
    // escaped, and the width given as text has to arrive as the number 800.
    auto made = f.run("My flow", {{"prompt", "say \"hi\"\n"}, {"width", "800"}});
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_EQ(made->size(), 2U);
    // Node ids in text order: "12" before "9".
    EXPECT_EQ((*made)[0], (MadeFile {"song.flac", "audio/flac", "flac-bytes"}));
    EXPECT_EQ((*made)[1].name, "qlm 1.png");
    EXPECT_EQ((*made)[1].mime, "image/png");
    EXPECT_EQ(*f.clock.sleeps, 3);

    auto const requests = f.comfy.requests();
    // One queueing, three history polls and two downloads make six, so the downloads are at 4 and
    // 5.
    ASSERT_EQ(requests.size(), 6U);
    EXPECT_EQ(requests[0].path, "/prompt");
    auto const body = json::parse(requests[0].body);
    ASSERT_TRUE(body);
    auto const& node = (*body)["prompt"]["1"]["inputs"];
    EXPECT_EQ(node["text"], json::Value("say \"hi\"\n"));
    EXPECT_EQ(node["w"], json::Value(800));
    // No seed was passed in, so the maker has to fill in a whole number of its own.
    EXPECT_LT(*node["seed"].as_u64(), 4'000'000'000U);
    EXPECT_FALSE((*body)["prompt"].find("_description"));
    EXPECT_EQ((*body)["client_id"].as_string()->size(), 36U);
    // The answer gave this file neither subfolder nor type; they default to empty and "output".
    EXPECT_EQ(requests[4].path, "/view?filename=song.flac&subfolder=&type=output");
    EXPECT_EQ(requests[5].path, "/view?filename=qlm+1.png&subfolder=a%2Fb&type=output");
}

TEST(ComfyUi, RefusalsFailuresAndTheTimeLimit)
{
    struct Case {
        char const* name;
        int status;
        std::string queued;
        std::vector<std::string> histories;
        std::uint64_t timeout_secs;
        std::string error;
    };
    // In "rejected bare" the body is not JSON, so message and node errors are both empty and only
    // the two spaces around them remain. "too slow" asks for 30 s and is told 60 s: a shorter
    // limit is raised to a minute.
    std::vector<Case> const cases {
        {"rejected", 400,
            R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation"},"node_errors":{"3":{"errors":[]}}})",
            {}, 0, R"(ComfyUI rejected the workflow (400 Bad Request): Prompt outputs failed validation {"3":{"errors":[]}})"},
        {"rejected bare", 500, "oops", {}, 0, "ComfyUI rejected the workflow (500 Internal Server Error):  "},
        {"no id", 200, R"({"number":1})", {}, 0, "ComfyUI returned no prompt_id"},
        {"failed", 200, R"({"prompt_id":"p"})", {R"({"p":{"status":{"status_str":"error","messages":[["x",{}]]}}})"}, 0,
            R"(ComfyUI job failed: [["x",{}]])"},
        {"nothing made", 200, R"({"prompt_id":"p"})", {R"({"p":{"outputs":{"9":{"images":[]}}}})"}, 0,
            "ComfyUI finished but produced no files (does the workflow end in a Save node?)"},
        {"too slow", 200, R"({"prompt_id":"p"})", {"{}"}, 30, "ComfyUI job p did not finish within 60 s"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ComfyFixture f;
        f.media.timeout_secs = c.timeout_secs;
        f.comfy.queue(c.status, c.queued);
        if (!c.histories.empty())
            f.comfy.history("p", c.histories);
        EXPECT_EQ(error_of(f.run("my-flow")), c.error);
    }

    ComfyFixture f;
    EXPECT_EQ(error_of(f.run("video")),
        "no workflow named 'video' in " + workflows_dir(f.paths).string());
    // Nothing gives {{denoise}} a value, so the filled text cannot be parsed.
    put(workflows_dir(f.paths) / "open.json", R"({"d": {{denoise}}})");
    EXPECT_TRUE(error_of(f.run("open")).starts_with("workflow 'open' is not valid JSON after filling placeholders: "));
    f.media.comfy_url = "";
    EXPECT_EQ(error_of(f.run("my-flow")), "ComfyUI URL is not set (Settings › Picture, video, music)");
    f.media.comfy_url = "http://127.0.0.1:1";
    EXPECT_TRUE(error_of(f.run("my-flow")).starts_with("ComfyUI not reachable at http://127.0.0.1:1: "));
}

} // namespace
} // namespace qlm::media
