#pragma once

#include "core/base/result.hpp"
#include "core/config/runner_settings.hpp"
#include "core/process/process.hpp"
#include "core/records/listings.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The programs the node keeps running as children: the person's background programs of
// config.toml and the node's own engine processes ("local-runtime", "media-engine", training
// jobs). A program's end is noticed when its status is asked.
namespace qlm::runners {

inline constexpr char LOG_TARGET[] = "zk_core::runners";

inline constexpr std::size_t MAX_LOG_LINES = 400;
// A longer line reaches the log in pieces of this size.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
// How long a stopped program gets to end by itself before its group is killed.
inline constexpr std::chrono::seconds STOP_GRACE {5};
// The media and voice engine, whose lines also go to the node's log.
inline constexpr std::string_view MEDIA_ENGINE = "media-engine";

// One per Engine, shared with every later Engine of the process. The maps belong to the
// functions below; nobody else touches them. When two locks are held, `children_mutex` comes
// first; `Logs::mutex` and `exits_mutex` are never held together, and no lock is held while a
// process is waited for or dropped.
struct RunnerTable {
    struct Running {
        Process process; // dropping it kills the program's process group
        std::string started_at;
    };
    // Shared with the output readers, which must not keep the processes alive.
    struct Logs {
        std::mutex mutex;
        // Never removed: a restarted program's log still shows its earlier runs.
        std::map<std::string, std::deque<std::string>, std::less<>> lines;
    };

    std::mutex children_mutex;
    std::map<std::string, Running, std::less<>> children;
    std::shared_ptr<Logs> const logs = std::make_shared<Logs>();
    std::mutex exits_mutex;
    std::map<std::string, std::string, std::less<>> exits;
};

// Starts the runner's program unless it runs already (then nothing happens). Its outputs are read
// line by line into its log after a "[started ...]" line. Fails with "could not start '{}': {}".
Result<> start(RunnerTable& table, config::RunnerConfig const& runner);

// The runner's state now; notices and records a program that has ended. Never waits.
records::RunnerStatus status(RunnerTable& table, std::string_view id);
// `status(...).running` without a copy of the log, for callers that ask on every request.
bool running(RunnerTable& table, std::string_view id);

// SIGTERM to the program's group, SIGKILL to what is left of it after STOP_GRACE, and waits for
// it; logs "[stopped]" and records "stopped". Does nothing for a runner that does not run.
void stop(RunnerTable& table, std::string_view id);
// The same, with the grace cut short the moment `hurry` is asked: the group is then killed at once.
void stop(RunnerTable& table, std::string_view id, std::stop_token hurry);

// Stops every program as `stop` does, all at the same time, and returns once all have ended; a
// program started meanwhile is not among them.
void stop_every(RunnerTable& table, std::stop_token hurry = {});

// Kills every program at once, without log lines or exit texts.
void stop_all(RunnerTable& table);

// Appends a line to the runner's log, keeping the newest MAX_LOG_LINES.
void log_line(RunnerTable& table, std::string_view id, std::string line);

// The two starting points the settings page offers for a new runner; never started themselves.
std::vector<config::RunnerConfig> presets();

// How a program ended, after "exited: ": "exit code: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(ExitStatus const& status);

} // namespace qlm::runners
