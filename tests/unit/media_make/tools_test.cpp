/*
 * Covers the tools a chat model calls: which of them media_tools offers for given settings, and
 * how run_media_tool checks the pictures named, has the file made and stores it in the chat's
 * folder. MediaCall sets up an engine, shared folders, an agent and a chat; its subclasses add a
 * fake service and put its address into media_section before they hand over to MediaCall::SetUp.
 * The tests then go through call, which finds a tool by its word. try_media is tested beside them:
 * it answers with the file's content instead of a chat link.
 */
#include "core/media_make/make.hpp"

#include "core/agents/agents.hpp"
#include "core/attachments/attachments.hpp"
#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qlm::media {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeComfyUi;
using fakes::FakeImageApi;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// The eight signature bytes that open a PNG file, then filler: enough to be accepted as a picture
// here, though no image could be decoded from it.
constexpr char PNG[] = "\x89PNG\r\n\x1a\n0000000000";

std::vector<std::string> tool_names(std::vector<chat::ToolDef> const& tools)
{
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool.name);
    return names;
}

TEST(MediaTools, OfferedPerSetting)
{
    TempDir dir;
    config::DataPaths const paths {dir.path() / "a", dir.path()};
    struct Case {
        char const* name;
        std::function<void(config::MediaConfig&)> set;
        std::vector<std::string> offered;
    };
    // An empty address counts as no image service, and so does an empty computer name, but a music
    // model that is set to an empty string still brings the music tool. ComfyUI brings image and
    // music through the default workflows, which include none for video.
    std::vector<Case> const cases {
        {"nothing", [](auto&) {}, {}},
        {"an image service", [](auto& m) { m.images_url = "http://x"; }, {"builtin__media__image"}},
        {"an empty image service", [](auto& m) { m.images_url = ""; }, {}},
        {"ComfyUI with its defaults", [](auto& m) { m.comfy_url = "http://c"; },
            {"builtin__media__image", "builtin__media__music", "builtin__media__run"}},
        {"a computer for clips", [](auto& m) { m.on = {{"video", "pc-2"}, {"music", ""}}; }, {"builtin__media__video"}},
        {"an empty music setting", [](auto& m) { m.music_model = ""; }, {"builtin__media__music"}},
    };
    // The ComfyUI row depends on these files, so they are written before the loop. In the other
    // rows they make no difference, because comfy_url is not set.
    write_default_workflows(paths);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        config::MediaConfig media;
        c.set(media);
        EXPECT_EQ(tool_names(media_tools(media, paths)), c.offered);
    }

    // A workflow added to the folder has to show up in the description of the run tool, with its
    // placeholder as input and its _description after the dash.
    put(workflows_dir(paths) / "upscale.json", R"({"_description":"Upscale","x":"{{prompt}}"})");
    config::MediaConfig media;
    media.comfy_url = "http://c";
    auto const tools = media_tools(media, paths);
    // The order is image, music, run, so the checks below find the run tool at 2.
    ASSERT_EQ(tools.size(), 3U);
    EXPECT_EQ(tools[2].description,
        "Run any installed ComfyUI workflow by name with its inputs. Available: image (inputs: seed, steps, cfg, ckpt, "
        "width, height, prompt, negative); music (inputs: tags, lyrics, seconds, seed, steps); upscale (inputs: "
        "prompt) \u2014 Upscale");
    EXPECT_EQ(json::to_string(tools[0].input_schema["required"]), R"(["prompt"])");
    EXPECT_EQ(json::to_string(tools[0].input_schema["properties"]["pictures"]["items"]), R"({"type":"string"})");
    EXPECT_EQ(json::to_string(tools[1].input_schema["properties"]["lyrics"]), R"({"type":"string"})");
}

// An Engine whose chat belongs to an agent with one folder of its own inside the shared ones.
class MediaCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        stdfs::create_directories(shared / "art");
        stdfs::create_directories(shared / "private");
        // The data root is listed as a shared folder on purpose: pictures inside it have to be
        // refused even then. "private" lies within the shared folders, but the agent's own list
        // below leaves it out.
        put(paths.account_dir / "config.toml",
            "[node]\nid = \"n1\"\nname = \"desk\"\n\n[tools]\nroots = [\"" + shared.string() + "\", \""
                + paths.data_root.string() + "\"]\n\n[media]\n" + media_section);
        engine = QLM_MUST(engine::create(paths));
        config::AgentSpec spec;
        spec.name = "Artist";
        // This list narrows the shared folders for the agent: "art" stays and "private" goes. The
        // data root is named here as well, so its refusal cannot come from the agent's limits.
        spec.folders = std::vector<std::string> {(shared / "art").string(), paths.data_root.string()};
        QLM_MUST(agents::save_spec(paths, "artist", spec));
        // The chat is tied to the agent by its id, and through it the folder limits apply to calls
        // made in this chat.
        chat = QLM_MUST(store::create_session(engine->store, "artist", std::nullopt, "t", {"p", "m"})).id;
        files = QLM_MUST(attachments::files_dir(paths.account_dir, chat));
    }

    // A call of the tool registered under "builtin__media__{word}", with that tool's handler.
    tools::ToolOutcome call(std::string_view word, json::Value input)
    {
        // The handler is taken from the same table that registers the tools, so a word paired with
        // the wrong handler would show up here. An unknown word gives an error outcome, because
        // the end iterator must not be dereferenced.
        auto const& lines = media_tool_lines();
        auto const line = std::ranges::find(lines, word, &MediaToolLine::word);
        if (line == lines.end())
            return {"no media tool of that word", true, {}};
        return run_media_tool(*engine, chat, line->tool, input);
    }

    TempDir root;
    stdfs::path shared = root.path() / "shared";
    config::DataPaths paths {root.path() / "data" / "accounts" / "a", root.path() / "data"};
    // Subclasses have to fill this before MediaCall::SetUp, which writes it into the settings and
    // creates the engine from them.
    std::string media_section;
    engine::SharedEngine engine;
    std::string chat;
    stdfs::path files;
};

class PictureCall : public MediaCall {
protected:
    void SetUp() override
    {
        // As a member, the fake service already exists when SetUp runs, so its address can go into
        // the settings before the base class writes them.
        media_section = "image_model = \"cloud\"\n[media.cloud.image]\nservice = \"compatible\"\nurl = \"" + api.base()
            + "\"\n";
        MediaCall::SetUp();
        api.answer(200, FakeImageApi::inline_pictures({"made-picture"}));
    }
    FakeImageApi api;
};

TEST_F(PictureCall, PicturesComeFromTheChatOrTheAgentsFoldersOnly)
{
    put(files / "cat.png", PNG);
    put(files / "notes.txt", "plain words");
    put(shared / "art" / "dog.png", PNG);
    put(shared / "private" / "key.png", PNG);
    put(paths.data_root / "inside.png", PNG);
    struct Case {
        char const* name;
        std::vector<std::string> pictures;
        std::string error; // empty: made
    };
    auto const art = (shared / "art" / "dog.png").string();
    // Names are trimmed, and blank ones do not count. The last two rows fix the order of the
    // checks: the pictures are looked up one after another, so the missing second one is reported
    // before the fifth breaks the limit, and five that all exist get the message about four.
    std::vector<Case> const cases {
        {"a chat file and a shared one, blanks skipped", {" cat.png ", "", art}, ""},
        {"outside the agent's folders", {(shared / "private" / "key.png").string()},
            "The picture " + (shared / "private" / "key.png").string() + " is outside the folders this agent may use."},
        {"inside the data root", {(paths.data_root / "inside.png").string()},
            (paths.data_root / "inside.png").string() + " is inside Quillmere's own data folder ("
                + paths.data_root.string()
                + "), which holds its settings, keys and chats; no tool may reach it, even through a shared folder."},
        {"a text file", {"notes.txt"}, "notes.txt is not a picture."},
        {"missing", {"cat.png", "gone.png"},
            "The picture gone.png was not found. Attach it to the chat, or give its full path in one of your folders."},
        {"five", {"cat.png", "cat.png", art, art, "cat.png"}, "At most four pictures can be used at once."},
        {"five, the second missing", {"cat.png", "lost.png", art, art, "cat.png"},
            "The picture lost.png was not found. Attach it to the chat, or give its full path in one of your folders."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        json::Array pictures;
        for (auto const& picture : c.pictures)
            pictures.push_back(picture);
        auto const outcome = call("image", json::Object {{"prompt", "p"}, {"pictures", pictures}});
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.is_error) << outcome.text;
            EXPECT_TRUE(outcome.text.starts_with("Done. Show the user exactly this markdown so they see the result:\n![image-"))
                << outcome.text;
        } else {
            EXPECT_TRUE(outcome.is_error);
            EXPECT_EQ(outcome.text, c.error);
        }
    }
    // Only the successful call reached the service.
    EXPECT_EQ(api.requests().size(), 1U);
}

TEST_F(PictureCall, TheMadeFileIsStoredAndShown)
{
    auto const outcome = call("image", json::Object {{"prompt", "a fox"}});
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(outcome.text, match,
        std::regex("Done\\. Show the user exactly this markdown so they see the result:\n!\\[(image-[0-9]{6}-0\\.png)\\]"
                   "\\(/api/sessions/" + chat + "/files/(image-[0-9]{6}-0\\.png)\\)")))
        << outcome.text;
    // The label and the address have to carry the same name, and the next check reads the stored
    // file under it.
    EXPECT_EQ(match[1].str(), match[2].str());
    EXPECT_EQ(get(files / match[1].str()), "made-picture");
}

TEST_F(PictureCall, TheTrialAnswersTheFirstFileAndLeavesNoScratch)
{
    // No kind is given, which means an image. The attached picture is not valid base64 and its
    // name climbs out of its folder, yet the trial still succeeds and the answer carries the name
    // of the made file.
    auto const tried = try_media(*engine,
        json::Object {{"prompt", "a fox"}, {"picture_b64", "not base64!"}, {"picture_name", "../../up/cat.png"}});
    ASSERT_TRUE(tried) << tried.error().full_text();
    EXPECT_TRUE(std::regex_match(std::string((*tried)["name"].as_string().value_or("")),
        std::regex("image-[0-9]{6}-0\\.png")));
    EXPECT_EQ((*tried)["mime"], json::Value("image/png"));
    EXPECT_EQ((*tried)["b64"], json::Value(encoding::base64_encode("made-picture")));
    EXPECT_EQ(api.requests().size(), 1U);

    auto const refused = try_media(*engine, json::Object {{"kind", "video"}, {"prompt", "p"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "No video model chosen yet. Choose one in Settings › Picture, video, music.");
    // Neither trial left its scratch folder behind.
    std::error_code error;
    for (auto const& entry : stdfs::directory_iterator(paths.data_root / "tmp", error))
        ADD_FAILURE() << entry.path();
}

class ComfyCall : public MediaCall {
protected:
    void SetUp() override
    {
        // The address has to be in the settings before the base class writes them; the answers of
        // the fake only have to be ready before the first call.
        media_section = "comfy_url = \"" + comfy.base() + "\"\n";
        MediaCall::SetUp();
        comfy.queue(200, R"({"prompt_id":"p"})");
        comfy.history("p", {R"({"p":{"outputs":{"9":{"images":[{"filename":"qlm 1.png"}],"audio":[{"filename":"a.wav"}]}}}})"});
        comfy.view("qlm+1.png", "new-picture");
        comfy.view("a.wav", "track");
    }
    FakeComfyUi comfy;
};

TEST_F(ComfyCall, AMadeFileNeverReplacesAChatFile)
{
    // Both names are taken, so the made "qlm 1.png" moves past "qlm 1-2.png" to "qlm 1-3.png".
    // "a.wav" is free and keeps its name.
    put(files / "qlm 1.png", "the person's picture");
    put(files / "qlm 1-2.png", "another");
    put(workflows_dir(paths) / "mixed.json", R"({"a":"{{prompt}}","b":"{{images}}"})");
    auto const outcome
        = call("run", json::Object {{"workflow", "mixed"}, {"inputs", json::Object {{"prompt", "x"}, {"images", "[\"/etc/passwd\"]"}}}});
    // The run tool's inputs are its own; the images of a whole request are dropped.
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    auto const address = "/api/sessions/" + chat + "/files/";
    // A picture is shown as a markdown image, while sound gets a player and a plain link below it.
    EXPECT_EQ(outcome.text,
        "Done. Show the user exactly this markdown so they see the result:\n![qlm 1-3.png](" + address
            + "qlm 1-3.png)\n<audio controls src=\"" + address + "a.wav\"></audio>\n[a.wav](" + address + "a.wav)");
    EXPECT_EQ(get(files / "qlm 1.png"), "the person's picture");
    EXPECT_EQ(get(files / "qlm 1-3.png"), "new-picture");

    auto const image = call("image", json::Object {{"prompt", "x"}, {"images", json::Array {"/etc/passwd"}}});
    ASSERT_FALSE(image.is_error) << image.text;
    // The first call made four requests: one to queue, one for the history and two downloads. The
    // workflow queued by the second call is therefore at 4.
    auto const queued = json::parse(comfy.requests()[4].body);
    ASSERT_TRUE(queued) << comfy.requests()[4].body;
    EXPECT_EQ((*queued)["prompt"]["6"]["inputs"]["text"], json::Value("x"));
    EXPECT_EQ(json::to_string(*queued).find("passwd"), std::string::npos);
}

TEST_F(ComfyCall, NoFileStoredIsAnError)
{
    // A plain file takes the place of the chat's folder, so neither of the two made files can be
    // saved. The parent folder has to exist first for that file to be written.
    stdfs::create_directories(files.parent_path());
    put(files, "a file where the folder goes");
    auto const outcome = call("music", json::Object {{"tags", "calm"}});
    EXPECT_TRUE(outcome.is_error);
    // The outcome is an error because nothing was stored, and its text gives one reason per file.
    // The reasons may be any words on a single line, since only the file names before them are
    // fixed.
    std::regex const lines("Done\\. Show the user exactly this markdown so they see the result:\n"
                           "\\(could not save qlm 1\\.png: [^\n]+\\)\n\\(could not save a\\.wav: [^\n]+\\)");
    EXPECT_TRUE(std::regex_match(outcome.text, lines)) << outcome.text;
}

} // namespace
} // namespace qlm::media
