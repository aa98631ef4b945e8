/*
 * Drives the tool registry from end to end: it registers the tool sets, calls what the registry
 * then holds with an empty argument object, and compares the text and error flag with a table of
 * expected answers. The fixture builds a real engine, chat and agent and snapshots the
 * process-wide registry, which it puts back afterwards. A call goes to the turn's own handler if
 * there is one and to the general router otherwise, and both results are reduced to the same small
 * value for comparison. The comparison runs both ways, so a tool missing from the table fails just
 * as a table entry with no tool does.
 */
#include "tests/unit/turn/fixture.hpp"

#include "core/builtins/registry.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/media_make/make.hpp"
#include "core/phone/phone.hpp"
#include "core/team/team.hpp"
#include "core/tools/tools.hpp"

#include <map>
#include <set>

namespace qlm::engine::test {
namespace {

struct Answer {
    std::string text;
    bool is_error = false;

    // EXPECT_EQ needs this; it compares both members, so the right text with the wrong error flag
    // is still a mismatch.
    bool operator==(Answer const&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Answer. Without it a failed comparison would print raw bytes instead of the text.
void PrintTo(Answer const& answer, std::ostream* out)
{
    *out << (answer.is_error ? "error: " : "") << answer.text;
}

// Every tool the node registers, called once by its registered name with no arguments, the way a
// call reaches it: the turn's own handler where it has one, else the router. Nothing here may act
// outside: no screen (DISPLAY unset), no program found on the PATH (so no ssh and no browser),
// no mail account, calendar, phone line or media service, and an agent whose folders are empty.
class EveryTool : public TurnFixture {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        (void)turn_services();
        // The snapshot comes before the four registrations below, so restoring it drops what they
        // add. Taken after them, it would carry those tools over into later tests of the same
        // process.
        m_saved = builtins::registered_tools();
        phone::register_tools();
        media::register_tools();
        team::register_tools();
        register_turn_tools();
    }
    void TearDown() override
    {
        // The registry outlives the fixture, so it is put back here, before the base class takes
        // its own part down.
        builtins::restore_tools(m_saved);
        TurnFixture::TearDown();
    }

    // Takes the descriptor, not a name, because the choice of route is made by looking up a turn
    // handler for that descriptor. Both routes get a list holding just this tool's name: the
    // fixture's agent has only builtin:files in its spec, yet the table expects tools of other
    // groups to answer with their own text.
    Answer call(builtins::ToolDescriptor const& tool)
    {
        auto const name = tool.name();
        auto const context = tool_context(*engine);
        // A turn entry may exist without a run function. Such a tool falls through to the router
        // below, so both conditions are needed before run is called.
        if (auto const* turn = turn_tool(tool); turn && turn->run) {
            // Nothing reads the receiver, but binding it to a name keeps it alive until the
            // handler has returned. The sending end is moved into the scope.
            auto [sender, receiver] = make_channel<records::TurnEvent>(4);
            TurnScope const scope {
                engine, chat.id, agent, false, false, context, TOOL_RESULT_LIMIT, {name}, std::move(sender)};
            auto run = turn->run(scope, {"call-1", name, json::Object {}});
            return {run.outcome.text, run.outcome.is_error};
        }
        auto outcome = tools::call_tool(*context, agent, {name}, name, json::Object {});
        return {outcome.text, outcome.is_error};
    }

private:
    std::vector<builtins::SharedDescriptor> m_saved;
};

// Each answer is the tool's own: its refusal of the missing arguments, or what it does without
// any. None is "unknown tool", which is what a name no handler answers to gets.
TEST_F(EveryTool, EachRegisteredNameReachesItsOwnHandler)
{
    // These three overrides last until the end of the test body, so they cover the whole loop of
    // calls. The desktop answers in the table depend on the first.
    test_support::ScopedEnv no_screen("DISPLAY", nullptr);
    // The PATH points at a scratch folder that holds nothing but shared/, which is why the ssh
    // entry expects "No such file or directory" rather than a connection error.
    test_support::ScopedEnv no_programs("PATH", elsewhere.path().c_str());
    test_support::ScopedEnv no_browser("ZK_CHROME", nullptr);

    // With no path given, the refusal names the agent's root itself, so the same folder stands on
    // both sides. For a scratch folder /tmp/e the text is "/tmp/e/shared is outside the folders
    // this agent may use: /tmp/e/shared".
    std::string const outside
        = shared().string() + " is outside the folders this agent may use: " + shared().string();
    std::string const no_screen_text
        = "Computer control is not available on this system yet. It works on Linux "
          "desktops (X11, such as Linux Mint's default session).";
    // The quotes are empty because no account was named, and nothing follows "accounts: " because
    // the fixture's config sets none up.
    std::string const no_account = "no enabled email account ''; accounts: ";
    std::string const not_office
        = "Office tools work only in the agent's RO Zezozo chat, while someone is talking "
          "to it in the office.";
    std::string const no_comfy = "ComfyUI URL is not set (Settings \u203a Picture, video, music)";
    // The clock's answer changes with the time; its start is its own.
    constexpr char CLOCK[] = "utc: ";
    // Keyed by registered name, so the order of the rows has no effect. A flag of false marks a
    // tool that can do something without arguments, such as listing the empty root, which gives an
    // empty text and no error. A newly registered tool needs a row here or the test fails.
    std::map<std::string, Answer> const expected {
        {"builtin__files__read_file", {outside, true}},
        {"builtin__files__write_file", {outside, true}},
        {"builtin__files__append_file", {outside, true}},
        {"builtin__files__edit_document", {outside, true}},
        {"builtin__files__delete_file", {outside, true}},
        {"builtin__files__list_dir", {"", false}},
        {"builtin__files__search", {"no matches", false}},
        {"builtin__files__move_file", {outside, true}},
        {"builtin__desktop__screenshot", {no_screen_text, true}},
        {"builtin__desktop__click", {no_screen_text, true}},
        {"builtin__desktop__move_mouse", {no_screen_text, true}},
        {"builtin__desktop__drag", {no_screen_text, true}},
        {"builtin__desktop__scroll", {no_screen_text, true}},
        {"builtin__desktop__type_text", {no_screen_text, true}},
        {"builtin__desktop__key", {no_screen_text, true}},
        {"builtin__desktop__list_windows", {no_screen_text, true}},
        {"builtin__desktop__focus_window", {no_screen_text, true}},
        {"builtin__time__now", {CLOCK, false}},
        {"builtin__time__calendar_events",
            {"'' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21 14:00 "
             "for a "
             "time.",
                true}},
        {"builtin__time__calendar_add", {"The entry needs a title.", true}},
        {"builtin__browser__read_page", {"only http and https addresses can be opened", true}},
        {"builtin__browser__fetch", {"invalid URL: Bad scheme", true}},
        {"builtin__browser__screenshot", {"only http and https addresses can be opened", true}},
        {"builtin__email__list", {no_account, true}},
        {"builtin__email__read", {no_account, true}},
        {"builtin__email__send", {no_account, true}},
        // An empty command: the shell runs nothing and ends.
        {"builtin__shell__run", {"[exit 0]", false}},
        {"builtin__ssh__run", {"failed to start 'ssh': No such file or directory", true}},
        {"builtin__memory__remember", {"saved to your memory", false}},
        {"builtin__memory__remember_team", {"agent maya may not write team memory", true}},
        {"builtin__memory__search_chats", {"Say what to look for.", true}},
        {"builtin__memory__read_chat", {"There is no chat with that id.", true}},
        {"builtin__skills__load", {"no skill named '' is available to this agent", true}},
        {"builtin__office__hand", {"say which file", true}},
        {"builtin__office__play", {"say which file", true}},
        {"builtin__office__show_file", {"say which file", true}},
        {"builtin__office__show_desktop", {not_office, true}},
        {"builtin__office__stop", {not_office, true}},
        {"builtin__ask__choices", {"Give one to three questions.", true}},
        {"builtin__ask__done", {"Interview mode is off for this chat. Carry on with the work.", false}},
        {"builtin__phone__call", {"to and purpose are required", true}},
        {"builtin__phone__sms", {"to and text are required", true}},
        {"builtin__phone__hangup", {"call_id is required", true}},
        {"builtin__media__image", {"no image API URL set", true}},
        {"builtin__media__music", {no_comfy, true}},
        {"builtin__media__video", {no_comfy, true}},
        {"builtin__media__run", {no_comfy, true}},
        {"builtin__team__delegate", {"agent is required", true}},
        {"builtin__team__continue", {"chat_id is required", true}},
    };

    // Collects the names met in the loop for the reverse check at the end.
    std::set<std::string> registered;
    for (auto const& tool : builtins::registered_tools()) {
        auto const name = tool->name();
        SCOPED_TRACE(name);
        registered.insert(name);
        auto answer = call(*tool);
        // These two checks run before the table lookup, so a name that reached no handler is
        // reported as such even when the table has no row for it.
        EXPECT_FALSE(answer.text.starts_with("unknown tool")) << answer.text;
        EXPECT_FALSE(answer.text.starts_with("unknown built-in tool")) << answer.text;
        auto const want = expected.find(name);
        // ASSERT rather than EXPECT, because the lines below dereference the iterator. It ends the
        // test at the first tool without a row, so later tools and the reverse check are then not
        // reached.
        ASSERT_NE(want, expected.end()) << "a registered tool the table leaves out";
        // Only the clock's row holds this text. Its answer is cut to the first 5 characters, so
        // "utc: " followed by any time compares equal, while an answer with another beginning
        // still fails. The error flag is compared unchanged.
        if (want->second.text == CLOCK)
            answer.text = answer.text.substr(0, std::string_view(CLOCK).size());
        EXPECT_EQ(answer, want->second) << answer.text;
    }
    // The loop above cannot notice a tool that has disappeared from the registry; this finds rows
    // whose name was never met.
    for (auto const& [name, answer] : expected)
        EXPECT_TRUE(registered.contains(name)) << name << " is in the table but not registered";
}

} // namespace
} // namespace qlm::engine::test
