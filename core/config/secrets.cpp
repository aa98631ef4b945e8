#include "core/config/secrets.hpp"

#include "core/fs/fs.hpp"
#include "core/fs/stamp.hpp"
#include "core/threads/rwlock.hpp"
#include "core/toml/toml.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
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

// The secrets as last read from each account folder's file, with the file's stamp: most loads (an
// access key checked on every request) find the file as it was and parse nothing.
struct KeptSecrets {
    fs::FileStamp stamp;
    Secrets secrets;
};

struct SecretsCache {
    std::mutex mutex;
    std::map<std::string, KeptSecrets> by_file;
    std::uint64_t parsed = 0;
};

SecretsCache& secrets_cache()
{
    // Never destroyed: secrets may still be loaded while the process exits.
    static auto* cache = new SecretsCache;
    return *cache;
}

// What `take` makes of the kept secrets, none when the file's are not kept as of that stamp.
template <typename Take>
auto from_kept_secrets(std::filesystem::path const& path, fs::FileStamp const& stamp, Take const& take)
    -> std::optional<decltype(take(std::declval<Secrets const&>()))>
{
    auto& cache = secrets_cache();
    std::lock_guard lock(cache.mutex);
    auto kept = cache.by_file.find(path.native());
    if (kept == cache.by_file.end())
        return std::nullopt;
    if (!(kept->second.stamp == stamp)) {
        cache.by_file.erase(kept);
        return std::nullopt;
    }
    return take(kept->second.secrets);
}

std::optional<std::string> secret_named(Secrets const& secrets, std::string_view name)
{
    auto found = secrets.find(std::string(name));
    if (found == secrets.end())
        return std::nullopt;
    return found->second;
}

void keep_secrets(std::filesystem::path const& path, fs::FileStamp const& stamp, Secrets const& secrets)
{
    auto& cache = secrets_cache();
    std::lock_guard lock(cache.mutex);
    cache.by_file.insert_or_assign(path.native(), KeptSecrets {stamp, secrets});
}

Result<> write_secrets(Secrets const& secrets, std::filesystem::path const& account_dir)
{
    return fs::write_file_atomic(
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
    auto root = toml::parse(text);
    if (!root) {
        auto const& rendered = root.error().message();
        return fail(std::string(rendered.substr(0, rendered.find('\n'))), ErrorKind::Parse);
    }
    auto decoded = toml::decode<Secrets>(*root);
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
    // The stamp comes before the read: a file changed while it is read differs from it next time.
    auto const path = secrets_path(account_dir);
    auto const read_at = fs::stamp_clock_now();
    auto const stamp = fs::stamp_of(path);
    if (stamp) {
        if (auto kept = from_kept_secrets(path, *stamp, [](Secrets const& secrets) { return secrets; }))
            return std::move(*kept);
    }
    SecretsLock lock(account_dir, SecretsLock::Mode::Read);
    auto secrets = QLM_TRY(read_secrets(account_dir));
    // A file changed in the same tick of the file times as the read could keep its stamp.
    if (stamp && fs::settled(*stamp, read_at))
        keep_secrets(path, *stamp, secrets);
    return secrets;
}

namespace {

// What `take` makes of the secrets as load_secrets reads them, taken from the kept ones in place
// while the file's stamp says they are still its own.
template <typename Take>
auto take_from_secrets(std::filesystem::path const& account_dir, Take const& take)
    -> Result<decltype(take(std::declval<Secrets const&>()))>
{
    auto const path = secrets_path(account_dir);
    if (auto const stamp = fs::stamp_of(path)) {
        if (auto kept = from_kept_secrets(path, *stamp, take))
            return std::move(*kept);
    }
    auto const secrets = QLM_TRY(load_secrets(account_dir));
    return take(secrets);
}

} // namespace

Result<std::optional<std::string>> find_secret(std::filesystem::path const& account_dir, std::string_view name)
{
    return take_from_secrets(account_dir, [&](Secrets const& secrets) { return secret_named(secrets, name); });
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
