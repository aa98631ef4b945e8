/*
 * Runs an install program as a child process and turns what it prints into progress events. The
 * stderr reader records package sizes and finished names in a tracker and keeps the latest lines,
 * while a ticker thread combines the tracker with the machine's network counter about once a
 * second. Both work on one RunShared, and the ticker is joined before the run is marked finished
 * or failed. Two smaller helpers judge whether the installed engine suits the graphics card and
 * shift one step's progress into a larger total.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/downloads/downloads.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/threads/stop.hpp"
#include "core/util/numbers.hpp"
#include "core/util/text_pieces.hpp"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

// How many stderr lines are kept for the message of a failed install.
constexpr std::size_t TAIL_LINES = 40;
// Shortens only the status text of an event; the kept tail holds the whole line.
constexpr std::size_t EVENT_CHARS = 110;
constexpr auto TICK = std::chrono::seconds(1);
// uv downloads and builds for a long time; this only bounds a reader that never ends.
constexpr auto OUTPUT_END_LIMIT = std::chrono::hours(1);

// The whole text must be a number: "2.3x" fails because parsing stops before the end. Infinity,
// NaN and negative values can pass, and to_bytes deals with them.
std::optional<double> parse_double(std::string_view text)
{
    double value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::uint64_t to_bytes(double value)
{
    // Written as a negation so that NaN gives 0 as well.
    if (!(value > 0))
        return 0;
    // Converting a double that is out of range to an integer is undefined, so large values stop
    // here. The limit itself rounds up to 2^64 as a double, hence >= and not >.
    if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// "2.3GiB" in bytes; none for a size without a unit this reader knows.
std::optional<std::uint64_t> size_in_bytes(std::string_view size)
{
    double factor = 1;
    // Too short for a three-letter unit, so only plain bytes such as "5B" fit.
    if (size.size() <= 2) {
        if (!size.ends_with('B'))
            return std::nullopt;
        size.remove_suffix(1);
    } else if (size.ends_with("GiB") || size.ends_with("MiB") || size.ends_with("KiB")) {
        // "2.3GiB" becomes 2.3 * 1073741824, which is 2469606195 after the fraction is dropped.
        factor = size.ends_with("GiB") ? 1073741824.0 : size.ends_with("MiB") ? 1048576.0 : 1024.0;
        size.remove_suffix(3);
    } else if (size.ends_with('B')) {
        // "5MB" also comes here, leaves "5M" and then fails to parse, so decimal units give none.
        size.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    auto number = parse_double(text::trim(size));
    if (!number)
        return std::nullopt;
    return to_bytes(*number * factor);
}

// What the run's readers and its ticker share, each part under its own lock.
struct RunShared {
    std::mutex tracker_mutex;
    InstallTracker tracker;
    std::mutex tail_mutex;
    std::deque<std::string> tail;
};

// The count covers only packages whose size is known, so 0 means that each of those has been
// reported as downloaded.
std::string tick_status(std::string_view label, std::size_t left)
{
    if (left == 0)
        return fmt::format("{}: putting the packages in place", label);
    return fmt::format("{}: fetching {} package{}", label, left, left == 1 ? "" : "s");
}

} // namespace

// Notes the network counter before the run, as install_progress measures against it. Without a
// reading, progress moves only when a package is finished.
InstallTracker install_tracker_new()
{
    InstallTracker tracker;
    tracker.net_start = net_received_bytes();
    return tracker;
}

// "Downloading torch (2.3GiB)" stores a size under torch, and "Downloaded torch" marks that name
// as done. The names must agree, since install_progress matches on them. Other lines change
// nothing.
void parse_download_line(InstallTracker& tracker, std::string_view line)
{
    constexpr std::string_view DOWNLOADING = "Downloading ";
    constexpr std::string_view DOWNLOADED = "Downloaded ";
    if (line.size() > 11 && line.starts_with(DOWNLOADING)) {
        auto rest = line.substr(DOWNLOADING.size());
        auto open = rest.rfind(" (");
        if (open == std::string_view::npos)
            return;
        auto name = text::trim(rest.substr(0, open));
        auto size = rest.substr(open + 2);
        while (size.ends_with(')'))
            size.remove_suffix(1);
        if (size.empty())
            return;
        // A repeated line replaces the size, so a package is not counted twice. One with an
        // unreadable size stays out of both the total and the number left.
        if (auto bytes = size_in_bytes(size))
            tracker.sizes.insert_or_assign(std::string(name), *bytes);
    } else if (line.size() >= 11 && line.starts_with(DOWNLOADED)) {
        tracker.done.emplace(text::trim(line.substr(DOWNLOADED.size())));
    }
}

// Finished packages count in full, and bytes received beyond them are credited to the rest. With
// sizes 100 and 300, the first done and 250 bytes received, extra is 150 and completed is 250 of
// 400. The counter covers the whole machine, so this is an estimate.
InstallProgress install_progress(InstallTracker const& tracker)
{
    InstallProgress progress;
    std::uint64_t done_bytes = 0;
    for (auto const& [name, size] : tracker.sizes) {
        progress.total += size;
        if (tracker.done.contains(name))
            done_bytes += size;
        else
            ++progress.left;
    }
    std::uint64_t extra = 0;
    if (tracker.net_start) {
        if (auto now = net_received_bytes()) {
            // A counter that went backwards gives 0 and not a huge wrapped number.
            auto received = *now > *tracker.net_start ? *now - *tracker.net_start : 0;
            if (received >= done_bytes)
                extra = received - done_bytes;
        }
    }
    // Other traffic can exceed what is still to come: with 900 received in that example, extra is
    // 800 but only 300 is added, so completed stops at 400.
    progress.completed = done_bytes + std::min(extra, progress.total - done_bytes);
    return progress;
}

std::optional<std::uint64_t> net_received_bytes()
{
    auto text = fs::read_file("/proc/net/dev");
    if (!text)
        return std::nullopt;
    return net_received_bytes_of(*text);
}

// Skips the two heading lines and adds the first number after each interface's colon, which is its
// received bytes. A line "eth0: 5000 12" adds 5000. Loopback is left out because its traffic never
// came over the network.
std::optional<std::uint64_t> net_received_bytes_of(std::string_view proc_net_dev)
{
    std::uint64_t sum = 0;
    int number = 0;
    while (!proc_net_dev.empty()) {
        auto end = proc_net_dev.find('\n');
        auto line = proc_net_dev.substr(0, end);
        proc_net_dev = end == std::string_view::npos ? std::string_view() : proc_net_dev.substr(end + 1);
        if (++number <= 2)
            continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || text::trim(line.substr(0, colon)) == "lo")
            continue;
        auto fields = util::words(line.substr(colon + 1));
        if (auto bytes = fields.empty() ? std::nullopt : util::parse_u64_opt(fields.front()))
            sum += *bytes;
    }
    return sum;
}

// Blocks until the program has ended. A failure to start, a failed wait and an unsuccessful exit
// each come back as an error, the last with the kept stderr lines.
Result<> run_uv(std::filesystem::path const& program, std::vector<std::string> const& args,
    std::filesystem::path const& cwd, std::string_view label, ChannelSender<json::Value> const& events)
{
    // The stderr callback holds its own share, so the state lives as long as the callback does,
    // even if the wait for output below gives up.
    auto shared = std::make_shared<RunShared>();
    shared->tracker = install_tracker_new();
    ProcessOptions options;
    options.program = program.string();
    options.args = args;
    options.cwd = cwd;
    // Without progress bars uv prints plain lines, which parse_download_line can read.
    options.env = {{"UV_NO_PROGRESS", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
    options.stdout_mode = Stdio::Pipe;
    // Output on stdout is read and dropped; a pipe that nobody read could fill up and stall the
    // program.
    options.on_stdout_line = [](OutputLine) {};
    options.stderr_mode = Stdio::Pipe;
    options.on_stderr_line = [shared, events, label = std::string(label)](OutputLine output) {
        auto line = std::string(text::trim(output.text));
        if (line.empty())
            return;
        {
            std::lock_guard lock(shared->tracker_mutex);
            parse_download_line(shared->tracker, line);
        }
        {
            std::lock_guard lock(shared->tail_mutex);
            shared->tail.push_back(line);
            if (shared->tail.size() > TAIL_LINES)
                shared->tail.pop_front();
        }
        // A reader that is behind misses a line; the tail above keeps it.
        (void)events.try_send(json::Object {{"status", label + ": " + util::first_chars(line, EVENT_CHARS)}});
    };
    auto process = Process::create(std::move(options));
    if (!process)
        return fail(start_error(program.string(), process.error()));

    auto const key = fmt::format("install:{}", label);
    // Registered only once the process exists, so a failed start leaves no entry behind. From here
    // on, each way out ends in finish or fail for this key.
    downloads::start({.key = key, .label = fmt::format("Installing {}", label), .part_path = {}, .approx = true});
    // The thread uses this function's locals by reference, so it must be joined before they go
    // away.
    std::jthread ticker([&](std::stop_token stop) {
        downloads::SpeedWindow window;
        while (sleep_for(TICK, stop)) {
            InstallProgress now;
            {
                std::lock_guard lock(shared->tracker_mutex);
                now = install_progress(shared->tracker);
            }
            // There is nothing to measure against until the first package size is known.
            if (now.total == 0)
                continue;
            auto speed = downloads::speed_sample(window, now.completed);
            downloads::update(key, now.completed, now.total, speed);
            // A reader that is behind misses a tick; the next one says where the install is.
            (void)events.try_send(json::Object {{"approx", true}, {"completed", now.completed},
                {"speed", speed}, {"status", tick_status(label, now.left)}, {"total", now.total}});
        }
    });
    auto ended = process->wait();
    // The program has ended; output that a child it left holds open past the limit is not waited for.
    (void)process->wait_output_end(OUTPUT_END_LIMIT);
    // Stopped and joined before the outcome is recorded, so a late tick cannot overwrite it with
    // an update.
    ticker.request_stop();
    ticker.join();
    if (!ended) {
        downloads::fail(key, ended.error().message());
        return fail(std::move(ended).error());
    }
    if (ended->success()) {
        downloads::finish(key);
        return {};
    }
    downloads::fail(key, "the install stopped with an error");
    std::string tail;
    {
        // Still locked, because a reader may be running if the wait for output reached its limit.
        std::lock_guard lock(shared->tail_mutex);
        for (auto const& line : shared->tail)
            tail += (tail.empty() ? "" : "\n") + line;
    }
    return failf(ErrorKind::Other, "{} install failed:\n{}", label, tail);
}

// A missing tool, a timeout and an unsuccessful exit all count as no card.
bool has_nvidia_gpu()
{
    ProcessOptions options;
    options.program = "nvidia-smi";
    options.args = {"-L"};
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
    return ran && ran->status.success();
}

// True when the engine's build suits this computer: a version with "+cu" needs an NVIDIA card, and
// one with "+cpu" needs there to be none. A missing VERSION file or a version without either mark
// is accepted without running nvidia-smi.
bool engine_variant(std::filesystem::path const& data_root)
{
    auto version = fs::read_file(engine_dir(data_root) / "VERSION");
    auto const text = version ? *version : std::string();
    if (text.find("+cu") != std::string::npos)
        return has_nvidia_gpu();
    if (text.find("+cpu") != std::string::npos)
        return !has_nvidia_gpu();
    return true;
}

// Runs until the inner channel yields nothing more. With offset 100 and overall 500, an event at
// 30 of 50 goes on as 130 of 500. Events without a completed number pass unchanged.
void relay_progress(ChannelReceiver<json::Value> inner, ChannelSender<json::Value> outer,
    std::uint64_t offset, std::uint64_t overall)
{
    while (auto event = inner.recv()) {
        if (event->is_object()) {
            if (auto completed = (*event)["completed"].as_u64()) {
                event->object().insert_or_assign("completed", *completed + offset);
                event->object().insert_or_assign("total", overall);
            }
        }
        // A reader that is behind misses an event; the next one says where the install is.
        (void)outer.try_send(std::move(*event));
    }
}

} // namespace qlm::runtime
