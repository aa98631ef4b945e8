#include "core/fs/fs.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qlm::fs {

struct FileLock::Slot {
    // Recursive, so that a thread holding the lock across a decision writes through the locked writes.
    std::recursive_mutex mutex;
    // Holders and waiters; the slot goes when the last one leaves.
    std::size_t users = 0;
    std::string key;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<FileLock::Slot>, std::less<>> slots;
};

Registry& registry()
{
    // Never destroyed: detached work may still write files while the process exits.
    static auto* kept = new Registry;
    return *kept;
}

std::string key_of(std::filesystem::path const& path)
{
    std::error_code code;
    auto absolute = std::filesystem::absolute(path, code);
    auto key = (code ? path : absolute).lexically_normal().string();
    // A folder named with a trailing slash is the same folder.
    if (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    return key;
}

} // namespace

FileLock::FileLock(std::filesystem::path const& path)
{
    auto key = key_of(path);
    auto& kept = registry();
    {
        std::lock_guard lock(kept.mutex);
        auto& slot = kept.slots[key];
        if (!slot) {
            slot = std::make_unique<Slot>();
            slot->key = std::move(key);
        }
        ++slot->users;
        m_slot = slot.get();
    }
    m_slot->mutex.lock();
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_slot(std::exchange(other.m_slot, nullptr))
{
}

FileLock::~FileLock()
{
    if (m_slot == nullptr)
        return;
    m_slot->mutex.unlock();
    auto& kept = registry();
    std::lock_guard lock(kept.mutex);
    if (--m_slot->users == 0)
        kept.slots.erase(m_slot->key);
}

Result<> update_file(std::filesystem::path const& path, FileChange const& change, WriteOptions options)
{
    FileLock lock(path);
    auto current = read_file(path);
    if (!current && !current.error().is(ErrorKind::NotFound))
        return fail(std::move(current).error());
    auto changed = current ? change(std::string_view(*current)) : change(std::nullopt);
    if (!changed)
        return fail(std::move(changed).error());
    if (!*changed)
        return {};
    return write_unshared_file(path, **changed, options);
}

Result<> replace_file(std::filesystem::path const& path, std::string_view bytes, WriteOptions options)
{
    FileLock lock(path);
    return write_unshared_file(path, bytes, options);
}

Result<> append_file(std::filesystem::path const& path, std::string_view bytes)
{
    FileLock lock(path);
    auto file = QLM_TRY(File::open_append(path));
    return file.write_all(bytes);
}

} // namespace qlm::fs
