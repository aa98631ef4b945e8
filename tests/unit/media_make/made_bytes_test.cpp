/*
 * Checks how open_bytes and MadeBytes::read hand out a made file piece by piece, whether its bytes
 * are held in memory or lie on disk. pieces_of drains a reader through a buffer of fixed size, so
 * a test can compare the exact list of pieces. A file on disk is removed as it is opened, and a
 * missing one is reported at that point, before any read.
 */
#include "core/media_make/make.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qlm::media {
namespace {

using test_support::put;
using test_support::TempDir;

// Every piece of a reader, `room` bytes at a time.
std::vector<std::string> pieces_of(MadeBytes& reader, std::size_t room)
{
    // A read that does not fill the buffer is the only sign of the end, so `room` must be above
    // zero: with zero, `got` is never smaller and the loop does not end.
    std::vector<std::string> pieces;
    for (;;) {
        std::string piece(room, '\0');
        auto const got = QLM_MUST(reader.read(piece));
        piece.resize(got);
        pieces.push_back(piece);
        if (got < room)
            return pieces;
    }
}

TEST(MadeBytes, TheEngineFileIsGoneOnceOpenedAndReadsWholeInPieces)
{
    TempDir dir;
    auto const path = dir.path() / "video-1.mp4";
    put(path, "0123456789");
    MadeFile made {"clip.mp4", "video/mp4", {}, path};
    auto reader = QLM_MUST(open_bytes(made));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(made.file.empty());
    EXPECT_EQ(pieces_of(reader, 4), (std::vector<std::string> {"0123", "4567", "89"}));

    // A size that is a multiple of the room ends with an empty piece.
    put(path, "abcdef");
    // open_bytes cleared the path, so it has to be set again before the same MadeFile can be
    // opened once more.
    made.file = path;
    auto exact = QLM_MUST(open_bytes(made));
    EXPECT_EQ(pieces_of(exact, 3), (std::vector<std::string> {"abc", "def", ""}));

    // Dropped unread, the file is discarded all the same.
    put(path, "unread");
    made.file = path;
    (void)open_bytes(made);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MadeBytes, HeldBytesAreReadAndAMissingFileIsTheEnginesFault)
{
    MadeFile held {"picture.png", "image/png", "held bytes", {}};
    auto reader = QLM_MUST(open_bytes(held));
    EXPECT_EQ(pieces_of(reader, 8), (std::vector<std::string> {"held byt", "es"}));

    TempDir dir;
    MadeFile missing {"clip.mp4", "video/mp4", {}, dir.path() / "never-written.mp4"};
    auto const opened = open_bytes(missing);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "the engine reported success but wrote no file");
}

} // namespace
} // namespace qlm::media
