#include "tests/unit/turn/fixture.hpp"

#include "core/base/encoding.hpp"
#include "core/builtins/registry.hpp"
#include "core/computer/computer.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/fs/fs.hpp"
#include "tests/support/xvfb.hpp"

#include <regex>

namespace qlm::engine::test {
namespace {

using records::TurnEvent;

// A 1 x 1 PNG.
std::string const PIXEL = [] {
    auto bytes = QLM_MUST(encoding::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    return std::string(bytes.begin(), bytes.end());
}();

// Puts the process-wide services and the registered tools back when the test ends.
class ServicesOverride {
public:
    ServicesOverride()
        : m_saved(turn_services())
        , m_tools(builtins::registered_tools())
    {
    }
    ~ServicesOverride()
    {
        turn_services() = m_saved;
        builtins::restore_tools(m_tools);
    }

private:
    TurnServices m_saved;
    std::vector<builtins::SharedDescriptor> m_tools;
};

class ToolCalls : public TurnFixture {
protected:
    struct Handled {
        std::vector<TurnEvent> events;
        RoundParts parts;
    };

    // One call handled as in a turn; approvals are answered with `allow`.
    Handled handle(ToolCall const& call, bool supports_images = true, bool office = false, bool allow = true)
    {
        auto [sender, receiver] = make_channel<TurnEvent>(TURN_EVENT_ROOM);
        TurnScope scope {.engine = engine,
            .chat_id = chat.id,
            .agent = agent,
            .supports_images = supports_images,
            .office_chat = office,
            .context = tool_context(*engine),
            .result_limit = result_limit,
            .offered = offered ? *offered : std::vector<std::string> {call.name},
            .events = std::move(sender)};
        Handled handled;
        std::thread runner([&, scope = std::move(scope)]() mutable {
            EXPECT_TRUE(handle_tool_call(scope, call, handled.parts));
            scope.events = make_channel<TurnEvent>(1).sender;
        });
        handled.events = drain(std::move(receiver), allow);
        runner.join();
        return handled;
    }

    static records::ToolResultEvent const& result_of(Handled const& handled)
    {
        return std::get<records::ToolResultEvent>(handled.events.back());
    }

    // None: the turn offered the called tool.
    std::optional<std::vector<std::string>> offered;
    std::size_t result_limit = 2000;
    ServicesOverride restore;
};

TEST_F(ToolCalls, ScreenPictureIsSavedAndShownToModelsThatSee)
{
    auto xvfb = test_support::Xvfb::start("1920x1080");
    ASSERT_TRUE(xvfb) << xvfb.error().full_text();
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    auto seen = handle({"s1", "builtin__desktop__screenshot", json::Object {}});
    auto const& result = result_of(seen);
    EXPECT_FALSE(result.is_error) << result.output;
    std::smatch match;
    // Fitted once, to the size models get pictures at.
    std::regex form(
        R"(Screenshot 1568x882 of a 1920x1080 screen, saved in this chat's files as )"
        R"((screen-\d{8}-\d{6}-[0-9a-f]{8}\.jpg)\. The image follows\. Give coordinates in this image's pixels\.)");
    ASSERT_TRUE(std::regex_match(result.output, match, form)) << result.output;
    auto file = dir.path() / "sessions" / chat.id / "files" / match[1].str();
    auto const saved = QLM_MUST(fs::read_file(file));
    EXPECT_TRUE(saved.starts_with("\xff\xd8\xff")) << "not a JPEG";
    ASSERT_EQ(seen.parts.results.size(), 2U);
    auto const& image = std::get<chat::ImagePart>(seen.parts.results[1]);
    EXPECT_EQ(image.media_type, "image/jpeg");
    EXPECT_EQ(image.name, match[1].str());
    EXPECT_EQ(image.data, encoding::base64_encode(saved));

    // Two pictures never share a name.
    EXPECT_NE(screen_picture_name(), screen_picture_name());

    auto blind = handle({"s2", "builtin__desktop__screenshot", json::Object {}}, false);
    EXPECT_TRUE(
        result_of(blind).output.ends_with("This model cannot see images; choose a model that can (most "
                                          "cloud models do) to work with the screen."));
    EXPECT_FALSE(result_of(blind).is_error);
    EXPECT_EQ(blind.parts.results.size(), 1U);

    ::unsetenv("DISPLAY");
    auto none = handle({"s3", "builtin__desktop__screenshot", json::Object {}});
    EXPECT_EQ(result_of(none).output, computer::not_available().message());
    EXPECT_TRUE(result_of(none).is_error);
}

TEST_F(ToolCalls, PicturesComeOnlyFromBuiltInToolsInsideTheirFolders)
{
    test_support::put(shared() / "plan.png", PIXEL);
    auto read = handle(
        {"r1", "builtin__files__read_file", json::Object {{"path", (shared() / "plan.png").string()}}});
    EXPECT_FALSE(result_of(read).is_error) << result_of(read).output;
    EXPECT_TRUE(result_of(read).output.ends_with(" The picture follows.")) << result_of(read).output;
    ASSERT_EQ(read.parts.results.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<chat::ImagePart>(read.parts.results[1]));

    auto blind = handle(
        {"r2", "builtin__files__read_file", json::Object {{"path", (shared() / "plan.png").string()}}},
        false);
    EXPECT_TRUE(result_of(blind).is_error);
    EXPECT_TRUE(
        result_of(blind).output.ends_with("The model in use cannot see pictures, so tell the person to pick "
                                          "one that sees pictures (marked so in the model menu) and ask "
                                          "again."));

    // A tool that names a file elsewhere, or a server's answer, shows nothing.
    test_support::put(dir.path() / "secret.png", PIXEL);
    auto outside = dir.path() / "secret.png";
    turn_services().call_tool = [&](tools::ToolContext const&, agents::AgentEntry const&,
                                    std::vector<std::string> const&, std::string_view, json::Value) {
        return tools::ToolOutcome {"look", false, outside};
    };
    auto builtin = handle({"r3", "builtin__files__read_file", json::Object {}});
    EXPECT_TRUE(result_of(builtin).is_error);
    EXPECT_TRUE(result_of(builtin).output.starts_with("look It could not be opened as a picture: "));
    EXPECT_EQ(builtin.parts.results.size(), 1U);
    auto mcp = handle({"r4", "mcp__web__fetch", json::Object {}});
    EXPECT_EQ(result_of(mcp).output, "look");
    EXPECT_EQ(mcp.parts.results.size(), 1U);
    // The old in-text marker is plain text now.
    turn_services().call_tool = [&](tools::ToolContext const&, agents::AgentEntry const&,
                                    std::vector<std::string> const&, std::string_view, json::Value) {
        return tools::ToolOutcome {"\x01picture:" + outside.string()
                + "\x01"
                  "caption",
            false, {}};
    };
    EXPECT_EQ(handle({"r5", "mcp__web__fetch", json::Object {}}).parts.results.size(), 1U);
}

TEST_F(ToolCalls, RoutingStorageAndParts)
{
    std::vector<std::pair<std::string, json::Value>> routed;
    auto record = [&](std::string path) {
        return [&, path](auto&&... args) {
            auto tuple = std::forward_as_tuple(args...);
            routed.emplace_back(path + ":" + std::string(std::get<sizeof...(args) - 2>(tuple)),
                std::get<sizeof...(args) - 1>(tuple));
            return tools::ToolOutcome {std::string(1000, 'o'), false, {}};
        };
    };
    turn_services().call_tool = record("router");
    // The turn runs what its descriptor gives it to run, and hands the rest to the router.
    auto turn_run = [&](std::string path) {
        return [&, path](TurnScope const&, ToolCall const& call) {
            routed.emplace_back(path + ":" + call.name, call.input);
            return ToolRun {{std::string(1000, 'o'), false, {}}, {}};
        };
    };
    register_turn_tool({.group = "team", .tool = "delegate"}, {.run = turn_run("team")});
    register_turn_tool(*builtins::find_tool("ask", "done"), {.run = turn_run("ask")});
    for (auto name : {"builtin__team__delegate", "builtin__ask__done", "builtin__team"})
        handle({"c", name, json::Object {}});
    auto browser
        = handle({"b", "builtin__browser__screenshot", json::Object {{"session_id", "other"}, {"url", "u"}}});
    handle({"n", "builtin__browser__screenshot", json::Value()});
    ASSERT_EQ(routed.size(), 5U);
    EXPECT_EQ(routed[0].first, "team:builtin__team__delegate");
    EXPECT_EQ(routed[1].first, "ask:builtin__ask__done");
    EXPECT_EQ(routed[2].first, "router:builtin__team");
    EXPECT_EQ(routed[3].second, json::Value(json::Object {{"session_id", chat.id}, {"url", "u"}}));
    EXPECT_EQ(routed[4].second, json::Value(json::Object {{"session_id", chat.id}}));

    auto stored = messages();
    ASSERT_EQ(stored.size(), 5U);
    EXPECT_EQ(stored[3].content, "builtin__browser__screenshot: " + std::string(200, 'o'));
    EXPECT_EQ(QLM_MUST(records::tool_event_from_value(*stored[3].data)).output, std::string(1000, 'o'));
    ASSERT_EQ(browser.parts.assistant.size(), 1U);
    EXPECT_EQ(std::get<chat::ToolCallPart>(browser.parts.assistant[0]).id, "b");
    EXPECT_EQ(std::get<chat::ToolResultPart>(browser.parts.results[0]).content, std::string(1000, 'o'));

    // In the RO Zezozo chat only reading and office tools run.
    routed.clear();
    auto refused = handle({"o", "builtin__files__write_file", json::Object {}}, true, true);
    EXPECT_EQ(result_of(refused).output,
        "builtin__files__write_file is not available in the RO Zezozo: there, agents can only read and show "
        "things.");
    handle({"o", "builtin__files__read_file", json::Object {}}, true, true);
    ASSERT_EQ(routed.size(), 1U);
    EXPECT_EQ(routed[0].first, "router:builtin__files__read_file");
}

TEST_F(ToolCalls, AQuestionCardTheTurnDidNotOfferIsNotRun)
{
    // A model that takes no tools is offered none, the question card's either.
    offered = std::vector<std::string> {};
    std::vector<std::string> reached;
    for (auto name : {"builtin__ask__choices", "builtin__ask__done"})
        register_turn_tool(*builtins::find_tool(name), {.run = [&](TurnScope const&, ToolCall const& call) {
            reached.push_back(call.name);
            return ToolRun {{"The card is in front of the person.", false, {}}, {}};
        }});
    for (auto name : {"builtin__ask__choices", "builtin__ask__done"}) {
        SCOPED_TRACE(name);
        auto handled = handle({"q", name, json::Object {}});
        EXPECT_EQ(result_of(handled).output, fmt::format("unknown tool: {}", name));
        EXPECT_TRUE(result_of(handled).is_error);
    }
    EXPECT_TRUE(reached.empty());
}

TEST(BoundToolResult, KeepsAResultUpToTheBoundAndCutsALongerOneAtACharacter)
{
    struct Case {
        char const* name;
        std::string text;
        std::string kept;
    };
    std::string const whole(TOOL_RESULT_LIMIT, 'a');
    auto marker
        = [](std::size_t full) { return fmt::format("\n\u2026[truncated at 1 MB of {} bytes]", full); };
    Case const cases[] {
        {"at the bound", whole, whole},
        {"one byte over", whole + "b", whole + marker(TOOL_RESULT_LIMIT + 1)},
        {"a character across the bound", whole.substr(1) + "\xc3\xa9",
            whole.substr(1) + marker(TOOL_RESULT_LIMIT + 1)},
        {"not text", std::string(TOOL_RESULT_LIMIT * 2, '\0'),
            std::string(TOOL_RESULT_LIMIT, '\0') + marker(TOOL_RESULT_LIMIT * 2)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = c.text;
        bound_tool_result(text);
        EXPECT_EQ(text.size(), c.kept.size());
        EXPECT_TRUE(text == c.kept);
    }
}

TEST_F(ToolCalls, DesktopActionsAskUnlessTheAgentIsFree)
{
    turn_services().call_tool = [](auto&&...) { return tools::ToolOutcome {"clicked", false, {}}; };
    auto asked = handle({"d1", "builtin__desktop__click", json::Object {{"x", 1}}});
    EXPECT_EQ(types(asked.events), (std::vector<std::string> {"tool_call", "approval", "tool_result"}));
    auto const& approval = std::get<records::ApprovalEvent>(asked.events[1]);
    EXPECT_EQ(approval.name, "builtin__desktop__click");
    EXPECT_EQ(approval.input, json::Value(json::Object {{"x", 1}}));
    EXPECT_EQ(approval.id.size(), 36U);
    EXPECT_EQ(result_of(asked).output, "clicked");

    auto list = handle({"d2", "builtin__desktop__list_windows", json::Object {}});
    EXPECT_EQ(types(list.events), (std::vector<std::string> {"tool_call", "tool_result"}));

    agent.spec.desktop_mode = "Free";
    EXPECT_EQ(types(handle({"d3", "builtin__desktop__type_text", json::Object {}}, true, false, false).events),
        (std::vector<std::string> {"tool_call", "approval", "tool_result"}));
    agent.spec.desktop_mode = "free";
    EXPECT_EQ(types(handle({"d4", "builtin__desktop__type_text", json::Object {}}).events),
        (std::vector<std::string> {"tool_call", "tool_result"}));
}

TEST_F(ToolCalls, OfficeCommandsAreQueuedForTheOfficeChat)
{
    using office::OfficeTool;
    auto run = [&](OfficeTool tool, json::Value input) {
        return office::run_office_tool(*engine, chat.id, tool, input);
    };
    auto show = json::Value(json::Object {{"file", "Reports/a.docx"}, {"page", 3}, {"screen", "theatre"}});
    EXPECT_EQ(run(OfficeTool::show_file, show).text,
        "Office tools work only in the agent's RO Zezozo chat, while someone is talking to it in the "
        "office.");
    EXPECT_EQ(run(OfficeTool::show_file, json::Object {}).text, "say which file");
    EXPECT_TRUE(engine->office_state->commands.empty());

    QLM_MUST(store::kv_set(engine->store, "office_sid:" + chat.id, "s"));
    auto shown = run(OfficeTool::show_file, show);
    EXPECT_FALSE(shown.is_error);
    EXPECT_EQ(shown.text,
        "Ready: the office does this as soon as you answer "
        "({\"do\":\"show\",\"file\":\"Reports/a.docx\",\"page\":3,\"screen\":\"theater\",\"what\":"
        "\"file\"}). Say one short sentence about it.");
    EXPECT_EQ(run(OfficeTool::hand, json::Object {{"file", "../x"}}).text,
        "the path cannot leave the office's files folder");
    run(OfficeTool::stop, json::Object {});
    run(OfficeTool::stop, json::Object {{"screen", "x"}});
    run(OfficeTool::play, json::Object {{"file", "v.mp4"}, {"page", 4}});
    run(OfficeTool::hand, json::Object {{"file", "h.pdf"}, {"screen", "theater"}});
    auto const& queued = engine->office_state->commands[chat.id];
    ASSERT_EQ(queued.size(), 5U);
    EXPECT_EQ(json::to_string(queued[1]), R"({"do":"stop"})");
    EXPECT_EQ(json::to_string(queued[2]), R"({"do":"stop","screen":"projector"})");
    EXPECT_EQ(json::to_string(queued[3]), R"({"do":"play","file":"v.mp4","screen":"projector"})");
    EXPECT_EQ(json::to_string(queued[4]), R"({"do":"hand","file":"h.pdf","page":1})");

    struct Page {
        char const* json;
        std::uint64_t page;
    };
    for (auto c :
        {Page {"{}", 1}, Page {R"({"page":0})", 1}, Page {R"({"page":-2})", 1}, Page {R"({"page":2.5})", 1},
            Page {R"({"page":3.0})", 1}, Page {R"({"page":"2"})", 1}, Page {R"({"page":7})", 7}}) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(office::office_page(QLM_MUST(json::parse(c.json))), c.page);
    }
}

} // namespace
} // namespace qlm::engine::test
