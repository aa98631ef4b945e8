#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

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

} // namespace
} // namespace qlm::fs
