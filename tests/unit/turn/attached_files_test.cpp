/*
 * Checks which of a chat's files the names sent with a message pick out, and that they come back
 * once each in the chat's order.
 */
#include "core/engine/turn/turn.hpp"

#include <gtest/gtest.h>

namespace qlm::engine {
namespace {

// Keeps order and repeats, so the comparison catches a wrong order or a file returned twice.
std::vector<std::string> names_of(std::vector<records::AttachmentInfo> const& files)
{
    std::vector<std::string> names;
    for (auto const& f : files)
        names.push_back(f.name);
    return names;
}

TEST(AttachedFiles, MatchTheSafeNamesInTheChatsOrder)
{
    std::vector<records::AttachmentInfo> const chat = {
        {"notes.txt", 10, "text/plain"}, {"photo.png", 20, "image/png"}, {"plan.pdf", 30, "application/pdf"}};
    struct Case {
        char const* what;
        std::vector<std::string> sent;
        std::vector<std::string> expected;
    };
    // Names are cut to their last part at either kind of slash, and outer blanks go too: "
    // photo.png " finds photo.png, yet NOTES.TXT does not find notes.txt.
    Case const cases[] = {
        {"nothing sent", {}, {}},
        {"the chat's order, not the message's", {"plan.pdf", "notes.txt"}, {"notes.txt", "plan.pdf"}},
        {"a folder part is dropped first", {"C:\\Users\\me\\photo.png", "../../plan.pdf"},
            {"photo.png", "plan.pdf"}},
        {"a name given twice counts once", {"notes.txt", "notes.txt"}, {"notes.txt"}},
        {"an unknown name is passed over", {"missing.doc", " photo.png "}, {"photo.png"}},
        {"letter case must match", {"NOTES.TXT"}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names_of(attached_files(chat, c.sent)), c.expected);
    }
}

} // namespace
} // namespace qlm::engine
