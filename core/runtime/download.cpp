#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/downloads/downloads.hpp"
#include "core/fs/fs.hpp"
#include "core/util/numbers.hpp"
#include "core/util/options.hpp"

#include <sys/xattr.h>

#include <charconv>
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;
using Clock = downloads::SpeedClock;

// The validator (ETag, else Last-Modified) and the whole size of the answer that began a partial
// file, kept with the file, so that a resume only ever appends bytes of that same file.
constexpr char VALIDATOR_ATTRIBUTE[] = "user.qlm.validator";
constexpr char SIZE_ATTRIBUTE[] = "user.qlm.size";

struct Failure {
    Error error;
    bool retryable = false;
};

Failure retryable(std::string text)
{
    return {Error(std::move(text), ErrorKind::Network), true};
}
Failure final_failure(Error error)
{
    return {std::move(error), false};
}

enum class Ending { Complete, Paused };

std::uint64_t size_of(stdfs::path const& path)
{
    std::error_code code;
    auto size = stdfs::file_size(path, code);
    return code ? 0 : size;
}

std::optional<std::string> stored_attribute(stdfs::path const& path, char const* name)
{
    std::string value(512, '\0');
    auto length = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (length <= 0)
        return std::nullopt;
    value.resize(static_cast<std::size_t>(length));
    return value;
}

// A file system without extended attributes keeps none: such a partial file resumes on the range
// alone, as it would without this check.
void store_attribute(int fd, char const* name, std::optional<std::string> const& value)
{
    if (value)
        (void)::fsetxattr(fd, name, value->data(), value->size(), 0);
    else
        (void)::fremovexattr(fd, name);
}

// A weak entity tag never matches in If-Range, so the date is the better validator then.
std::optional<std::string> validator_of(http::Headers const& headers)
{
    if (auto tag = util::header_text(headers.get("ETag")); tag && !tag->empty() && !tag->starts_with("W/"))
        return std::string(*tag);
    if (auto date = util::header_text(headers.get("Last-Modified")); date && !date->empty())
        return std::string(*date);
    return std::nullopt;
}

// Whether a range answer carries bytes of another file than the one the partial file began with:
// another validator of the same kind, or another whole size. A server that ignores If-Range sends
// such bytes when the file has changed.
bool from_another_file(
    stdfs::path const& part, http::Headers const& headers, std::optional<std::uint64_t> whole_size)
{
    if (auto const before = stored_attribute(part, VALIDATOR_ATTRIBUTE)) {
        // An entity tag is quoted; a date is not.
        auto const now = util::header_text(headers.get(before->starts_with('"') ? "ETag" : "Last-Modified"));
        if (now && !now->empty() && *now != *before)
            return true;
    }
    auto const size = util::parse_u64_opt(stored_attribute(part, SIZE_ATTRIBUTE));
    return size && whole_size && *size != *whole_size;
}

// The first byte a Content-Range "bytes A-B/T" covers.
std::optional<std::uint64_t> range_start(std::string_view value)
{
    constexpr std::string_view UNIT = "bytes ";
    if (!value.starts_with(UNIT))
        return std::nullopt;
    value.remove_prefix(UNIT.size());
    std::uint64_t start = 0;
    auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (code != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
        return std::nullopt;
    return start;
}

std::optional<std::uint64_t> content_length(http::Headers const& headers)
{
    return util::parse_u64_opt(util::header_text(headers.get("Content-Length")));
}

std::string label_subject(std::string_view label)
{
    constexpr std::string_view PREFIX = "Downloading ";
    while (label.starts_with(PREFIX))
        label.remove_prefix(PREFIX.size());
    return std::string(label);
}

class Downloader {
public:
    Downloader(
        Download const& download, ChannelSender<json::Value> const& progress, DownloadWaits const& waits)
        : m_download(download)
        , m_progress(progress)
        , m_waits(waits)
        , m_key(text::to_valid_utf8(download.part_path.filename().native()))
        , m_host(url_host(download.url))
    {
    }

    Result<> run()
    {
        if (!downloads::start_unless_running({
                .key = m_key,
                .label = m_download.label,
                .part_path = m_download.part_path,
                .completed = size_of(m_download.part_path),
                .total = m_download.expected_size,
            }))
            return failf(ErrorKind::Exists, "{} is already downloading; its progress shows on its line",
                label_subject(m_download.label));
        for (int retries = 0;;) {
            auto ended = attempt();
            if (ended) {
                downloads::finish(m_key);
                if (*ended == Ending::Paused)
                    return fail(PAUSED, ErrorKind::Cancelled);
                return {};
            }
            if (!ended.error().retryable || retries == MAX_RETRIES) {
                downloads::fail(m_key, ended.error().error.message());
                return fail(std::move(ended.error().error));
            }
            ++retries;
            offer(json::Object {{"status",
                fmt::format("{}: {}; trying again ({} of {})", m_download.label,
                    ended.error().error.message(), retries, MAX_RETRIES)}});
            std::this_thread::sleep_for(m_waits.retry_step * retries);
        }
    }

private:
    std::expected<Ending, Failure> attempt()
    {
        auto const& part = m_download.part_path;
        auto const from = size_of(part);
        http::Request request {.url = m_download.url, .options = download_client()};
        request.options.idle_timeout = m_waits.stall;
        if (from > 0) {
            request.headers.add("Range", fmt::format("bytes={}-", from));
            if (auto validator = stored_attribute(part, VALIDATOR_ATTRIBUTE))
                request.headers.add("If-Range", *validator);
        }
        auto stream = http::open(request);
        if (!stream)
            return std::unexpected(
                retryable(fmt::format("could not reach {} ({})", m_host, stream.error().full_text())));

        auto const status = stream->status();
        auto const expected = m_download.expected_size;
        if (status == 416 && from > 0) {
            if (expected > 0 && from >= expected)
                return Ending::Complete;
            return start_again();
        }
        if (status == 429 || (status >= 500 && status <= 599))
            return std::unexpected(retryable(fmt::format("{} answered {}", m_host, status)));
        if (status < 200 || status > 299) {
            auto name = util::after_last_slash(std::string_view(m_download.url)).value_or("");
            return std::unexpected(
                final_failure(Error::format(ErrorKind::Http, "{} answered {} for {}", m_host, status, name)));
        }

        auto const& headers = stream->headers();
        bool const appending = status == 206 && from > 0;
        std::uint64_t total = 0;
        if (appending) {
            auto range = util::header_text(headers.get("Content-Range"));
            // Bytes from anywhere else would not continue the file.
            if (range && range_start(*range) != from)
                return start_again();
            auto const whole = util::parse_u64_opt(util::after_last_slash(range));
            if (from_another_file(part, headers, whole))
                return start_again();
            if (whole)
                total = *whole;
            else if (auto length = content_length(headers))
                total = *length + from;
            else
                total = expected;
        } else {
            total = content_length(headers).value_or(expected);
        }

        auto file = appending ? fs::File::open_existing_append(part) : fs::File::open_truncated(part);
        if (!file)
            return std::unexpected(final_failure(write_error(part, file.error())));
        if (!appending) {
            store_attribute(file->fd(), VALIDATOR_ATTRIBUTE, validator_of(headers));
            auto const stated = content_length(headers);
            store_attribute(
                file->fd(), SIZE_ATTRIBUTE, stated ? std::optional(std::to_string(*stated)) : std::nullopt);
        }

        std::uint64_t received = appending ? from : 0;
        downloads::SpeedWindow window;
        auto last_report = Clock::now();
        // The first sample only starts the window; its speed is 0.
        (void)downloads::speed_sample(window, received, last_report);
        downloads::update(m_key, received, total, 0);

        // Each block goes straight from libcurl to the file.
        std::optional<Error> disk_error;
        auto taken = stream->each_block([&](std::string_view block) -> Result<bool> {
            if (auto written = file->write_all(block); !written) {
                disk_error = disk_write_error(written.error());
                return fail(*disk_error);
            }
            received += block.size();
            if (downloads::pause_requested(m_key))
                return false;
            auto now = Clock::now();
            if (now - last_report > m_waits.report_every) {
                last_report = now;
                auto speed = downloads::speed_sample(window, received, now);
                downloads::update(m_key, received, total, speed);
                offer(json::Object {{"status", m_download.label}, {"completed", received}, {"total", total},
                    {"speed", speed}});
            }
            return true;
        });
        if (disk_error)
            return std::unexpected(final_failure(std::move(*disk_error)));
        if (!taken) {
            if (taken.error().is(ErrorKind::Timeout))
                return std::unexpected(retryable("nothing arrived for a minute"));
            return std::unexpected(Failure {connection_dropped_error(taken.error()), true});
        }
        if (!*taken)
            return Ending::Paused;
        if (total != 0 && received < total)
            return std::unexpected(retryable("the connection closed early"));
        offer(json::Object {
            {"status", m_download.label}, {"completed", received}, {"total", std::max(total, received)}});
        return Ending::Complete;
    }

    // The partial file holds another file's beginning: it goes, and the next attempt starts at 0.
    std::unexpected<Failure> start_again() const
    {
        std::error_code ignored;
        stdfs::remove(m_download.part_path, ignored);
        return std::unexpected(retryable(FILE_CHANGED));
    }

    // A reader that is behind misses a progress event; the next one says where the download is.
    void offer(json::Value event) const { (void)m_progress.try_send(std::move(event)); }

    Download const& m_download;
    ChannelSender<json::Value> const& m_progress;
    DownloadWaits const& m_waits;
    std::string m_key;
    std::string m_host;
};

} // namespace

http::Options download_client()
{
    http::Options options;
    options.connect_timeout = std::chrono::seconds(20);
    options.user_agent = "quillmere";
    // Reads of this size, as the curl tool makes them: each read from the connection is a wake-up
    // and a system call, and a file of gigabytes in 16 KiB reads costs a sixth more processor time.
    options.receive_buffer_bytes = 100 * 1024;
    return options;
}

Result<> download_resumable(
    Download const& download, ChannelSender<json::Value> const& progress, DownloadWaits const& waits)
{
    return Downloader(download, progress, waits).run();
}

} // namespace qlm::runtime
