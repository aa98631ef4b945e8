/*
 * Compares the finished error and warning texts word for word, so a change of wording in the
 * builders has to be made here too. The error builders take a cause and fold it into their own
 * message while keeping its kind; the warning builders return plain text.
 */
#include "core/util/errors.hpp"

#include "core/util/warnings.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilErrors, BuildersFoldTheCauseIntoOneMessage)
{
    // The context goes in front of the message, so once folded this cause reads "initialize: timed
    // out".
    Error cause = Error("timed out", ErrorKind::Timeout).context("initialize");
    struct Case {
        char const* name;
        Error error;
        std::string_view text;
    };
    Case const cases[] = {
        { "start", mcp::start_failed_error("files", cause),
            "MCP 'files' start failed: initialize: timed out" },
        { "connect", mcp::connect_failed_error("my server", cause),
            "MCP 'my server' connect failed: initialize: timed out" },
        { "list tools", mcp::list_tools_error("files", Error("timed out")),
            "MCP 'files' list tools: timed out" },
        { "provider", providers::not_enabled_error("ollama"), "provider 'ollama' is not enabled" },
        { "hub", local::hub_unreachable_error(Error("connection refused", ErrorKind::Network)),
            "the model library could not be reached (connection refused)" },
        { "empty names", mcp::start_failed_error("", Error("")), "MCP '' start failed: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.text);
        // The cause was given a context of its own; a chain of one shows that it became part of
        // the text and was not attached as a further link.
        EXPECT_EQ(c.error.chain().size(), 1u) << "no chain of causes";
    }
    // Folding leaves just text of the cause, so the kind has to be carried over for callers that
    // branch on is().
    EXPECT_TRUE(mcp::start_failed_error("files", cause).is(ErrorKind::Timeout)) << "the cause's kind is kept";
    EXPECT_TRUE(local::hub_unreachable_error(Error("x", ErrorKind::Network)).is(ErrorKind::Network));
}

TEST(UtilErrors, ComputerControlUnavailable)
{
    Error error = builtins::computer_control_unavailable();
    // The adjacent literals join without a separator, so the spaces at their ends matter: 95 + 6 +
    // 24 characters give the 125 checked below.
    EXPECT_EQ(error.full_text(),
        "Computer control is not available on this system yet. It works on Linux desktops (X11, such as "
        "Linux "
        "Mint's default session).");
    EXPECT_EQ(error.full_text().size(), 125u);
    EXPECT_TRUE(error.is(ErrorKind::Unsupported));
}

TEST(UtilErrors, TrashTexts)
{
    EXPECT_EQ(builtins::moved_to_trash_text("/home/u/notes.txt"), "moved /home/u/notes.txt to the Trash");
    Error error = builtins::move_to_trash_error("/home/u/notes.txt", "Permission denied");
    EXPECT_EQ(error.full_text(), "/home/u/notes.txt could not be moved to the Trash (Permission denied)");
}

TEST(UtilWarnings, ChatTurnTexts)
{
    EXPECT_EQ(util::compaction_failed_text("c-17", Error("rate limited").context("summary request")),
        "compaction of chat c-17: summary request: rate limited");
    // The arguments follow the order of the sentence: the model that failed, the reason, then the
    // model that answered.
    EXPECT_EQ(util::model_fallback_text(
                  "c-17", { "openai", "gpt-4o" }, "connection refused", { "ollama", "llama3.1:8b" }),
        "chat c-17: openai/gpt-4o could not be reached (connection refused); ollama/llama3.1:8b "
        "answered");
}

} // namespace
} // namespace qlm
