#pragma once

#include "core/base/result.hpp"
#include "core/config/runner_settings.hpp"
#include "core/local/local_state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// llama-server as the runner "local-runtime": the entry of one start attempt, the ladder of
// attempts that brings a model up, the wait for its health address and the plain words for why it
// stopped while loading.
namespace qlm::local {

// The reason made of the runner's output lines (oldest first): the lines holding a telling phrase,
// else the last four, cleaned of their log prefix, each once, at most four, joined by " | ".
std::string runner_failure_reason(std::span<std::string const> log);
// The model file cannot be read: a retry with less memory would meet the same wall.
bool is_model_file_problem(std::string_view reason);
// The computer ran out of memory, and the file itself is not the problem.
bool is_out_of_memory(std::string_view reason);
// What the person reads when llama-server stopped while loading `model`.
std::string runner_stopped_error(std::string_view model, std::string_view reason);

// "Setting up the model runner failed (it downloads once, about 30 MB): {}"
Error runner_setup_error(Error const& install_error);

// The runner entry of one attempt: `gpu_layers` none leaves the placement to llama-server, 0 puts
// everything on the processor. Checks nothing on disk but the picture part's presence.
config::RunnerConfig start_llama_server(LocalState const& state, std::string_view model, std::uint32_t ctx,
    std::optional<std::uint32_t> gpu_layers, std::optional<std::filesystem::path> const& chat_template);

// The attempts for a wanted context, each smaller than the one before, begun at the remembered
// one when it is among them.
std::vector<LaunchAttempt> launch_ladder(std::uint32_t ctx, std::optional<LaunchAttempt> const& remembered);

// How the readiness wait polls the health address.
struct ReadyWaits {
    std::chrono::milliseconds interval {500};
    std::uint32_t polls = 1200;
    // One health request; a server that accepts and never answers costs one poll, not the wait.
    std::chrono::milliseconds health_limit {2000};
};
// The node's waits: QLM_LLAMA_POLL_MS replaces the interval (test nodes run the ladder fast).
ReadyWaits ready_waits();

inline constexpr char NOT_READY_REASON[] = "did not become ready within ten minutes";

// Waits until "local-runtime" answers its health address. Fails with the reason: the runner's
// failure reason when it ended (it stays in the table), NOT_READY_REASON after the last poll
// (then it is stopped).
Result<> wait_ready(LocalState& state, ReadyWaits const& waits);

// Makes llama-server serve `file` with `chat_template` on RUNNER_PORT: reuses a running server
// started for both, else installs the runtime when it is missing and climbs the ladder of
// attempts. Holds the start lock throughout. A file text that is not a model file name in the
// models folder is refused before anything else is touched.
Result<> ensure_server(LocalState& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template, std::uint32_t ctx,
    ReadyWaits const& waits = ready_waits());

} // namespace qlm::local
