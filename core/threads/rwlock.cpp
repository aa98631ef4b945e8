#include "core/threads/rwlock.hpp"

namespace qlm {

template <typename Predicate>
void RwLock::wait_until(std::unique_lock<std::mutex>& lock, Predicate ready)
{
    ++m_waiting;
    m_changed.wait(lock, ready);
    --m_waiting;
}

void RwLock::lock_shared()
{
    std::unique_lock lock(m_mutex);
    auto const ticket = m_next_ticket++;
    wait_until(lock, [&] { return m_serving == ticket && !m_writer; });
    ++m_readers;
    ++m_serving;
    // The next in line may be a reader that can share the lock with us.
    if (m_waiting > 0) {
        lock.unlock();
        m_changed.notify_all();
    }
}

void RwLock::unlock_shared()
{
    std::unique_lock lock(m_mutex);
    if (--m_readers == 0 && m_waiting > 0) {
        lock.unlock();
        m_changed.notify_all();
    }
}

void RwLock::lock()
{
    std::unique_lock lock(m_mutex);
    auto const ticket = m_next_ticket++;
    wait_until(lock, [&] { return m_serving == ticket && !m_writer && m_readers == 0; });
    m_writer = true;
    ++m_serving;
}

void RwLock::unlock()
{
    std::unique_lock lock(m_mutex);
    m_writer = false;
    if (m_waiting > 0) {
        lock.unlock();
        m_changed.notify_all();
    }
}

bool RwLock::try_lock_shared()
{
    std::lock_guard lock(m_mutex);
    if (m_serving != m_next_ticket || m_writer)
        return false;
    ++m_next_ticket;
    ++m_serving;
    ++m_readers;
    return true;
}

bool RwLock::try_lock()
{
    std::lock_guard lock(m_mutex);
    if (m_serving != m_next_ticket || m_writer || m_readers > 0)
        return false;
    ++m_next_ticket;
    ++m_serving;
    m_writer = true;
    return true;
}

} // namespace qlm
