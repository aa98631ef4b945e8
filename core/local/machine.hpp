#pragma once

#include "core/records/machine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// This computer's card, memory and threads, found once per process, and the one rule that says how
// a model of a given size runs here.
namespace qlm::local {

// Where the card probe looks; tests point every source at their own files and programs.
struct ProbeSources {
    // The data root whose runtime/llama/llama-server answers --list-devices; empty: skipped.
    std::filesystem::path data_root;
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path drm = "/sys/class/drm";
    std::string nvidia_smi = "nvidia-smi"; // found on PATH
};

// Where the processor count looks for the process's cgroup; tests point it at their own files.
struct ProcessorSources {
    std::filesystem::path cgroups = "/proc/self/cgroup";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// The logical processors this process may run on: those of its affinity mask, no more than its
// cgroup's CPU limit where one is set. 0 when the system tells nothing.
std::uint64_t process_processors(ProcessorSources const& sources = {});

// The CPU limit of the process's cgroup in whole processors: cgroup v2's cpu.max, else v1's CFS
// quota, the lowest from its own group up to the hierarchy's root. None when no limit is set.
std::optional<std::uint64_t> cgroup_cpu_limit(ProcessorSources const& sources);

// A quota over a period as processors, rounded up and at least 1; none for no limit ("max" or a
// negative quota) and for texts that are not a quota and a period.
std::optional<std::uint64_t> quota_processors(std::string_view quota, std::string_view period);

// Facts read again only when the last reading is older than `KEEP_FOR`.
template <typename Facts>
class KeptFacts {
public:
    static constexpr std::chrono::seconds KEEP_FOR {1};

    template <typename Read>
    Facts get(std::chrono::steady_clock::time_point now, Read read)
    {
        if (!m_facts || now - m_read_at >= KEEP_FOR)
            return renew(now, read());
        return *m_facts;
    }
    Facts renew(std::chrono::steady_clock::time_point now, Facts facts)
    {
        m_facts = std::move(facts);
        m_read_at = now;
        return *m_facts;
    }

private:
    std::optional<Facts> m_facts;
    std::chrono::steady_clock::time_point m_read_at;
};

// The card, the memory and the threads, as read within the last second. The card is probed on the
// first call of the process, from the data root given then; later calls copy what it found.
records::MachineInfo machine_info(std::filesystem::path const& data_root);
// The same read now, for a runner that starts: its threads follow the process's limits as they are.
records::MachineInfo fresh_machine_info(std::filesystem::path const& data_root);

// The uncached card probe: the runtime's device list, then nvidia-smi, then the kernel's card
// memory files. Each program gets 10 s; one that hangs gives no card.
std::optional<records::GpuInfo> detect_gpu(ProbeSources const& sources);

// The MemTotal figure of a /proc/meminfo text in kB: the second word of the first line that starts
// "MemTotal:", when it is a plain number.
std::optional<std::uint64_t> meminfo_total_kb(std::string_view meminfo);

// The card of the first usable "Vulkan" line of llama-server --list-devices; none when a line is
// malformed. `ram_mb` feeds the integrated test.
std::optional<records::GpuInfo> gpu_from_device_list(std::string_view output, std::uint64_t ram_mb);
// The card of the first line of nvidia-smi's "name, memory" CSV answer.
std::optional<records::GpuInfo> gpu_from_nvidia_smi(std::string_view output);

bool is_integrated_gpu(
    std::string_view name, std::string_view kind, std::uint64_t vram_mb, std::uint64_t ram_mb);

// "gpu", "moe", "split", "ram" or "tight".
std::string fit_class(records::MachineInfo const& machine, std::uint64_t size_bytes, bool is_moe);

// A mixture-of-experts model by its name ("Qwen3-30B-A3B", "mixtral").
bool is_moe(std::string_view name);

} // namespace qlm::local
