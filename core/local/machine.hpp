#pragma once

#include "core/records/machine.hpp"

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

// The card, the memory and the threads. The card is probed on the first call of the process,
// from the data root given then; later calls copy what it found.
records::MachineInfo machine_info(std::filesystem::path const& data_root);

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
