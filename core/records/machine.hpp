#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// What this computer can run: its memory, processor threads and graphics card. Only written, as
// JSON values inside API answers.
namespace qlm::records {

struct GpuInfo {
    std::string name;
    std::uint64_t vram_mb = 0; // mebibytes
    std::string kind; // "nvidia", "amd" or "other"
    bool integrated = false; // shares the computer's memory

    friend bool operator==(GpuInfo const&, GpuInfo const&) = default;
};
// clang-format off
QLM_RECORD(GpuInfo,
    field(&Self::name, "name", required),
    field(&Self::vram_mb, "vram_mb", required),
    field(&Self::kind, "kind", required),
    field(&Self::integrated, "integrated", required));
// clang-format on

struct MachineInfo {
    std::uint64_t ram_mb = 0; // 0 when no total is found
    std::uint64_t cpu_threads = 0;
    std::optional<GpuInfo> gpu; // written as null when no usable card was found

    friend bool operator==(MachineInfo const&, MachineInfo const&) = default;
};
// clang-format off
QLM_RECORD(MachineInfo,
    field(&Self::ram_mb, "ram_mb", required),
    field(&Self::cpu_threads, "cpu_threads", required),
    field(&Self::gpu, "gpu", optional));
// clang-format on

json::Value gpu_info_to_value(GpuInfo const& gpu);
json::Value machine_info_to_value(MachineInfo const& machine);

} // namespace qlm::records
