// Copies into place: whole under the final name or not there at all, with throttled progress.
#include "core/loadfile/loadfile.hpp"

#include "core/json/json.hpp"
#include "tests/support/event_texts.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qlm::loadfile {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;
using test_support::TempDir;

constexpr std::uint64_t MIB = 1024 * 1024;

// A clock that moves on by `step` at every reading and can run a step of the test's own at a
// chosen reading, so that a copy's timing and its source are in the test's hands.
struct StepClock {
    std::chrono::milliseconds step;
    // Receives the index of the reading, starting at 0, and runs before the time moves on.
    std::function<void(int)> at_reading = [](int) {};
    int readings = 0;
    std::chrono::steady_clock::time_point now {};

    // The returned function keeps a pointer to this object, which must therefore outlive the copy
    // and stay where it is. The first reading already returns one step, not zero, so a test should
    // reason about differences between readings.
    Clock clock()
    {
        return [this] {
            at_reading(readings++);
            now += step;
            return now;
        };
    }
};

std::string bytes_of(std::uint64_t size, char fill)
{
    return std::string(size, fill);
}

class Copying : public testing::Test {
protected:
    // Takes what is already queued and stops at the first empty read. The zero wait matters: the
    // fixture still holds the sender, so the channel never closes during a test and a plain recv
    // would block for good.
    std::vector<json::Value> events()
    {
        std::vector<json::Value> all;
        while (auto event = channel.receiver.recv_for(std::chrono::milliseconds(0)))
            all.push_back(std::move(*event));
        return all;
    }
    // Lists folders as well as files, by path relative to the folder. Sorting is needed because
    // directory iteration has no defined order. A link to a folder would appear as one entry,
    // since the iterator does not follow it.
    std::vector<std::string> names(stdfs::path const& folder) const
    {
        std::vector<std::string> found;
        for (auto const& entry : stdfs::recursive_directory_iterator(folder))
            found.push_back(stdfs::relative(entry.path(), folder).string());
        std::ranges::sort(found);
        return found;
    }

    TempDir dir;
    // Has room for far more events than a test here produces, so none is lost for want of space
    // and the counts can be exact.
    BoundedChannel<json::Value> channel = make_channel<json::Value>(1000);
};

TEST_F(Copying, ProgressComesAtMostEvery400Milliseconds)
{
    put(dir.path() / "big.gguf", bytes_of(40 * MIB, 'x'));
    // Ten blocks of 4 MiB, a reading before the first and after each: 0, 150, 300, ... ms.
    StepClock time {.step = std::chrono::milliseconds(150)};
    auto copied = copy_with_progress(dir.path() / "big.gguf", dir.path() / "out" / "big.gguf", "Copying big",
        channel.sender, time.clock());
    ASSERT_TRUE(copied) << copied.error().full_text();
    EXPECT_EQ(*copied, 40 * MIB);
    EXPECT_EQ(get(dir.path() / "out" / "big.gguf").size(), 40 * MIB);
    // The data is gathered under the name with ".copying" added, which must be gone once the copy
    // is in place.
    EXPECT_FALSE(stdfs::exists(dir.path() / "out" / "big.gguf.copying"));
    // Block n ends at n × 150 ms. Blocks 1 and 2 come too early, block 3 at 450 ms sends, and the
    // wait starts again from there. Block 10 ends at 1500 ms, only 150 ms after the last event, so
    // the end of the copy sends none of its own.
    auto const sent = events();
    // More than 400 ms after the last one: after 450 ms (block 3), 900 ms (block 6), 1350 ms (block 9).
    ASSERT_EQ(sent.size(), 3u);
    std::uint64_t const blocks[] = {3, 6, 9};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        auto const& event = sent[i];
        EXPECT_EQ(*event["status"].as_string(), "Copying big");
        EXPECT_EQ(*event["completed"].as_u64(), blocks[i] * 4 * MIB);
        EXPECT_EQ(*event["total"].as_u64(), 40 * MIB);
        // The bytes so far over the time since the first reading.
        double const seconds = 0.15 * static_cast<double>(blocks[i]);
        // For block 3 this is 12,582,912 bytes over 0.45 s, cut down to 27,962,026 bytes per
        // second. The expected value is computed in the same floating-point steps, because the
        // comparison is exact.
        EXPECT_EQ(*event["speed"].as_u64(),
            static_cast<std::uint64_t>(static_cast<double>(blocks[i] * 4 * MIB) / seconds));
    }
}

TEST_F(Copying, AFullChannelOrAGoneReaderNeverHoldsTheCopyUp)
{
    put(dir.path() / "m.gguf", bytes_of(20 * MIB, 'm'));
    // 500 ms a block is above the 400 ms limit, so each of the five blocks has an event to send
    // and meets the blocked channel.
    StepClock time {.step = std::chrono::milliseconds(500)};
    auto full = make_channel<json::Value>(1);
    // Fills the single place. The copy runs on this same thread and nobody reads meanwhile, so a
    // send that waited for room would hang the test.
    ASSERT_TRUE(full.sender.send(json::Value("waiting")));
    ASSERT_TRUE(
        copy_with_progress(dir.path() / "m.gguf", dir.path() / "a.gguf", "a", full.sender, time.clock()));
    // The message already queued is kept, and the progress events are the ones dropped.
    EXPECT_EQ(*full.receiver.recv(), json::Value("waiting"));

    auto gone = make_channel<json::Value>(1);
    {
        // Moved into a scope of its own so that the receiver is destroyed before the copy starts.
        auto receiver = std::move(gone.receiver);
    }
    ASSERT_TRUE(
        copy_with_progress(dir.path() / "m.gguf", dir.path() / "b.gguf", "b", gone.sender, time.clock()));
    EXPECT_EQ(get(dir.path() / "b.gguf").size(), 20 * MIB);
}

TEST_F(Copying, ASourceThatShrinksLeavesNothingBehind)
{
    auto const source = dir.path() / "shrinking.gguf";
    put(source, bytes_of(12 * MIB, 's'));
    put(dir.path() / "target.gguf", "the old model");
    // After the first block is written, the file is cut to 6 MiB under the copy's feet.
    StepClock time {.step = std::chrono::milliseconds(1), .at_reading = [&](int reading) {
                        if (reading == 1)
                            stdfs::resize_file(source, 6 * MIB);
                    }};
    // Reading 0 comes before the first block and reading 1 after it, so 4 MiB are written when the
    // source is cut. The copy then gets the 2 MiB left and meets the end at 6,291,456 bytes. It
    // must compare that with the size taken at the start, or the short file would pass for a whole
    // one and replace the old model.
    auto copied = copy_with_progress(source, dir.path() / "target.gguf", "c", channel.sender, time.clock());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "the copy stopped part-way (6291456 of 12582912 bytes)");
    EXPECT_FALSE(stdfs::exists(dir.path() / "target.gguf.copying"));
    EXPECT_EQ(get(dir.path() / "target.gguf"), "the old model");
}

TEST_F(Copying, AWriteThatFailsLeavesTheOldTarget)
{
    put(dir.path() / "m.gguf", bytes_of(3 * MIB, 'w'));
    put(dir.path() / "target.gguf", "the old model");
    // Declared outside the block so that the result outlives the limit; the 0 is only a starting
    // value.
    Result<std::uint64_t> copied = 0;
    {
        // Lets no file grow past 1 MiB while it is in scope, so the 3 MiB copy fails in the middle
        // of writing. The scope ends before the checks, which keeps the limit away from the rest
        // of the test.
        test_support::FileSizeLimit limit(MIB);
        copied = copy_with_progress(dir.path() / "m.gguf", dir.path() / "target.gguf", "c", channel.sender);
    }
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().message().starts_with("could not write to the disk ("))
        << copied.error().message();
    // The short message is for the user; the system's own reason is found in the full text.
    EXPECT_NE(copied.error().full_text().find("File too large"), std::string::npos)
        << copied.error().full_text();
    EXPECT_EQ(get(dir.path() / "target.gguf"), "the old model");
    EXPECT_FALSE(stdfs::exists(dir.path() / "target.gguf.copying"));
}

TEST_F(Copying, AnUnreadableSourceIsTheFileSystemsError)
{
    auto missing = copy_with_progress(dir.path() / "none.gguf", dir.path() / "t.gguf", "c", channel.sender);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full_text().find("No such file"), std::string::npos);
    // A parent that cannot be made.
    put(dir.path() / "file", "x");
    // The target's parent is a regular file, so no folder can be created there.
    put(dir.path() / "m.gguf", "m");
    EXPECT_FALSE(
        copy_with_progress(dir.path() / "m.gguf", dir.path() / "file" / "t.gguf", "c", channel.sender));
}

TEST_F(Copying, AFolderCopyTakesTheFilteredFilesAndReplacesTheOldCopy)
{
    auto const model = dir.path() / "model";
    put(model / "model_index.json", "{}");
    put(model / "vae" / "config.json", "{}");
    put(model / "vae" / "deep" / "weights.bin", "w");
    put(model / "unet" / "config.json", "{}");
    put(model / "README.md", "r");
    put(model / ".cache" / "vae" / "x", "hidden");
    put(model / "vae" / ".hidden", "hidden");
    stdfs::create_directory_symlink(model / "vae", model / "linked");
    auto const target = dir.path() / "media" / "local" / "m";
    // The old target is replaced as a whole and not merged into, so this file must disappear.
    put(target / "stale.bin", "from an older copy");
    // A staging folder left by an earlier failure has to be emptied first, or its content would
    // move into place with the new files.
    put(dir.path() / "media" / "local" / "m.copying" / "leftover", "of a failed copy");

    std::vector<std::string> const allow {"model_index.json", "vae/*", "linked/*"};
    auto copied = copy_folder(model, target, "Copying M", pattern_filter(allow), channel.sender);
    ASSERT_TRUE(copied) << copied.error().full_text();
    EXPECT_EQ(*copied, 5u); // the bytes of the three files taken
    EXPECT_EQ(names(target),
        (std::vector<std::string> {
            "model_index.json", "vae", "vae/config.json", "vae/deep", "vae/deep/weights.bin"}));
    EXPECT_FALSE(stdfs::exists(dir.path() / "media" / "local" / "m.copying"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "media" / "local" / "m.old"));

    // Only hidden files: nothing to take, nothing written.
    auto const hidden = dir.path() / "hidden";
    put(hidden / ".cache" / "model.bin", "x");
    auto nothing = copy_folder(hidden, dir.path() / "h", "c", top_level_filter(), channel.sender);
    // With no file to take, the call is an error and not an empty copy, and it leaves no staging
    // folder.
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "That folder has none of the files this needs.");
    EXPECT_FALSE(stdfs::exists(dir.path() / "h.copying"));
}

TEST_F(Copying, EachFileOfAFolderIsNumberedInItsLabel)
{
    // 9 MiB makes blocks of 4, 4 and 1 MiB. At 500 ms a reading each is due an event, as is the
    // single block of config.json, which gives four.
    put(dir.path() / "hear" / "model.bin", bytes_of(9 * MIB, 'b'));
    put(dir.path() / "hear" / "config.json", "{}");
    put(dir.path() / "hear" / "sub" / "skipped.bin", "s");
    // Every reading 500 ms on: one event after each file's first block.
    StepClock time {.step = std::chrono::milliseconds(500)};
    ASSERT_TRUE(copy_folder(dir.path() / "hear", dir.path() / "whisper" / "small",
        "Copying the hearing model", top_level_filter(), channel.sender, time.clock()));
    EXPECT_EQ(
        names(dir.path() / "whisper" / "small"), (std::vector<std::string> {"config.json", "model.bin"}));
    // Three events for the three blocks of model.bin and one for config.json, in listing order.
    auto const sent = events();
    EXPECT_EQ(sent.size(), 4u);
    // A set, because the three events of model.bin share a label and the order in which the folder
    // lists its files is not fixed. The total is 2: the file in "sub" is filtered out before the
    // counting.
    std::set<std::string> labels;
    for (auto const& event : sent)
        labels.insert(std::string(*event["status"].as_string()));
    EXPECT_EQ(labels,
        (std::set<std::string> {"Copying the hearing model (1 of 2)", "Copying the hearing model (2 of 2)"}));
}

TEST_F(Copying, AFailedFolderCopyKeepsTheOldTargetAndTheNextOneStartsAfresh)
{
    auto const target = dir.path() / "whisper" / "base";
    put(target / "model.bin", "old");
    // 2 MiB is over the limit set below, while config.json fits. Whichever comes first, the folder
    // copy as a whole must fail and leave the target alone.
    put(dir.path() / "pick" / "model.bin", bytes_of(2 * MIB, 'n'));
    put(dir.path() / "pick" / "config.json", "{}");
    {
        test_support::FileSizeLimit limit(MIB);
        auto failed = copy_folder(dir.path() / "pick", target, "c", top_level_filter(), channel.sender);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with("could not write to the disk"));
    }
    EXPECT_EQ(get(target / "model.bin"), "old");
    // The same call without the limit must succeed whatever the failed try left behind.
    ASSERT_TRUE(copy_folder(dir.path() / "pick", target, "c", top_level_filter(), channel.sender));
    EXPECT_EQ(get(target / "model.bin").size(), 2 * MIB);
    EXPECT_FALSE(stdfs::exists(dir.path() / "whisper" / "base.copying"));
}

TEST_F(Copying, TwoCopiesOfOneTargetTakeTurns)
{
    put(dir.path() / "a.gguf", bytes_of(40 * MIB, 'a'));
    put(dir.path() / "b.gguf", bytes_of(4 * MIB, 'b'));
    auto const target = dir.path() / "t.gguf";
    // A short second copy starts while the long first one is under way. Sharing the staging file,
    // it would be renamed into place first and the first copy's rename would fail; taking turns,
    // both succeed and the second one's bytes end up in place.
    std::promise<void> second_started;
    // Atomic because the second thread writes it while the first copy's clock hook reads it.
    std::atomic<bool> second_done {false};
    std::atomic<bool> overlap {false};
    std::thread second;
    StepClock first_time {.step = std::chrono::milliseconds(1), .at_reading = [&](int reading) {
                              // Starts the second copy once, after the first of the ten blocks,
                              // when the first copy is certainly under way and far from done.
                              if (reading != 1)
                                  return;
                              second = std::thread([&] {
                                  second_started.set_value();
                                  // A failed assertion here leaves the lambda only, so second_done
                                  // stays false and the thread can still be joined.
                                  ASSERT_TRUE(
                                      copy_with_progress(dir.path() / "b.gguf", target, "b", channel.sender));
                                  second_done = true;
                              });
                              // Waits for the thread to start, not for its copy to end: that copy
                              // needs the first one to finish, so waiting for it here would be a
                              // deadlock.
                              second_started.get_future().wait();
                              overlap = second_done.load();
                          }};
    ASSERT_TRUE(copy_with_progress(dir.path() / "a.gguf", target, "a", channel.sender, first_time.clock()));
    // The second copy may still be waiting its turn when the first returns. The join lets it
    // finish before the target is read, and before the variables it refers to go away.
    second.join();
    EXPECT_FALSE(overlap);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not megabytes of
    // text.
    EXPECT_TRUE(get(target) == bytes_of(4 * MIB, 'b')) << "the second copy's bytes are not in place";
}

// Units are decimal: bytes are written out below 1,000,000, then whole MB, then GB with two
// decimals. The GB figure is rounded, so 1,499,999,999 gives 1.50 and not 1.49.
TEST(LoadfileTexts, SizesForPeople)
{
    struct Case {
        std::uint64_t bytes;
        char const* text;
    } const cases[] = {
        {0, "0 bytes"},
        {999'999, "999999 bytes"},
        {1'000'000, "1 MB"},
        {999'499'999, "999 MB"},
        {1'499'999'999, "1.50 GB"},
        {2'660'000'000, "2.66 GB"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(size_text(c.bytes), c.text);
    }
}

TEST(LoadfileChecks, FilesFoldersHeadsAndJson)
{
    TempDir dir;
    put(dir.path() / "f.onnx", "\x08rest");
    put(dir.path() / "config.json", R"({"a": 1})");
    put(dir.path() / "bad.json", "{not json");
    // Has the shape of a JSON string, but a lone 0xE9 byte is not valid UTF-8, so reading it must
    // fail.
    put(dir.path() / "latin.json", "\"\xe9\"");
    stdfs::create_directory(dir.path() / "folder");
    stdfs::create_symlink(dir.path() / "f.onnx", dir.path() / "link");
    stdfs::create_symlink(dir.path() / "none", dir.path() / "dangling");

    EXPECT_TRUE(require_file(dir.path() / "f.onnx"));
    // Links are followed: one to a file counts as a file, while one that leads nowhere is refused
    // with the same message as a folder or a missing path.
    EXPECT_TRUE(require_file(dir.path() / "link"));
    for (auto const* name : {"folder", "dangling", "missing"}) {
        SCOPED_TRACE(name);
        auto refused = require_file(dir.path() / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Pick the file itself, not a folder.");
    }
    EXPECT_TRUE(require_folder(dir.path() / "folder"));
    auto not_folder = require_folder(dir.path() / "f.onnx");
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error().message(), "Pick the folder that holds its files.");

    EXPECT_EQ(QLM_MUST(read_head(dir.path() / "f.onnx", 1)), "\x08");
    // The count is an upper limit: a file of 5 bytes gives all 5 and no error.
    EXPECT_EQ(QLM_MUST(read_head(dir.path() / "f.onnx", 100)), "\x08rest");
    EXPECT_FALSE(read_head(dir.path() / "missing", 1));

    EXPECT_TRUE(read_json_file(dir.path() / "config.json"));
    auto damaged = read_json_file(dir.path() / "bad.json");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "bad.json in that folder is damaged (it does not read as JSON).");
    EXPECT_FALSE(read_json_file(dir.path() / "latin.json"));
    EXPECT_FALSE(read_json_file(dir.path() / "missing.json"));
}

} // namespace
} // namespace qlm::loadfile
