#include "core/builtins/builtins.hpp"

#include <gtest/gtest.h>

namespace qlm::builtins {
namespace {

TEST(BuiltinTexts, ComputerControlUnavailable)
{
    Error error = computer_control_unavailable();
    EXPECT_EQ(error.full_text(),
        "Computer control is not available on this system yet. It works on Linux desktops (X11, such as "
        "Linux "
        "Mint's default session).");
    EXPECT_EQ(error.full_text().size(), 125u);
    EXPECT_TRUE(error.is(ErrorKind::Unsupported));
}

TEST(BuiltinTexts, TrashTexts)
{
    EXPECT_EQ(moved_to_trash_text("/home/u/notes.txt"), "moved /home/u/notes.txt to the Trash");
    Error error = move_to_trash_error("/home/u/notes.txt", "Permission denied");
    EXPECT_EQ(error.full_text(), "/home/u/notes.txt could not be moved to the Trash (Permission denied)");
}

} // namespace
} // namespace qlm::builtins
