/*
 * Tests how the computer is measured and judged for running models: memory, graphics card,
 * processors, and the fit class of a model of a given size. Parsers get sample text directly,
 * while probes read files and run shell scripts under a scratch folder. Card detection tries
 * llama-server's device list, then nvidia-smi, then the kernel's card files, and the first that
 * yields a card wins. The processor count joins the thread's real affinity mask with the cgroup
 * limit, so that test narrows its own mask and restores it.
 */
#include "core/local/machine.hpp"
#include "core/runtime/runtime.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm::local {
namespace {

using records::GpuInfo;
using records::MachineInfo;
namespace stdfs = std::filesystem;

// Only the first MemTotal line is looked at, and its second word must be a whole number, so "12kB"
// and "lots" give nothing even if a good line follows. The overflow case is 2^64, one more than 64
// bits can hold.
TEST(LocalMachine, MemTotalOfMeminfo)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<std::uint64_t> kb;
    } const cases[] = {
        {"usual", "MemTotal:       16777216 kB\nMemFree: 1 kB\n", 16'777'216},
        {"small", "MemTotal: 2047 kB\n", 2047},
        {"carriage returns", "MemFree: 1 kB\r\nMemTotal: 8 kB\r\n", 8},
        {"a plus sign", "MemTotal: +12 kB", 12},
        {"unit stuck on", "MemTotal: 12kB\n", std::nullopt},
        {"first line decides", "MemTotal: lots\nMemTotal: 5 kB\n", std::nullopt},
        {"no second word", "MemTotal:\n", std::nullopt},
        {"no line", "MemFree: 1 kB\n", std::nullopt},
        {"overflow", "MemTotal: 18446744073709551616 kB", std::nullopt},
        {"no unit needed", "MemTotal: 99", 99},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(meminfo_total_kb(c.text), c.kb);
    }
}

// The name ends at the first parenthesis, which must hold the size. A Vulkan line that breaks this
// ends the list, and good lines after it are not reached: "Radeon(TM) 780M" fails on "TM", and
// "llvmpipe (LLVM 15)" on "LLVM 15". A llvmpipe line that does parse is passed over and the next
// card is taken.
TEST(LocalMachine, CardOfTheDeviceList)
{
    struct Case {
        char const* name;
        char const* output;
        // Decides whether a card counts as sharing the main memory: 9000 MiB is more than half of
        // 16384, so that card is integrated. With 0 the memory is unknown and the size says
        // nothing.
        std::uint64_t ram_mb;
        std::optional<GpuInfo> card;
    } const cases[] = {
        {"nvidia",
            "ggml_vulkan: found 1\nAvailable devices:\n  Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 "
            "MiB free)\n",
            32768, GpuInfo {"NVIDIA GeForce RTX 4070", 12282, "nvidia", false}},
        {"llvmpipe skipped",
            "Vulkan0: llvmpipe (LLVM 15) (2048 MiB)\nVulkan1: AMD Radeon RX 7900 XTX (24560 MiB, 1 MiB free)",
            0, std::nullopt},
        {"llvmpipe then a card",
            "Vulkan0: LLVMpipe x (2048 MiB)\nVulkan1: AMD Radeon RX 7900 XTX (24560 MiB, 1 free)", 65536,
            GpuInfo {"AMD Radeon RX 7900 XTX", 24560, "amd", false}},
        {"no colon ends the source", "Vulkan0 NVIDIA (8192 MiB)\nVulkan1: NVIDIA X (8192 MiB)", 0,
            std::nullopt},
        {"no parenthesis", "Vulkan0: NVIDIA X 8192 MiB\nVulkan1: NVIDIA X (8192 MiB)", 0, std::nullopt},
        {"parenthesis in the name", "Vulkan0: Radeon(TM) 780M (8192 MiB)", 0, std::nullopt},
        {"nvk", "Vulkan0: NVK GA104 (8192 MiB)", 65536, GpuInfo {"NVK GA104", 8192, "nvidia", false}},
        {"nvk in lower case", "Vulkan0: mesa nvk thing (8192 MiB)", 65536,
            GpuInfo {"mesa nvk thing", 8192, "other", false}},
        {"intel integrated", "Vulkan0: Intel(R) UHD 770 x (4096 MiB)", 0, std::nullopt},
        {"intel", "Vulkan0: Intel Arc A770 (16384 MiB)", 65536,
            GpuInfo {"Intel Arc A770", 16384, "other", true}},
        {"shares most of the memory", "Vulkan0: Some GPU (9000 MiB)", 16384,
            GpuInfo {"Some GPU", 9000, "other", true}},
        {"other lines passed over", "load: x\n\nVulkan0: Some GPU (9000 MiB)", 0,
            GpuInfo {"Some GPU", 9000, "other", false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gpu_from_device_list(c.output, c.ram_mb), c.card);
    }
}

TEST(LocalMachine, CardOfNvidiaSmi)
{
    // Only the first line counts, even with more cards below it, and a carriage return at its end
    // does no harm.
    EXPECT_EQ(gpu_from_nvidia_smi("NVIDIA GeForce RTX 3090, 24576\r\nNVIDIA T4, 15360\n"),
        (GpuInfo {"NVIDIA GeForce RTX 3090", 24576, "nvidia", false}));
    EXPECT_EQ(gpu_from_nvidia_smi(" A100 , 81920 , extra"), (GpuInfo {"A100", 81920, "nvidia", false}));
    // A size of nought, a missing comma, a size that is no number and an empty first line each
    // give no card.
    for (auto output :
        {"NVIDIA T4, 0\n", "NVIDIA T4 15360\n", "NVIDIA T4, [N/A]\n", "", "\nNVIDIA T4, 15360"})
        EXPECT_FALSE(gpu_from_nvidia_smi(output)) << output;
}

// Some names settle it whatever the sizes. Otherwise a card with more than half of the main memory
// is integrated: 9000 MiB against 18000 is not, against 17999 it is. The RTX 4090 row shows that
// an nvidia card is exempt from the size rule, and a main memory of 0 switches that rule off.
TEST(LocalMachine, IntegratedCards)
{
    struct Case {
        char const* name;
        char const* kind;
        std::uint64_t vram_mb;
        std::uint64_t ram_mb;
        bool integrated;
    } const cases[] = {
        {"Intel Iris Xe", "other", 8000, 0, true},
        {"NVIDIA UHD-named", "nvidia", 1, 0, true},
        {"NVIDIA RTX 4090", "nvidia", 24000, 16000, false},
        {"AMD Radeon Graphics", "amd", 512, 0, true},
        {"AMD Radeon(TM) Graphics", "amd", 512, 0, true},
        {"AMD Radeon Vega 8 Mobile", "amd", 512, 0, true},
        {"AMD Radeon RX 7900", "amd", 24000, 48000, false},
        {"AMD Radeon RX 7900", "amd", 24000, 47999, true},
        {"Other", "other", 9000, 0, false},
        {"Other", "other", 9000, 18000, false},
        {"Other", "other", 9000, 17999, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.ram_mb));
        EXPECT_EQ(is_integrated_gpu(c.name, c.kind, c.vram_mb, c.ram_mb), c.integrated);
    }
}

// The integrated flag is set as given and not worked out from the sizes, so a case can pair any
// card with either value.
MachineInfo machine(std::uint64_t ram_mb, std::optional<std::uint64_t> vram_mb, bool integrated = false)
{
    MachineInfo info;
    info.ram_mb = ram_mb;
    info.cpu_threads = 8;
    if (vram_mb)
        info.gpu = GpuInfo {"card", *vram_mb, "nvidia", integrated};
    return info;
}

TEST(LocalMachine, FitClasses)
{
    // Model sizes are in decimal gigabytes while the machine's memory is in MiB, so 8192 MiB is
    // about 8.59 GB.
    constexpr std::uint64_t GB = 1'000'000'000;
    struct Case {
        char const* name;
        MachineInfo machine;
        std::uint64_t size;
        bool moe;
        char const* fit;
    } const cases[] = {
        {"5 GB on 8 GiB card", machine(16384, 8192), 5 * GB, false, "gpu"},
        {"7 GB split", machine(16384, 8192), 7 * GB, false, "split"},
        {"7 GB mixture", machine(16384, 8192), 7 * GB, true, "moe"},
        {"15 GB still split", machine(16384, 8192), 15 * GB, false, "split"},
        {"20 GB tight", machine(16384, 8192), 20 * GB, false, "tight"},
        {"6 GB gpu on 32 GiB", machine(32768, 8192), 6 * GB, false, "gpu"},
        {"20 GB split on 32 GiB", machine(32768, 8192), 20 * GB, false, "split"},
        {"40 GB tight on 32 GiB", machine(32768, 8192), 40 * GB, true, "tight"},
        {"integrated card unused", machine(16384, 8192, true), 5 * GB, true, "ram"},
        {"no card", machine(16384, std::nullopt), 12 * GB, false, "tight"},
        {"3614 MiB card unused", machine(16384, 3614), 1 * GB, false, "ram"},
        {"3615 MiB card used", machine(16384, 3615), 1 * GB, false, "gpu"},
        {"unknown memory", machine(0, std::nullopt), 1, false, "tight"},
        {"zero size on no card", machine(1, std::nullopt), 0, false, "ram"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_class(c.machine, c.size, c.moe), c.fit);
    }
}

TEST(LocalMachine, ANeedEqualToTheCardIsNotGpu)
{
    // 8192 MiB × 0.85 = 7,301,444,403.2 bytes; a size whose need is exactly that cannot be made of
    // whole bytes, so look at the budgets from both sides instead.
    auto const card = 8192.0 * 0.85 * 1'048'576.0;
    // The quotient is about 6,349,082,089.7, so the two sizes end in 088 and 090 and their needs
    // fall just under and just over the budget.
    auto const below = std::uint64_t(card / 1.15) - 1;
    auto const above = std::uint64_t(card / 1.15) + 1;
    EXPECT_EQ(fit_class(machine(0, 8192), below, false), "gpu");
    // The main memory is 0, so there is nowhere for the rest of the model to go and the answer is
    // "tight", not "split".
    EXPECT_EQ(fit_class(machine(0, 8192), above, false), "tight");
}

// A probe with every source under the test's own folder: a fake llama-server, a fake nvidia-smi on
// PATH and a kernel folder of cards.
class CardProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources.data_root = dir.path() / "data";
        sources.meminfo = dir.path() / "meminfo";
        sources.drm = dir.path() / "drm";
        // A name of its own keeps a real nvidia-smi on the computer from answering.
        sources.nvidia_smi = "fake-nvidia-smi";
        // 33554432 kB are 32768 MiB, the memory that integrated cards are measured against in
        // these tests.
        test_support::put(sources.meminfo, "MemTotal: 33554432 kB\n");
    }

    void script(stdfs::path const& path, std::string const& body)
    {
        test_support::put(path, "#!/bin/sh\n" + body + "\n");
        // The file just written needs the right to execute, or the probe could not run it.
        stdfs::permissions(path, stdfs::perms::owner_all);
    }
    void llama_server(std::string const& body)
    {
        script(runtime::llama_server_path(sources.data_root), body);
    }
    void nvidia_smi(std::string const& body) { script(dir.path() / "bin" / "fake-nvidia-smi", body); }
    void drm_card(std::string const& name, std::string const& bytes)
    {
        test_support::put(sources.drm / name / "device" / "mem_info_vram_total", bytes);
    }

    test_support::TempDir dir;
    ProbeSources sources;
    // The test's bin folder comes first; the system folders stay because the scripts call programs
    // such as sleep. Uses dir while it is constructed, so it must stay declared after it.
    test_support::ScopedEnv path {"PATH", (dir.path().string() + "/bin:/usr/bin:/bin").c_str()};
};

TEST_F(CardProbe, TheDeviceListComesFirst)
{
    // The script fails unless it is asked for the device list, and it writes the card's line to
    // standard error, so both output streams have to be read.
    llama_server(R"sh(test "$1" = --list-devices || exit 3
echo "Available devices:"
echo "  Vulkan0: AMD Radeon RX 7800 XT (16368 MiB, 16000 MiB free)" >&2)sh");
    // Would give another card if it were asked first, or if its answer were preferred.
    nvidia_smi("echo 'NVIDIA T4, 15360'");
    EXPECT_EQ(detect_gpu(sources), (GpuInfo {"AMD Radeon RX 7800 XT", 16368, "amd", false}));
}

TEST_F(CardProbe, TheDeviceListSeesTheMeminfoForTheIntegratedTest)
{
    llama_server("echo 'Vulkan0: Some GPU (20000 MiB)'");
    // 20000 MiB is more than half of the 32768 from the test's meminfo, so the flag shows that
    // this file was read and its value passed on.
    EXPECT_EQ(detect_gpu(sources), (GpuInfo {"Some GPU", 20000, "other", true}));
}

TEST_F(CardProbe, NvidiaSmiWhenTheDeviceListGivesNone)
{
    // The first line has no size and ends the list, so the good second line is not used and
    // nvidia-smi is asked.
    llama_server("echo 'Vulkan0: broken line'; echo 'Vulkan1: NVIDIA (8192 MiB)'");
    // Exits with 4 unless both arguments are exactly these, so a changed query shows up as a
    // missing card.
    nvidia_smi(
        R"sh(test "$1" = --query-gpu=name,memory.total && test "$2" = --format=csv,noheader,nounits || exit 4
echo 'NVIDIA GeForce RTX 3060, 12288')sh");
    EXPECT_EQ(detect_gpu(sources), (GpuInfo {"NVIDIA GeForce RTX 3060", 12288, "nvidia", false}));
}

TEST_F(CardProbe, KernelCardMemoryLast)
{
    // The output is well formed, but the exit code of 1 makes it count for nothing.
    nvidia_smi("echo 'NVIDIA T4, 15360'; exit 1");
    drm_card("card0", "1000000000\n");
    // One byte over the 1,000,000,000 that a card must exceed, so card0 is passed over and this
    // one taken. 1,000,000,001 / 1,048,576 is 953.67, cut to 953 MiB.
    drm_card("card1", "1000000001\n");
    drm_card("card2", "not a number\n");
    EXPECT_EQ(detect_gpu(sources), (GpuInfo {"AMD GPU", 953, "amd", false}));
}

TEST_F(CardProbe, NoSourceGivesNoCard)
{
    nvidia_smi("echo 'NVIDIA T4, 0'");
    // Exactly at the limit, which is not enough.
    drm_card("card0", "1000000000");
    EXPECT_EQ(detect_gpu(sources), std::nullopt);
    sources.drm = dir.path() / "missing";
    // With no data root, no card folder and an nvidia-smi that reports nought, the probe still
    // ends quietly without a card.
    sources.data_root.clear();
    EXPECT_EQ(detect_gpu(sources), std::nullopt);
}

// A program that never ends is given up on after its 10 s: the probe goes on to the next source.
TEST_F(CardProbe, SlowAHungNvidiaSmiGivesNoCardFromIt)
{
    // With exec the shell turns into sleep, so ending the one process ends the program and no
    // child is left behind.
    nvidia_smi("exec sleep 600");
    drm_card("card0", "17179869184");
    EXPECT_EQ(detect_gpu(sources), (GpuInfo {"AMD GPU", 16384, "amd", false}));
}

TEST(LocalMachine, ThisComputerHasThreadsAndAKeptCard)
{
    test_support::TempDir dir;
    auto const first = machine_info(dir.path());
    EXPECT_GE(first.cpu_threads, 1u);
    // Whether there is a card depends on the computer, so the test only asks that two readings
    // agree.
    EXPECT_EQ(machine_info(dir.path()).gpu, first.gpu);
}

// A turn asks for the machine several times: the facts are read again only once they are a second old.
TEST(LocalMachine, FactsAreReadAgainOnlyOnceASecondHasPassed)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* name;
        std::chrono::milliseconds at;
        int reads_after;
    };
    Case const cases[] {
        {"the first ask reads", 0ms, 1},
        {"within the second, kept", 400ms, 1},
        {"just before the second, kept", 999ms, 1},
        {"a second old, read again", 1000ms, 2},
        {"kept from the new reading", 1500ms, 2},
        {"long after, read again", 5000ms, 3},
    };
    // The time is passed in with each call, so the test needs no waiting.
    KeptFacts<int> kept;
    int reads = 0;
    auto const start = std::chrono::steady_clock::time_point {} + 1h;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The reader returns its own count, so the value tells which reading it came from. The one
        // at 1000 ms is number 2 and starts a new second, which is why 1500 ms still gives 2.
        EXPECT_EQ(kept.get(start + test.at, [&] { return ++reads; }), test.reads_after);
        EXPECT_EQ(reads, test.reads_after);
    }
    // A runner's start reads now, and later asks keep that reading.
    EXPECT_EQ(kept.renew(start + 5100ms, 42), 42);
    EXPECT_EQ(kept.get(start + 5200ms, [&] { return ++reads; }), 42);
    EXPECT_EQ(reads, 3);
}

// 250000 over 100000 is 2.5 and gives 3; even a quota of 0 gives one processor. "max" and -1 mean
// no limit, and so does whatever is not a plain number or has a period of 0, which could not be
// divided by.
TEST(LocalMachine, AQuotaIsWholeProcessorsRoundedUp)
{
    struct Case {
        char const* quota;
        char const* period;
        std::optional<std::uint64_t> processors;
    } const cases[] = {
        {"200000", "100000", 2},
        {"250000", "100000", 3},
        {"50000", "100000", 1},
        {"0", "100000", 1},
        {"max", "100000", std::nullopt},
        {"-1", "100000", std::nullopt},
        {"100000", "0", std::nullopt},
        {"1e5", "100000", std::nullopt},
        {"100000", "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " over " + c.period);
        EXPECT_EQ(quota_processors(c.quota, c.period), c.processors);
    }
}

// A mount point as /proc/self/mountinfo writes it.
std::string escaped_mount(std::string const& path)
{
    std::string out;
    for (char c : path) {
        // The kernel writes these four characters as a backslash and three octal digits, a blank
        // (32) as \040. Without this a scratch path that holds one would not be found again.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// A system with both cgroup versions mounted. The fourth field is the mount's root and the fifth
// its mount point; optional fields such as "shared:9" may stand before the lone dash, so the file
// system type has to be looked for after it.
constexpr char HYBRID[] = "30 25 0:26 / @/unified rw,relatime - cgroup2 cgroup2 rw\n"
                          "31 25 0:27 / @/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
                          "32 25 0:28 / @/memory rw,relatime - cgroup cgroup rw,memory\n";

TEST(LocalMachine, TheCgroupLimitIsTheLowestOnTheWayUp)
{
    struct Case {
        char const* name;
        char const* cgroups;
        char const* mountinfo; // "@" stands for the test's folder
        // Paths below the test's folder with the text of each file.
        std::vector<std::pair<char const*, char const*>> files;
        std::optional<std::uint64_t> limit;
    };
    Case const cases[] = {
        {"v2 without a limit", "0::/app.slice/node.service\n", HYBRID,
            {{"unified/app.slice/node.service/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2, the group's own", "0::/app.slice/node.service\n", HYBRID,
            {{"unified/app.slice/node.service/cpu.max", "250000 100000\n"},
                {"unified/app.slice/cpu.max", "max 100000\n"}},
            3},
        {"v2, a parent's lower", "0::/app.slice/node.service\n", HYBRID,
            {{"unified/app.slice/node.service/cpu.max", "400000 100000\n"},
                {"unified/app.slice/cpu.max", "100000 100000\n"}},
            1},
        {"v2 in a namespace of its own", "0::/\n", "40 1 0:30 / @/ns rw - cgroup2 cgroup2 rw\n",
            {{"ns/cpu.max", "400000 100000\n"}}, 4},
        {"v2 mounted from inside the hierarchy", "0::/app.slice/node.service\n",
            "40 1 0:30 /app.slice @/ns rw - cgroup2 cgroup2 rw\n",
            {{"ns/node.service/cpu.max", "200000 100000\n"}}, 2},
        {"v2 outside the namespace's view", "0::/../other\n", "40 1 0:30 / @/ns rw - cgroup2 cgroup2 rw\n",
            {{"ns/cpu.max", "100000 100000\n"}}, std::nullopt},
        {"v1 after a v2 without one", "4:cpu,cpuacct:/user/1000\n0::/user/1000\n", HYBRID,
            {{"cpu,cpuacct/user/1000/cpu.cfs_quota_us", "150000\n"},
                {"cpu,cpuacct/user/1000/cpu.cfs_period_us", "100000\n"}},
            2},
        {"v1 without a limit", "4:cpu,cpuacct:/\n", HYBRID,
            {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
            std::nullopt},
        {"v1 of another controller", "5:memory:/\n", HYBRID,
            {{"memory/cpu.cfs_quota_us", "100000\n"}, {"memory/cpu.cfs_period_us", "100000\n"}},
            std::nullopt},
        {"a mount point with a blank", "0::/\n", "40 1 0:30 / @/with\\040blank rw - cgroup2 cgroup2 rw\n",
            {{"with blank/cpu.max", "300000 100000\n"}}, 3},
        {"a malformed cpu.max", "0::/\n", "40 1 0:30 / @/ns rw - cgroup2 cgroup2 rw\n",
            {{"ns/cpu.max", "300000\n"}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        std::string mountinfo = c.mountinfo;
        for (auto at = mountinfo.find('@'); at != std::string::npos; at = mountinfo.find('@', at + 1))
            mountinfo.replace(at, 1, escaped_mount(dir.path().string()));
        ProcessorSources const sources {dir.path() / "cgroup", dir.path() / "mountinfo"};
        test_support::put(sources.cgroups, c.cgroups);
        test_support::put(sources.mountinfo, mountinfo);
        for (auto const& [path, content] : c.files)
            test_support::put(dir.path() / path, content);
        EXPECT_EQ(cgroup_cpu_limit(sources), c.limit);
    }
    test_support::TempDir empty;
    // Neither file exists here, which counts as no limit and not as a failure.
    EXPECT_EQ(cgroup_cpu_limit({empty.path() / "cgroup", empty.path() / "mountinfo"}), std::nullopt);
}

// Narrows this thread's affinity mask, as taskset does a process's, and puts it back at the end.
class NarrowedAffinity {
public:
    NarrowedAffinity()
    {
        CPU_ZERO(&m_saved);
        EXPECT_EQ(sched_getaffinity(0, sizeof m_saved, &m_saved), 0);
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests on this thread get the
    // full mask back.
    ~NarrowedAffinity() { sched_setaffinity(0, sizeof m_saved, &m_saved); }

    // Reads the saved mask, not the current one, so the answer stays the same after narrow().
    std::vector<int> allowed() const
    {
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_saved))
                cpus.push_back(cpu);
        return cpus;
    }
    // The kernel refuses a mask without a usable processor, so callers pick from allowed().
    void narrow(std::vector<int> const& cpus) const
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }

private:
    cpu_set_t m_saved;
};

TEST(LocalMachine, ThreadsAreTheProcessorsOfTheAffinityMask)
{
    NarrowedAffinity affinity;
    auto const allowed = affinity.allowed();
    ASSERT_FALSE(allowed.empty());
    test_support::TempDir dir;
    ProcessorSources const no_cgroup {dir.path() / "cgroup", dir.path() / "mountinfo"};
    // Neither cgroup file exists, so there is no limit and the mask alone decides.
    EXPECT_EQ(process_processors(no_cgroup), allowed.size());

    affinity.narrow({allowed.front()});
    EXPECT_EQ(process_processors(no_cgroup), 1u);
    // What the model runner is given: one processor, whatever the cgroup allows.
    EXPECT_EQ(fresh_machine_info(dir.path()).cpu_threads, 1u);

    // Taking the first and third processor leaves a gap, which shows that set bits are counted and
    // not the range they span. That needs three, so smaller computers skip this part.
    if (allowed.size() >= 3) {
        affinity.narrow({allowed[0], allowed[2]});
        EXPECT_EQ(process_processors(no_cgroup), 2u);
        // A cgroup limit below the mask wins.
        ProcessorSources const limited {
            dir.path() / "limited" / "cgroup", dir.path() / "limited" / "mountinfo"};
        test_support::put(limited.cgroups, "0::/\n");
        test_support::put(limited.mountinfo,
            "40 1 0:30 / " + escaped_mount((dir.path() / "limited").string()) + " rw - cgroup2 cgroup2 rw\n");
        // Half a processor, rounded up to one, which is lower than the two the mask allows.
        test_support::put(dir.path() / "limited" / "cpu.max", "50000 100000\n");
        EXPECT_EQ(process_processors(limited), 1u);
    }
}

} // namespace
} // namespace qlm::local
