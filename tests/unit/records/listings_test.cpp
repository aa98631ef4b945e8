/*
 * Checks the exact JSON of records that are written here and not read back: machine and GPU facts,
 * team scan entries and the runner status. Each case holds the finished text next to the expected
 * one, so the table covers functions of different shapes with a single comparison. Text written
 * directly keeps the record's order, while text made from a json::Value is sorted by key.
 */
#include "core/records/listings.hpp"
#include "core/records/machine.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::records {
namespace {

TEST(WrittenOnlyRecordsTest, FixedLayouts)
{
    struct Case {
        char const* name;
        std::string written;
        std::string expected;
    };
    // Adapts writers that fill a string passed to them, so they can be called inside the table
    // like functions that return their text.
    auto compact = [](auto write, auto const& value) {
        std::string out;
        write(out, value);
        return out;
    };
    // The three unset values are memories, inbox and avatar. They are written as null and not left
    // out.
    TeamScanEntry const scanned {"/t/ADA - Writer", "ADA", "Writer", "ada", "/t/ADA - Writer/SYSP.md",
        std::nullopt, std::nullopt, std::nullopt, true};
    RunnerStatus const never_started {false, std::nullopt, std::nullopt, std::nullopt, {}};
    RunnerStatus const running {true, 4242, "2026-01-02T03:04:05Z", std::nullopt, {"up", "ok"}};
    // The running status appears twice because its two writers differ: as a value it begins with
    // exit, as text with running. In the machine records the first number is the memory and the
    // second the thread count, the reverse of the sorted output.
    Case const cases[] = {
        {"no card", json::to_string(machine_info_to_value({16384, 4, std::nullopt})),
            R"({"cpu_threads":4,"gpu":null,"ram_mb":16384})"},
        {"a card",
            json::to_string(machine_info_to_value({32768, 16, GpuInfo {"RTX 4070", 8192, "nvidia", false}})),
            R"({"cpu_threads":16,"gpu":{"integrated":false,"kind":"nvidia","name":"RTX 4070","vram_mb":8192},)"
            R"("ram_mb":32768})"},
        {"gpu alone", json::to_string(gpu_info_to_value({"AMD GPU", 16384, "amd", true})),
            R"({"integrated":true,"kind":"amd","name":"AMD GPU","vram_mb":16384})"},
        {"team scan entry", compact(scan_entry_to_json, scanned),
            R"({"folder":"/t/ADA - Writer","name":"ADA","role":"Writer","slug":"ada",)"
            R"("sysp":"/t/ADA - Writer/SYSP.md","memories":null,"inbox":null,"avatar":null,"exists":true})"},
        {"no scan entries", compact(scan_entries_to_json, std::vector<TeamScanEntry> {}), "[]"},
        {"never started runner", json::to_string(runner_status_to_value(never_started)),
            R"({"exit":null,"log":[],"pid":null,"running":false,"started_at":null})"},
        {"running runner as value", json::to_string(runner_status_to_value(running)),
            R"({"exit":null,"log":["up","ok"],"pid":4242,"running":true,"started_at":"2026-01-02T03:04:05Z"})"},
        {"running runner as text", compact(runner_status_to_json, running),
            R"({"running":true,"pid":4242,"started_at":"2026-01-02T03:04:05Z","exit":null,"log":["up","ok"]})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace qlm::records
