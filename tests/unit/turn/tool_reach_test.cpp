#include "core/agents/agents.hpp"
#include "core/attachments/attachments.hpp"
#include "core/builtins/registry.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/tool_calls.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/media_make/make.hpp"
#include "core/phone/phone.hpp"
#include "core/store/store.hpp"
#include "core/team/team.hpp"
#include "tests/fakes/fake_carrier.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

namespace qlm::engine::test {
namespace {

using fakes::openai_calls;
using fakes::openai_text;

// Whole turns against a scripted model service, on a node whose phone line, picture service, team
// hand-offs and MCP server are all set up and reached through their real runners; the outside
// services are fakes on 127.0.0.1. "plain" may use its files only and directs nobody; "reader" may
// use the MCP server; "helper" is another agent that nobody should reach.
class ToolReach : public testing::Test {
protected:
    void SetUp() override
    {
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\nimages_url = \""
                + images.base() + "\"\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
                + service.url()
                + "\"\nlocality = \"cloud\"\nmodels = [\"plain\", \"reader\", \"helper\"]\n"
                  "[phone]\nenabled = true\napi_secret = \"secret:telnyx_api_key\"\nconnection_id = "
                  "\"cc-1\"\n"
                  "numbers = [\"+15550001\"]\nagent = \"helper\"\n"
                  "[mcp.fake]\nkind = \"stdio\"\ncommand = \"" QLM_FAKE_MCP_STDIO
                  "\"\nargs = [\"--count-starts\", \""
                + mcp_starts().string() + "\"]\n");
        test_support::put(dir.path() / "secrets.toml", "telnyx_api_key = \"k3y\"\n");
        engine = QLM_MUST(engine::create(paths));
        for (auto const& [slug, grant] : {std::pair {"plain", "builtin:files"},
                 std::pair {"reader", "mcp:fake"}, std::pair {"helper", "*"}}) {
            config::AgentSpec spec;
            spec.name = slug;
            spec.default_model = std::string("fake/") + slug;
            spec.tools = {grant};
            QLM_MUST(agents::save_spec(paths, slug, spec));
        }
        images.answer(200, fakes::FakeImageApi::inline_pictures({"a-picture"}));
        // Built first, the turn's table registers the turn's own tools, so they are among those put back.
        (void)turn_services();
        m_saved = builtins::registered_tools();
        phone::register_tools();
        media::register_tools();
        team::register_tools();
    }

    void TearDown() override
    {
        EXPECT_TRUE(test_support::wait_sole_holder(engine));
        builtins::restore_tools(m_saved);
        EXPECT_EQ(service.unused(), 0U);
    }

    std::filesystem::path mcp_starts() const { return dir.path() / "mcp-starts"; }

    // The whole turn; an approval card, should one come, is refused.
    std::vector<records::TurnEvent> turn(std::string const& chat_id)
    {
        auto events = QLM_MUST(engine::start_turn(engine, chat_id, "Go", {}));
        std::vector<records::TurnEvent> all;
        while (auto event = events.recv()) {
            if (auto const* approval = std::get_if<records::ApprovalEvent>(&*event))
                if (auto slot = take_approval(*engine, approval->id))
                    (void)slot->send(false);
            all.push_back(std::move(*event));
        }
        return all;
    }

    static std::optional<records::ToolResultEvent> result_of(std::vector<records::TurnEvent> const& events)
    {
        for (auto const& event : events)
            if (auto const* result = std::get_if<records::ToolResultEvent>(&event))
                return *result;
        return std::nullopt;
    }

    // The content of the tool message in the model's latest request.
    std::string tool_message_for(std::string const& model) const
    {
        auto const requests = service.requests(model);
        if (requests.empty())
            return "(no request)";
        for (auto const& message : requests.back()["messages"].array())
            if (message["role"] == json::Value("tool"))
                return std::string(message["content"].as_string().value_or("(not a text)"));
        return "(no tool message)";
    }

    fakes::ScriptedOpenAi service;
    fakes::FakeCarrier carrier;
    test_support::ScopedEnv carrier_base {"ZK_TELNYX_BASE", carrier.base().c_str()};
    fakes::FakeImageApi images;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;

private:
    std::vector<builtins::SharedDescriptor> m_saved;
};

TEST_F(ToolReach, ANameTheTurnDidNotOfferReachesNoToolWhateverItsFamily)
{
    struct Case {
        char const* name;
        json::Value input;
        // Where the turn's chat is the RO Zezozo chat, whose tools are the office's and the reading ones.
        bool office_chat = false;
    };
    auto const office_only = [](std::string_view name) {
        return fmt::format(
            "{} is not available in the RO Zezozo: there, agents can only read and show things.", name);
    };
    Case const cases[] = {
        {"builtin__phone__sms", json::Object {{"to", "+15550009999"}, {"text", "x"}}},
        {"builtin__phone__call", json::Object {{"to", "+15550009999"}, {"purpose", "p"}}},
        {"builtin__media__image", json::Object {{"prompt", "a red fox"}}},
        {"builtin__team__delegate", json::Object {{"agent", "helper"}, {"task", "x"}}},
        {"builtin__office__show_file", json::Object {{"file", "a.pdf"}}},
        {"builtin__ask__choices",
            json::Object {{"questions",
                json::Array {json::Object {{"question", "Which?"}, {"options", json::Array {"a", "b"}}}}}},
            true},
        {"builtin__desktop__screenshot", json::Object {}},
        {"builtin__desktop__click", json::Object {{"x", 1}, {"y", 1}}},
        {"mcp__fake__echo", json::Object {{"message", "hi"}}},
        // Names that only look like those of a family.
        {"builtin__phone_sms", json::Object {{"to", "+15550009999"}, {"text", "x"}}},
        {"Builtin__phone__sms", json::Object {{"to", "+15550009999"}, {"text", "x"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const chat
            = QLM_MUST(engine::new_chat(*engine, "plain", std::nullopt, std::nullopt, std::nullopt));
        if (c.office_chat)
            QLM_MUST(store::kv_set(engine->store, "office_sid:" + chat.id, "s"));
        service.script("plain", {openai_calls({{"c1", c.name, c.input}}), openai_text("Fine.")});
        auto const events = turn(chat.id);

        auto const refused = c.office_chat ? office_only(c.name) : fmt::format("unknown tool: {}", c.name);
        auto const result = result_of(events);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->output, refused);
        EXPECT_TRUE(result->is_error);
        // The model is told so and the turn goes on: no card was put to the person.
        EXPECT_EQ(tool_message_for("plain"), refused);
        for (auto const& event : events)
            EXPECT_FALSE(std::holds_alternative<records::ApprovalEvent>(event)) << "the person was asked";
        EXPECT_EQ(records::turn_event_type(events.back()), "done");

        EXPECT_TRUE(carrier.requests().empty()) << "the carrier was reached";
        EXPECT_TRUE(images.requests().empty()) << "the picture service was reached";
        EXPECT_TRUE(service.requests("helper").empty()) << "another agent was reached";
        EXPECT_FALSE(std::filesystem::exists(mcp_starts())) << "the MCP server was started";
        {
            std::lock_guard lock(engine->office_state->commands_mutex);
            EXPECT_TRUE(engine->office_state->commands.empty()) << "the office was given a command";
        }
        EXPECT_TRUE(attachments::list_files(paths.account_dir, chat.id).empty()) << "a file was written";
    }
}

TEST_F(ToolReach, AHugeResultReachesThePageTheChatAndTheModelCut)
{
    // "echo: " and the message put a two-byte character across the bound, so the cut comes before it.
    std::string const message
        = std::string(TOOL_RESULT_LIMIT - 7, 'x') + "\xc3\xa9" + std::string(TOOL_RESULT_LIMIT, 'y');
    auto const bounded = fmt::format("echo: {}\n\u2026[truncated at 1 MB of {} bytes]",
        std::string(TOOL_RESULT_LIMIT - 7, 'x'), message.size() + 6);
    auto const chat = QLM_MUST(engine::new_chat(*engine, "reader", std::nullopt, std::nullopt, std::nullopt));
    service.script("reader",
        {openai_calls({{"c1", "mcp__fake__echo", json::Object {{"message", message}}}}),
            openai_text("Read it.")});
    auto const events = turn(chat.id);

    auto const result = result_of(events);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->output.size(), bounded.size());
    EXPECT_TRUE(result->output == bounded) << "the page's event is not the bounded result";

    std::optional<records::ToolEvent> kept;
    for (auto const& stored : QLM_MUST(store::list_messages(engine->store, chat.id)))
        if (stored.kind == "tool")
            kept = QLM_MUST(records::tool_event_from_value(*stored.data));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->output == bounded) << "the chat keeps more than the bounded result";

    // The model's window is smaller still; its note gives the size the chat keeps.
    auto const seen = tool_message_for("reader");
    EXPECT_TRUE(seen.starts_with("echo: xxx")) << seen.substr(0, 100);
    EXPECT_TRUE(
        seen.ends_with("\n\u2026[Cut here to fit the model's window: the full result was 1024 KB. Ask for a "
                       "smaller part if more is needed.]"))
        << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 200));
}

} // namespace
} // namespace qlm::engine::test
