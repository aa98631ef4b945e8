#include "core/builtins/builtins.hpp"

#include <gtest/gtest.h>

namespace qlm::builtins {
namespace {

TEST(BuiltinTexts, TrashTexts)
{
    EXPECT_EQ(moved_to_trash_text("/home/u/notes.txt"), "moved /home/u/notes.txt to the Trash");
    Error error = move_to_trash_error("/home/u/notes.txt", "Permission denied");
    EXPECT_EQ(error.full_text(), "/home/u/notes.txt could not be moved to the Trash (Permission denied)");
}

} // namespace
} // namespace qlm::builtins
