/*
 * Checks which stored messages shareable_messages lets through, and in what order, with one list
 * where each dropped message breaks a single rule: a system or tool role, a kind other than text,
 * or content that is empty or only white space.
 */
#include "core/people/people.hpp"

#include <gtest/gtest.h>

namespace qlm::people {
namespace {

using records::Role;

records::StoreMessage message(std::string id, Role role, std::string kind, std::string content)
{
    records::StoreMessage m;
    m.id = std::move(id);
    m.role = role;
    m.kind = std::move(kind);
    m.content = std::move(content);
    return m;
}

TEST(People, ShareableMessagesKeepTheSpokenTextsInOrder)
{
    auto kept = shareable_messages({
        message("system", Role::system, "text", "You are helpful."),
        message("tool", Role::tool, "text", "result"),
        message("blank", Role::user, "text", " \t\n "),
        message("call", Role::assistant, "tool_call", "{}"),
        message("question", Role::user, "text", "Where is it?"),
        message("empty", Role::assistant, "text", ""),
        message("answer", Role::assistant, "text", "  Here.  "),
    });
    // Comparing the ids as a list checks the selection and the order together.
    std::vector<std::string> ids;
    for (auto const& m : kept)
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string> {"question", "answer"}));
    // Content is copied as it stands, not trimmed.
    EXPECT_EQ(kept.back().content, "  Here.  ");
}

} // namespace
} // namespace qlm::people
