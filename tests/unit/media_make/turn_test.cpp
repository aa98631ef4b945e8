/*
 * Runs whole chat turns against a scripted model and a fake image service, and follows a picture
 * from the model's tool call to the chat's files. SetUp writes the settings, creates the engine
 * from them, saves two agents and registers the media tools; the order matters, since each step
 * uses what the one before left. The turn helper opens a new chat, drains its events and leaves
 * the chat's id in the fixture, where the test reads it to find the files. TearDown waits on the
 * engine before it puts the tool registry back.
 */
#include "core/media_make/make.hpp"

#include "core/agents/agents.hpp"
#include "core/attachments/attachments.hpp"
#include "core/builtins/registry.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

namespace qlm::media {
namespace {

using fakes::openai_calls;
using fakes::openai_text;
using test_support::get;
using test_support::put;

// A chat turn of an agent granted the media tools, its model scripted, its pictures made by the
// image service of the settings.
class MediaTurn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both fakes supply their own addresses here, so they must exist before the settings are
        // written, and the settings before the engine is created from the same paths.
        put(paths.account_dir / "config.toml",
            "[node]\nid = \"n1\"\nname = \"desk\"\n[media]\ndefaults_fixed = true\nimages_url = \"" + images.base()
                + "\"\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"" + service.url()
                + "\"\nlocality = \"cloud\"\nmodels = [\"artist\", \"plain\"]\n");
        engine = QLM_MUST(engine::create(paths));
        for (auto const& [slug, tools] : {std::pair {"artist", "builtin:media"}, std::pair {"plain", "builtin:web"}}) {
            config::AgentSpec spec;
            spec.name = slug;
            // The slug doubles as model name and script key: "artist" becomes "fake/artist", which
            // names the provider section and one of the models in the settings above.
            spec.default_model = std::string("fake/") + slug;
            spec.tools = {tools};
            QLM_MUST(agents::save_spec(paths, slug, spec));
        }
        // Built first, the turn's table registers the turn's own tools, so they are among those put back.
        (void)engine::turn_services();
        // Taken before the media tools are added, so restoring this list also removes them again.
        m_saved = builtins::registered_tools();
        register_tools();
        images.answer(200, fakes::FakeImageApi::inline_pictures({"a-picture"}));
    }
    void TearDown() override
    {
        // An EXPECT and not an ASSERT, so the tools are put back even when the wait fails.
        EXPECT_TRUE(test_support::wait_sole_holder(engine));
        builtins::restore_tools(m_saved);
    }

    // Returns once recv has nothing more to give, so a caller sees the finished turn. Each call
    // starts a new chat and overwrites chat_id.
    std::vector<records::TurnEvent> turn(std::string const& agent, std::string const& text)
    {
        auto const chat = QLM_MUST(engine::new_chat(*engine, agent, std::nullopt, std::nullopt, std::nullopt));
        chat_id = chat.id;
        auto events = QLM_MUST(engine::start_turn(engine, chat.id, text, {}));
        std::vector<records::TurnEvent> all;
        while (auto event = events.recv())
            all.push_back(std::move(*event));
        return all;
    }

    // Keeps the order of the request. A request without a tools array gives an empty list, and a
    // tool without a name counts as "", which lacks the prefix.
    static std::vector<std::string> offered(json::Value const& request)
    {
        std::vector<std::string> names;
        if (auto const* tools = request["tools"].as_array()) {
            for (auto const& tool : *tools) {
                auto name = std::string(tool["function"]["name"].as_string().value_or(""));
                if (name.starts_with("builtin__media__"))
                    names.push_back(name);
            }
        }
        return names;
    }

    fakes::ScriptedOpenAi service;
    fakes::FakeImageApi images;
    test_support::TempDir dir;
    // Initialised from dir, so it has to be declared after it. The engine comes later still and is
    // therefore destroyed before the folder and the fakes.
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;
    std::string chat_id;

private:
    std::vector<builtins::SharedDescriptor> m_saved;
};

TEST_F(MediaTurn, AnAgentGrantedMediaMakesAPictureThatLandsAmongTheChatsFiles)
{
    // Two answers for one turn: the first asks for the tool, the second closes the turn once the
    // tool's result has gone back to the model.
    service.script("artist",
        {openai_calls({{"c1", "builtin__media__image", json::Object {{"prompt", "a red fox"}, {"width", 640}}}}),
            openai_text("Here it is")});
    std::optional<records::ToolResultEvent> result;
    for (auto const& event : turn("artist", "Draw a fox"))
        if (auto const* found = std::get_if<records::ToolResultEvent>(&event))
            result = *found;
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->output;
    EXPECT_TRUE(result->output.starts_with("Done. Show the user exactly this markdown so they see the result:\n![image-"))
        << result->output;
    auto const files = attachments::list_files(paths.account_dir, chat_id);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(get(QLM_MUST(attachments::files_dir(paths.account_dir, chat_id)) / files[0].name), "a-picture");
    ASSERT_EQ(images.requests().size(), 1U);
    // The call gave a width of 640 and no height, so the 1024 was filled in on the way to the
    // image service.
    EXPECT_NE(images.requests()[0].body.find(R"("size":"640x1024")"), std::string::npos);
    // Compares the complete list, so a second media tool on offer would fail here too.
    EXPECT_EQ(offered(service.requests("artist").front()), std::vector<std::string> {"builtin__media__image"});

    // An agent without the grant is offered none.
    service.script("plain", {openai_text("no")});
    (void)turn("plain", "Draw");
    EXPECT_TRUE(offered(service.requests("plain").front()).empty());
}

} // namespace
} // namespace qlm::media
