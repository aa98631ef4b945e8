#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace qlm::fs {
namespace {

// Changes of one file from many threads at once, each naming it its own way: every change is
// kept, because the read and the write of each hold the one lock of the path.
TEST(FileUpdates, EveryChangeOfOneFileIsKeptWhateverItsSpelling)
{
    constexpr int THREADS = 8;
    constexpr int CHANGES = 40;
    test_support::TempDir dir;
    auto const spellings = std::vector<std::filesystem::path> {
        dir.path() / "count", dir.path() / "." / "count", dir.path().native() + "//count"};
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto const& path = spellings[static_cast<std::size_t>(t) % spellings.size()];
            start.arrive_and_wait();
            for (int n = 0; n < CHANGES; ++n) {
                auto const counted = update_file(
                    path, [](std::optional<std::string_view> text) -> Result<std::optional<std::string>> {
                        int const count = text ? std::stoi(std::string(*text)) : 0;
                        return std::to_string(count + 1);
                    });
                EXPECT_TRUE(counted) << counted.error().full_text();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(QLM_MUST(read_file(spellings[0])), std::to_string(THREADS * CHANGES)) << "a change was lost";
}

// Lines appended to one file while others rewrite it whole with lines of their own (as a memory's
// appends meet sync's merge of it): every line is kept, because the append and each rewrite, from
// its read to its write, hold the one lock of the path.
TEST(FileUpdates, AppendsAndRewritesOfOneFileLoseNoLine)
{
    constexpr int THREADS = 4;
    constexpr int LINES = 40;
    test_support::TempDir dir;
    auto const path = dir.path() / "memory.md";
    std::barrier start(THREADS * 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = 0; n < LINES; ++n) {
                auto const appended = append_file(path, fmt::format("- appended {} {}\n", t, n));
                EXPECT_TRUE(appended) << appended.error().full_text();
            }
        });
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = 0; n < LINES; ++n) {
                auto const merged = update_file(
                    path, [&](std::optional<std::string_view> text) -> Result<std::optional<std::string>> {
                        return std::string(text.value_or("")) + fmt::format("- merged {} {}\n", t, n);
                    });
                EXPECT_TRUE(merged) << merged.error().full_text();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto const text = QLM_MUST(read_file(path));
    for (int t = 0; t < THREADS; ++t)
        for (int n = 0; n < LINES; ++n)
            for (auto const* kind : {"appended", "merged"})
                EXPECT_NE(text.find(fmt::format("- {} {} {}\n", kind, t, n)), std::string::npos)
                    << kind << " " << t << " " << n << " is lost";
}

// A folder's lock, however the folder is spelled, keeps the changes made under it apart: each
// thread reads a count in the folder and writes it back one higher while it holds the lock.
TEST(FileUpdates, AFoldersLockIsOneWhateverItsSpelling)
{
    constexpr int THREADS = 6;
    constexpr int CHANGES = 40;
    test_support::TempDir dir;
    auto const folder = dir.path() / "agents" / "maya";
    std::filesystem::create_directories(folder);
    auto const spellings = std::vector<std::filesystem::path> {folder, folder.native() + "/",
        dir.path() / "agents" / "." / "maya", dir.path() / "agents" / "x" / ".." / "maya"};
    auto const count = folder / "count";
    ASSERT_TRUE(replace_file(count, "0"));
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = 0; n < CHANGES; ++n) {
                FileLock const held(spellings[static_cast<std::size_t>(t) % spellings.size()]);
                auto const read = read_file(count);
                ASSERT_TRUE(read) << read.error().full_text();
                ASSERT_TRUE(replace_file(count, std::to_string(std::stoi(*read) + 1)));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(QLM_MUST(read_file(count)), std::to_string(THREADS * CHANGES)) << "a change was lost";
}

} // namespace
} // namespace qlm::fs
