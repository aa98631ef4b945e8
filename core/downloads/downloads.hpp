#pragma once

#include "core/base/result.hpp"
#include "core/records/runtime_status.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one table of the downloads and installs under way or failed, for the whole process: kept in
// memory only, untouched by an account switch, empty after every start. Producers register an
// entry, report into it, ask it whether the person wants a pause and remove or fail it at the
// end; the interface's list, the pause button and the status answers read it. Every operation
// takes the table's lock once, briefly, and never touches the disk under it.
namespace qlm::downloads {

inline constexpr char RUNNING[] = "running";
inline constexpr char FAILED[] = "failed";

struct Entry {
    records::DownloadProgress progress;
    // The partial file on disk that belongs to the download, when its producer named one.
    std::optional<std::filesystem::path> part_path;
    // The person has asked the download to pause.
    bool pause = false;

    bool running() const { return progress.state == RUNNING; }

    friend bool operator==(Entry const&, Entry const&) = default;
};

struct Start {
    std::string key;
    std::string label;
    std::filesystem::path part_path; // empty: none
    std::uint64_t completed = 0;
    std::uint64_t total = 0; // 0 while unknown
    bool approx = false; // the sizes are estimates
};

// Adds the entry "running", replacing whatever was under the key whole.
void start(Start const& start);
// The same, unless an entry under the key is running: then nothing changes and the answer is false.
// The check and the insert are one step, so of two producers of one key only one goes ahead.
[[nodiscard]] bool start_unless_running(Start const& start);

// Sets completed and speed (and total when above 0) and makes the entry "running"; the rest stays.
void update(std::string_view key, std::uint64_t completed, std::uint64_t total, std::uint64_t speed);
// Marks the entry "failed" with the text, speed 0; its figures stay.
void fail(std::string_view key, std::string error);
// Removes the entry.
void finish(std::string_view key);

std::optional<Entry> get(std::string_view key);
// Every entry, ordered by key in byte order.
std::vector<Entry> list();

// Asks a running download to pause; false, changing nothing, when none runs under the key.
bool request_pause(std::string_view key);
bool pause_requested(std::string_view key);

inline constexpr char STILL_DOWNLOADING[] = "it is still downloading: pause it first";

// Deletes the partial file of a download that does not run (the entry's own, else `fallback`) and
// removes the entry. A missing file is no error; a file that cannot be deleted keeps the entry.
Result<> discard(std::string_view key, std::optional<std::filesystem::path> const& fallback = std::nullopt);

// A producer's own samples of (time, completed) that its speed is measured over.
using SpeedClock = std::chrono::steady_clock;
using SpeedWindow = std::deque<std::pair<SpeedClock::time_point, std::uint64_t>>;

// Adds the sample (now, completed), drops the samples more than 5 s old while more than two are
// kept, and answers the bytes per second since the oldest one kept; 0 while that one is less than
// half a second old.
std::uint64_t speed_sample(
    SpeedWindow& window, std::uint64_t completed, SpeedClock::time_point now = SpeedClock::now());

} // namespace qlm::downloads
