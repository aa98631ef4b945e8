#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// The local models module: llama-server on this computer and the model files it runs.
namespace qlm::local {

// The next message of llama-server's output, from `position` on, that `seen` does not hold yet:
// a line of the log form "<time stamp of digits and dots> <level letter> <message>" gives its
// message, any other line itself, both trimmed. Every message met is added to `seen`; `position`
// ends after the line given. Nothing when the lines run out.
std::optional<std::string> next_unseen_log_message(
    std::span<std::string const> lines, std::size_t& position, std::set<std::string>& seen);

// "the model library could not be reached ({cause})", with the HTTP error's kind.
Error hub_unreachable_error(Error http_error);

// A model file installed in the models folder; a model kept in pieces is one file of their
// summed size.
struct InstalledFile {
    std::string name;
    std::uint64_t size_bytes = 0;
};

// One file of a model-hub repository, as the hub lists it.
struct HubFile {
    std::string path; // inside the repository, with "/" between folders
    std::uint64_t size_bytes = 0;
};

// {"file": the part of the path after its last "/", "size_bytes", "url": the download address,
// `hub_base` (ending in "/"), the repository id, "/resolve/main/" and the whole path}.
json::Value hub_file_entry(std::string_view hub_base, std::string_view repo, HubFile const& file);

// This computer's total memory in MiB, from /proc/meminfo; 0 when it is not known. Read once
// per process: later calls, and callers that come while it is read, get the kept value.
std::uint64_t query_total_ram_mb();

// The MemTotal line of a /proc/meminfo text in MiB, rounded down; 0 when there is none or it
// does not read as "MemTotal: <digits> kB".
std::uint64_t mem_total_mb(std::string_view meminfo);

} // namespace qlm::local

// The models folder, this computer's facts, the catalogue, names, the model hub and the status.
#include "core/local/catalog.hpp"
#include "core/local/machine.hpp"
#include "core/local/model_hub.hpp"
#include "core/local/models.hpp"
#include "core/local/names.hpp"
#include "core/local/status.hpp"
