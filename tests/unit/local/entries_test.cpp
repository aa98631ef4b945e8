/*
 * Checks small helpers with fixed answers, the file entry built for a hub download and the memory
 * size read from meminfo text, and then the one call that asks the real computer. The two tables
 * need no network and no particular machine.
 */
#include "core/json/json.hpp"
#include "core/local/local.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

TEST(LocalHubFiles, EntryNamesTheFileAndItsDownloadAddress)
{
    struct Case {
        char const* name;
        // The path inside the repository goes whole into the address, while the entry's "file"
        // keeps only what follows the last slash.
        HubFile file;
        char const* entry;
    };
    Case const cases[] = {
        {"top of the repository", {"model-Q4_K_M.gguf", 4'368'439'584},
            R"({"file":"model-Q4_K_M.gguf","size_bytes":4368439584,)"
            R"("url":"http://127.0.0.1:9/hub/ada/m-GGUF/resolve/main/model-Q4_K_M.gguf"})"},
        {"in a subfolder", {"Q8_0/part/model-00001-of-00002.gguf", 12},
            R"({"file":"model-00001-of-00002.gguf","size_bytes":12,)"
            R"("url":"http://127.0.0.1:9/hub/ada/m-GGUF/resolve/main/Q8_0/part/model-00001-of-00002.gguf"})"},
        {"empty size", {"mmproj.gguf", 0},
            R"({"file":"mmproj.gguf","size_bytes":0,"url":"http://127.0.0.1:9/hub/ada/m-GGUF/resolve/main/mmproj.gguf"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The base address ends in a slash here, and the result must not double it.
        EXPECT_EQ(json::to_string(hub_file_entry("http://127.0.0.1:9/hub/", "ada/m-GGUF", c.file)), c.entry);
    }
}

// Divides by 1024 and rounds down, so 2047 kB gives 1. A line that is absent, lacks its unit, has
// a sign or does not fit in 64 bits gives 0 instead of an error.
TEST(LocalMemory, MemTotalInMebibytes)
{
    struct Case {
        char const* name;
        char const* meminfo;
        std::uint64_t mb;
    };
    Case const cases[] = {
        {"16 GiB", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n", 16384},
        {"rounded down", "MemTotal: 2047 kB\n", 1},
        {"under one MiB", "MemTotal: 1023 kB\n", 0},
        {"not the first line", "MemFree: 5 kB\nMemTotal:   8388608 kB", 8192},
        {"no line", "MemFree: 5 kB\n", 0},
        {"empty", "", 0},
        {"no unit", "MemTotal: 16777216\n", 0},
        {"not a number", "MemTotal: lots kB\n", 0},
        {"a sign", "MemTotal: -16777216 kB\n", 0},
        {"over 64 bits", "MemTotal: 99999999999999999999999 kB\n", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mem_total_mb(c.meminfo), c.mb);
    }
}

// The amount differs between computers, so only two things are checked: it is above zero, and a
// second call agrees with the first.
TEST(LocalMemory, ThisComputersMemoryIsKnownAndKept)
{
    auto const first = query_total_ram_mb();
    EXPECT_GT(first, 0U);
    EXPECT_EQ(query_total_ram_mb(), first);
}

} // namespace
} // namespace qlm::local
