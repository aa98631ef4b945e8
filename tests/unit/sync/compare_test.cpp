/*
 * Checks how two manifests turn into one request to pull and one to push. Files are decided by
 * hash first and time second, except memory files, which go both ways whenever they differ. For
 * chats the row and the messages are decided apart: the newer row travels one way, while a
 * different message count or last message sends messages both ways. A tombstone on either side
 * keeps the chat from travelling at all.
 */
#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

namespace qlm::sync {
namespace {

using Texts = std::vector<std::string>;

// Every manifest gets the same node, so the two sides of a case differ only in files, chats and
// tombstones.
records::Manifest manifest(std::vector<records::FileEntry> files, std::vector<records::SessionDigest> chats = {},
    std::vector<records::TombstonePair> tombstones = {})
{
    return {{"me", "Me", {}, ""}, std::move(files), std::move(chats), std::move(tombstones)};
}

TEST(CompareManifests, DecidesWhatTravelsEachWay)
{
    struct Case {
        char const* name;
        records::Manifest local;
        records::Manifest peer;
        Texts pull_files, push_files, pull_sessions, push_sessions, pull_messages, push_messages;
    };
    // The variants build on each other: `more` copies `later` and so is newer and has a third
    // message, while `other_last` copies `chat` and keeps its update time, so only the messages
    // can differ.
    records::SessionDigest const chat {"c1", "2025-01-01T00:00:00Z", 2, "2025-01-01T00:00:00Z"};
    auto later = chat;
    later.updated_at = "2025-01-02T00:00:00Z";
    auto more = later;
    more.msg_count = 3;
    auto other_last = chat;
    other_last.last_msg = "2025-01-01T00:00:01Z";
    // The lists are compared in order. In the case with x, y and z, the file both sides hold comes
    // before the one only this side has, hence z before x. With different hashes at equal times
    // neither side counts as newer, and nothing travels.
    Case const cases[] = {
        {"identical", manifest({{"a", 1, 1, "h"}}, {chat}), manifest({{"a", 1, 1, "h"}}, {chat}), {}, {}, {}, {}, {}, {}},
        {"equal hashes, other times", manifest({{"a", 1, 1, "h"}}), manifest({{"a", 9, 1, "h"}}), {}, {}, {}, {}, {}, {}},
        {"other hashes, equal times", manifest({{"a", 5, 1, "h"}}), manifest({{"a", 5, 1, "g"}}), {}, {}, {}, {}, {}, {}},
        {"memory files both ways", manifest({{"team-memory.md", 9, 1, "h"}, {"agents/a/memory.md", 1, 1, "h"}}),
            manifest({{"team-memory.md", 1, 1, "g"}, {"agents/a/memory.md", 9, 1, "g"}}),
            {"agents/a/memory.md", "team-memory.md"}, {"agents/a/memory.md", "team-memory.md"}, {}, {}, {}, {}},
        {"x and z here, y and z there, z newer here", manifest({{"x", 1, 1, "h"}, {"z", 9, 1, "h"}}),
            manifest({{"y", 1, 1, "h"}, {"z", 1, 1, "g"}}), {"y"}, {"z", "x"}, {}, {}, {}, {}},
        {"a chat only there", manifest({}), manifest({}, {chat}), {}, {}, {"c1"}, {}, {"c1"}, {}},
        {"a chat only there that was deleted here", manifest({}, {}, {{"c1", "t"}}), manifest({}, {chat}), {}, {}, {},
            {}, {}, {}},
        {"a chat only here that was deleted there", manifest({}, {chat}), manifest({}, {}, {{"c1", "t"}}), {}, {}, {},
            {}, {}, {}},
        {"a chat only here", manifest({}, {chat}), manifest({}), {}, {}, {}, {"c1"}, {}, {"c1"}},
        {"newer there, same messages", manifest({}, {chat}), manifest({}, {later}), {}, {}, {"c1"}, {}, {}, {}},
        {"newer there with another count", manifest({}, {chat}), manifest({}, {more}), {}, {}, {"c1"}, {}, {"c1"},
            {"c1"}},
        {"newer here", manifest({}, {later}), manifest({}, {chat}), {}, {}, {}, {"c1"}, {}, {}},
        {"same time, another last message", manifest({}, {chat}), manifest({}, {other_last}), {}, {}, {}, {}, {"c1"},
            {"c1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [pull, push] = compare_manifests(c.local, c.peer);
        EXPECT_EQ(pull.files, c.pull_files);
        EXPECT_EQ(push.files, c.push_files);
        EXPECT_EQ(pull.sessions, c.pull_sessions);
        EXPECT_EQ(push.sessions, c.push_sessions);
        EXPECT_EQ(pull.messages_for, c.pull_messages);
        EXPECT_EQ(push.messages_for, c.push_messages);
        EXPECT_EQ(pull.from, c.local.node);
        EXPECT_EQ(push.from, c.local.node);
    }
}

} // namespace
} // namespace qlm::sync
