#include "core/config/secrets.hpp"

#include "core/config/watch_queue.hpp"

#include "core/fs/fs.hpp"
#include "core/fs/stamp.hpp"
#include "core/threads/rwlock.hpp"
#include "core/toml/toml.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qlm::config {

namespace {

// One change of an account folder's secrets at a time, while reads share: a fair read-write lock
// per folder for the threads of this process, so that a stream of reloads cannot hold a save off,
// and a flock on the folder for other processes that open the same folder. A read that finds no
// file writes the empty one: readers that meet there all write the same bytes, and no change runs.
class SecretsLock {
public:
    enum class Mode { Read, Change };

    SecretsLock(std::filesystem::path const& account_dir, Mode mode)
        : m_lock(lock_for(account_dir))
        , m_mode(mode)
    {
        if (m_mode == Mode::Read)
            m_lock.lock_shared();
        else
            m_lock.lock();
        m_fd = ::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0) {
            int const operation = m_mode == Mode::Read ? LOCK_SH : LOCK_EX;
            while (::flock(m_fd, operation) != 0 && errno == EINTR) { }
        }
    }
    SecretsLock(SecretsLock const&) = delete;
    SecretsLock& operator=(SecretsLock const&) = delete;
    ~SecretsLock()
    {
        // Closing the folder releases the flock.
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_mode == Mode::Read)
            m_lock.unlock_shared();
        else
            m_lock.unlock();
    }

private:
    static RwLock& lock_for(std::filesystem::path const& account_dir)
    {
        // Never destroyed, as the kept secrets: detached work may still read them while the
        // process exits.
        static std::mutex registry_mutex;
        static auto& registry = *new std::map<std::string, std::unique_ptr<RwLock>>;
        std::error_code code;
        auto key = std::filesystem::weakly_canonical(account_dir, code).string();
        if (code)
            key = account_dir.lexically_normal().string();
        std::lock_guard lock(registry_mutex);
        auto& slot = registry[key];
        if (!slot)
            slot = std::make_unique<RwLock>();
        return *slot;
    }

    RwLock& m_lock;
    Mode m_mode;
    int m_fd = -1;
};

// The secrets as last read from each account folder's file: most loads (an access key checked on
// every request) find the file as it was and parse nothing. While the account folder's watch
// stands they are trusted until an event of the file comes, and nothing is asked of the disk;
// without it (no inotify, a file that is a link or has other names, a folder that went) they are
// trusted while the file's stamp stays the same.
struct KeptSecrets {
    Secrets secrets;
    fs::FileStamp stamp;
    // Kept under the watch as of this count of its events; none when kept by the stamp alone.
    std::optional<std::uint64_t> watched_at;
};

struct SecretsFile {
    std::shared_ptr<WatchQueue> queue;
    std::shared_ptr<WatchInbox> inbox = std::make_shared<WatchInbox>();
    int watch = -1;
    std::optional<KeptSecrets> kept;
};

struct SecretsCache {
    std::mutex mutex;
    // Never erased: a look holds on to its entry while the queue is read without the lock.
    std::map<std::string, SecretsFile> by_file;
    std::uint64_t parsed = 0;
};

SecretsCache& secrets_cache()
{
    // Never destroyed: secrets may still be loaded while the process exits.
    static auto* cache = new SecretsCache;
    return *cache;
}

// What the folder's entry of the file does, and what ends the folder's watch.
constexpr std::uint32_t SECRETS_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY
    | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t WATCH_ENDS = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The file's entry, with its folder watched from the first look on. Called with the cache locked.
SecretsFile& secrets_file(std::filesystem::path const& account_dir)
{
    auto& file = secrets_cache().by_file[account_dir.native()];
    if (file.watch < 0 && !file.queue) {
        file.queue = WatchQueue::of_folder(account_dir);
        if (file.queue)
            file.watch = file.queue->add(file.inbox, account_dir, SECRETS_EVENTS, SECRETS_FILE_NAME);
    }
    return file;
}

// The file's entry and the count of its watch's events as of this look; no count when the file
// is not watched.
struct WatchLook {
    SecretsFile* file;
    std::optional<std::uint64_t> delivered;
};

// Takes the events that came since the last look. The queue is read outside the cache's lock, so
// that looks at once wait for no more than that read, and at most once per request.
WatchLook look_at_watch(std::filesystem::path const& account_dir)
{
    auto& cache = secrets_cache();
    SecretsFile* file = nullptr;
    std::shared_ptr<WatchQueue> queue;
    std::shared_ptr<WatchInbox> inbox;
    {
        std::lock_guard lock(cache.mutex);
        file = &secrets_file(account_dir);
        if (file->watch < 0)
            return {file, std::nullopt};
        queue = file->queue;
        inbox = file->inbox;
    }
    auto const taken = queue->take(*inbox);
    bool ended = false;
    for (auto const& event : taken.events)
        ended = ended || (event.mask & WATCH_ENDS) != 0;
    if (!ended)
        return {file, taken.delivered};
    // The folder went: from now on the stamp alone decides.
    std::lock_guard lock(cache.mutex);
    if (file->watch >= 0)
        file->queue->remove(file->watch);
    file->watch = -1;
    file->kept.reset();
    return {file, std::nullopt};
}

// What `take` makes of the secrets kept under the watch, none when they are not.
template <typename Take>
auto from_watched_secrets(std::filesystem::path const& account_dir, Take const& take)
    -> std::optional<decltype(take(std::declval<Secrets const&>()))>
{
    auto const look = look_at_watch(account_dir);
    if (!look.delivered)
        return std::nullopt;
    std::lock_guard lock(secrets_cache().mutex);
    auto const& kept = look.file->kept;
    if (!kept || kept->watched_at != look.delivered)
        return std::nullopt;
    return take(kept->secrets);
}

// What `take` makes of the secrets kept by their stamp, none when they are not kept as of that
// stamp. What the watch kept its count alone decides: an edit in the tick of the last one leaves
// the stamp as it was.
template <typename Take>
auto from_kept_secrets(std::filesystem::path const& account_dir, fs::FileStamp const& stamp, Take const& take)
    -> std::optional<decltype(take(std::declval<Secrets const&>()))>
{
    auto& cache = secrets_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.by_file.find(account_dir.native());
    if (found == cache.by_file.end() || !found->second.kept || found->second.kept->watched_at)
        return std::nullopt;
    auto& kept = *found->second.kept;
    if (!(kept.stamp == stamp)) {
        found->second.kept.reset();
        return std::nullopt;
    }
    return take(kept.secrets);
}

// A file whose every change its folder's watch sees: one name, and not a link to another.
bool seen_whole_by_folder(std::filesystem::path const& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// Keeps what was read: under the watch when it stood through the read and no event came since
// `delivered_before` (counted before the read), else by the stamp when the file had settled by then.
void keep_secrets(std::filesystem::path const& path, std::filesystem::path const& account_dir,
    std::optional<std::uint64_t> delivered_before, std::optional<fs::FileStamp> const& stamp,
    timespec read_at, Secrets const& secrets)
{
    bool const whole = delivered_before && stamp && seen_whole_by_folder(path);
    auto const look = look_at_watch(account_dir);
    std::lock_guard lock(secrets_cache().mutex);
    if (whole && look.delivered == delivered_before)
        look.file->kept = KeptSecrets {secrets, *stamp, look.delivered};
    // A file changed in the same tick of the file times as the read could keep its stamp.
    else if (stamp && fs::settled(*stamp, read_at))
        look.file->kept = KeptSecrets {secrets, *stamp, std::nullopt};
}

std::optional<std::string> secret_named(Secrets const& secrets, std::string_view name)
{
    auto found = secrets.find(std::string(name));
    if (found == secrets.end())
        return std::nullopt;
    return found->second;
}

Result<> write_secrets(Secrets const& secrets, std::filesystem::path const& account_dir)
{
    return fs::replace_file(
        secrets_path(account_dir), secrets_to_toml(secrets), fs::WriteOptions {.owner_only = true});
}

Result<Secrets> read_secrets(std::filesystem::path const& account_dir)
{
    auto text = fs::read_file(secrets_path(account_dir));
    if (!text && text.error().is(ErrorKind::NotFound)) {
        Secrets empty;
        QLM_TRY(write_secrets(empty, account_dir));
        return empty;
    }
    if (!text)
        return fail(std::move(text).error());
    {
        auto& cache = secrets_cache();
        std::lock_guard lock(cache.mutex);
        ++cache.parsed;
    }
    return secrets_from_toml(*text);
}

} // namespace

std::filesystem::path secrets_path(std::filesystem::path const& account_dir)
{
    return account_dir / SECRETS_FILE_NAME;
}

// The file holds keys: its errors say where, never what stands there (the usual rendering shows
// the offending line and the value, and these errors reach the log and API answers).
Result<Secrets> secrets_from_toml(std::string_view text)
{
    auto root = QLM_TRY(toml::parse_without_lines(text));
    auto decoded = toml::decode<Secrets>(root);
    if (!decoded) {
        auto const& error = decoded.error();
        std::string where = error.span.known() ? fmt::format("TOML parse error at line {}, column {}",
                                error.span.begin.line, error.span.begin.column)
                                               : std::string("TOML parse error");
        return fail(fmt::format("{}: every secret must be a string in `{}`", where, error.key_path()),
            ErrorKind::InvalidInput);
    }
    return std::move(decoded).value();
}

std::string secrets_to_toml(Secrets const& secrets)
{
    toml::Value root = toml::Value::table();
    for (auto const& [name, value] : secrets)
        root.insert(name, toml::Value::string(value));
    return toml::write_document(root);
}

Result<Secrets> load_secrets(std::filesystem::path const& account_dir)
{
    auto const copy = [](Secrets const& secrets) { return secrets; };
    if (auto kept = from_watched_secrets(account_dir, copy))
        return std::move(*kept);
    auto const path = secrets_path(account_dir);
    // The count and the stamp come before the read: a file changed while it is read differs from
    // them next time.
    auto const delivered_before = look_at_watch(account_dir).delivered;
    auto const read_at = fs::stamp_clock_now();
    auto const stamp = fs::stamp_of(path);
    if (stamp && !delivered_before) {
        if (auto kept = from_kept_secrets(account_dir, *stamp, copy))
            return std::move(*kept);
    }
    SecretsLock lock(account_dir, SecretsLock::Mode::Read);
    auto secrets = QLM_TRY(read_secrets(account_dir));
    keep_secrets(path, account_dir, delivered_before, stamp, read_at, secrets);
    return secrets;
}

namespace {

// What `take` makes of the secrets as load_secrets reads them, taken from the kept ones in place
// while the watch, or else the file's stamp, says they are still its own.
template <typename Take>
auto take_from_secrets(std::filesystem::path const& account_dir, Take const& take)
    -> Result<decltype(take(std::declval<Secrets const&>()))>
{
    if (auto kept = from_watched_secrets(account_dir, take))
        return std::move(*kept);
    if (auto const stamp = fs::stamp_of(secrets_path(account_dir))) {
        if (auto kept = from_kept_secrets(account_dir, *stamp, take))
            return std::move(*kept);
    }
    auto const secrets = QLM_TRY(load_secrets(account_dir));
    return take(secrets);
}

} // namespace

Result<std::optional<std::string>> find_secret(
    std::filesystem::path const& account_dir, std::string_view name)
{
    return take_from_secrets(
        account_dir, [&](Secrets const& secrets) { return secret_named(secrets, name); });
}

Result<std::optional<std::string>> find_secret_name(std::filesystem::path const& account_dir,
    std::string_view prefix, std::function<bool(std::string_view value)> const& matches)
{
    return take_from_secrets(account_dir, [&](Secrets const& secrets) -> std::optional<std::string> {
        // The names that begin with the prefix stand together in name order.
        for (auto entry = secrets.lower_bound(std::string(prefix));
             entry != secrets.end() && entry->first.starts_with(prefix); ++entry) {
            if (matches(entry->second))
                return entry->first;
        }
        return std::nullopt;
    });
}

std::uint64_t secrets_parsed()
{
    auto& cache = secrets_cache();
    std::lock_guard lock(cache.mutex);
    return cache.parsed;
}

Result<> save_secrets(Secrets const& secrets, std::filesystem::path const& account_dir)
{
    SecretsLock lock(account_dir, SecretsLock::Mode::Change);
    return write_secrets(secrets, account_dir);
}

Result<Secrets> update_secrets(
    std::filesystem::path const& account_dir, std::function<Result<>(Secrets&)> const& change)
{
    SecretsLock lock(account_dir, SecretsLock::Mode::Change);
    auto secrets = QLM_TRY(read_secrets(account_dir));
    QLM_TRY(change(secrets));
    QLM_TRY(write_secrets(secrets, account_dir));
    return secrets;
}

} // namespace qlm::config
