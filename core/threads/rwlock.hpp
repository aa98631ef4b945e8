#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

// A read-write lock that serves callers in the order they arrive: readers that come in a row share
// the lock, and a waiting writer holds back every reader that arrives after it, so a stream of
// readers cannot starve a writer (nor a stream of writers a reader). It meets the standard
// SharedMutex requirements: std::shared_lock and std::unique_lock are its guards.
namespace qlm {

class RwLock {
public:
    RwLock() = default;
    RwLock(RwLock const&) = delete;
    RwLock& operator=(RwLock const&) = delete;

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

    // Succeed only when the lock is free for the asker and nobody is waiting for it.
    bool try_lock_shared();
    bool try_lock();

private:
    template <typename Predicate>
    void wait_until(std::unique_lock<std::mutex>& lock, Predicate ready);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Tickets in [m_serving, m_next_ticket) are waiting; the holder of m_serving goes next.
    std::uint64_t m_next_ticket {0};
    std::uint64_t m_serving {0};
    std::uint32_t m_readers {0};
    std::uint32_t m_waiting {0};
    bool m_writer {false};
};

// A value behind an RwLock, reachable only through a guard.
template <typename T>
class RwProtected {
public:
    class ReadGuard {
    public:
        T const& operator*() const { return *m_value; }
        T const* operator->() const { return m_value; }

    private:
        friend class RwProtected;
        ReadGuard(RwLock& lock, T const& value)
            : m_lock(lock)
            , m_value(&value)
        {
        }

        std::shared_lock<RwLock> m_lock;
        T const* m_value;
    };

    class WriteGuard {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class RwProtected;
        WriteGuard(RwLock& lock, T& value)
            : m_lock(lock)
            , m_value(&value)
        {
        }

        std::unique_lock<RwLock> m_lock;
        T* m_value;
    };

    template <typename... Args>
    explicit RwProtected(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }

    // Hold a guard only while looking: copy out what is needed before any slow call.
    [[nodiscard]] ReadGuard read() const { return ReadGuard(m_lock, m_value); }
    [[nodiscard]] WriteGuard write() { return WriteGuard(m_lock, m_value); }

private:
    mutable RwLock m_lock;
    T m_value;
};

} // namespace qlm
