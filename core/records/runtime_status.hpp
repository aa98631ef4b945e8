#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// What the interface is shown of the runtime parts and of the downloads under way. Only written,
// as JSON values (members in key order).
namespace qlm::records {

// One of the four runtime parts: "llama", "node", "uv" or "engine".
struct RuntimePart {
    std::string id;
    std::string label;
    bool installed = false;
    std::string version; // the part's VERSION file, trimmed; empty without one
    std::string path; // the part's folder
    bool downloading = false;

    friend bool operator==(RuntimePart const&, RuntimePart const&) = default;
};
// clang-format off
QLM_RECORD(RuntimePart,
    field(&Self::id, "id", required),
    field(&Self::label, "label", required),
    field(&Self::installed, "installed", required),
    field(&Self::version, "version", required),
    field(&Self::path, "path", required),
    field(&Self::downloading, "downloading", required));
// clang-format on

// One download or install that runs or has failed.
struct DownloadProgress {
    std::string key; // "llama.part", "install:<part>", or the starter's own key
    std::string label;
    std::uint64_t completed = 0; // bytes
    std::uint64_t total = 0; // 0 while unknown
    bool approx = false; // the sizes are estimates (runtime installs)
    std::uint64_t speed = 0; // bytes per second
    std::string state; // "running" or "failed"
    std::optional<std::string> error;

    friend bool operator==(DownloadProgress const&, DownloadProgress const&) = default;
};
// clang-format off
QLM_RECORD(DownloadProgress,
    field(&Self::key, "key", required),
    field(&Self::label, "label", required),
    field(&Self::completed, "completed", required),
    field(&Self::total, "total", required),
    field(&Self::approx, "approx", required),
    field(&Self::speed, "speed", required),
    field(&Self::state, "state", required),
    field(&Self::error, "error", optional));
// clang-format on

json::Value part_to_value(RuntimePart const& part);
json::Value progress_to_value(DownloadProgress const& progress);

} // namespace qlm::records
