#include "core/builtins/registry.hpp"
#include "core/engine/turn/approvals.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/media_make/make.hpp"
#include "core/phone/phone.hpp"
#include "core/team/team.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qlm::engine::test {
namespace {

using builtins::ToolKind;

// The registry as the node has it once every module registered its tools; put back afterwards.
class NodeTools : public testing::Test {
protected:
    void SetUp() override
    {
        // Built first, the turn's table registers the turn's own tools, so they are among those put back.
        (void)turn_services();
        m_saved = builtins::registered_tools();
        phone::register_tools();
        media::register_tools();
        team::register_tools();
        register_turn_tools();
    }
    void TearDown() override { builtins::restore_tools(m_saved); }

    static std::set<std::string> names_where(std::function<bool(builtins::ToolDescriptor const&)> const& keep)
    {
        std::set<std::string> names;
        for (auto const& tool : builtins::registered_tools())
            if (keep(*tool))
                names.insert(tool->name());
        return names;
    }

private:
    std::vector<builtins::SharedDescriptor> m_saved;
};

TEST_F(NodeTools, TheToolsTheTurnRunsCarryTheirKindTheirRulesAndTheirHandler)
{
    struct Case {
        char const* name;
        ToolKind kind;
        bool office = false;
        bool ends_turn = false;
        // Offered under a rule of the turn's, not through the agent's grants.
        bool offered_by_turn = true;
    };
    Case const cases[] = {
        {"builtin__phone__call", ToolKind::acts},
        {"builtin__phone__sms", ToolKind::acts},
        {"builtin__phone__hangup", ToolKind::acts},
        {"builtin__media__image", ToolKind::acts},
        {"builtin__media__music", ToolKind::acts},
        {"builtin__media__video", ToolKind::acts},
        {"builtin__media__run", ToolKind::acts},
        {"builtin__team__delegate", ToolKind::acts},
        {"builtin__team__continue", ToolKind::acts},
        {"builtin__office__hand", ToolKind::acts, true},
        {"builtin__office__play", ToolKind::acts, true},
        {"builtin__office__show_file", ToolKind::acts, true},
        {"builtin__office__show_desktop", ToolKind::acts, true},
        {"builtin__office__stop", ToolKind::acts, true},
        {"builtin__ask__choices", ToolKind::asks_person, false, true},
        {"builtin__ask__done", ToolKind::asks_person},
        // The catalogue's, run by the turn: the screen picture goes to the model, the page's to the
        // chat's files.
        {"builtin__desktop__screenshot", ToolKind::reads, false, false, false},
        {"builtin__browser__screenshot", ToolKind::acts, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const tool = builtins::find_tool(c.name);
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->kind, c.kind);
        EXPECT_EQ(tool->office, c.office);
        EXPECT_EQ(tool->ends_turn, c.ends_turn);
        EXPECT_EQ(tool->in_catalogue, !c.offered_by_turn);
        auto const* turn = turn_tool(*tool);
        ASSERT_TRUE(turn);
        EXPECT_TRUE(turn->run);
        EXPECT_EQ(static_cast<bool>(turn->offer), c.offered_by_turn);
    }
    std::size_t const turns_own = std::size(cases);
    EXPECT_EQ(names_where([](auto const& tool) { return turn_tool(tool) != nullptr; }).size(), turns_own)
        << "a tool the turn runs that the table leaves out";
}

TEST_F(NodeTools, EveryToolHasOneEntryAHandlerAndTheApprovalGroupsStay)
{
    std::set<std::string> seen;
    for (auto const& tool : builtins::registered_tools()) {
        SCOPED_TRACE(tool->name());
        EXPECT_TRUE(seen.insert(tool->name()).second) << "twice";
        auto const* turn = turn_tool(*tool);
        EXPECT_TRUE(tool->run || (turn && turn->run)) << "nothing runs it";
        EXPECT_TRUE(tool->in_catalogue || (turn && turn->offer) || tool->name() == "builtin__skills__load")
            << "nothing offers it";
    }
    // The tools the modules and the turn add change none of the approval groups, which the node's
    // own tools make up (the builtins' registry test holds those).
    auto own_of_kind = [](ToolKind kind) {
        std::set<std::string> names;
        for (auto const& tool : builtins::own_tools())
            if (tool.kind == kind)
                names.insert(tool.name());
        return names;
    };
    EXPECT_EQ(names_where([](auto const& tool) { return is_desktop_action(tool.name()); }),
        own_of_kind(ToolKind::desktop_action));
    EXPECT_EQ(names_where([](auto const& tool) { return is_file_changing(tool.name()); }),
        own_of_kind(ToolKind::changes_files));
    EXPECT_EQ(names_where([](auto const& tool) { return is_look_only(tool.name()); }),
        own_of_kind(ToolKind::reads));
    for (auto kind : {ToolKind::desktop_action, ToolKind::changes_files, ToolKind::reads})
        EXPECT_FALSE(own_of_kind(kind).empty()) << "an empty group matches anything";
    // A question card alone ends a turn, and only the cards go without the person's leave.
    EXPECT_EQ(names_where([](auto const& tool) { return tool.ends_turn; }),
        (std::set<std::string> {"builtin__ask__choices"}));
    EXPECT_EQ(names_where([](auto const& tool) { return tool.kind == ToolKind::asks_person; }),
        (std::set<std::string> {"builtin__ask__choices", "builtin__ask__done"}));
}

} // namespace
} // namespace qlm::engine::test
