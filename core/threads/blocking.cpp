/*
 * Runs blocking bodies on detached worker threads that share one locked queue. submit queues a
 * body, then wakes an idle worker, starts a new one or leaves the body for a busy one; run_worker
 * takes bodies in order until it has idled too long or the pool shuts down. Bodies are run and
 * dropped outside the lock, since dropping one also destroys its sender and whatever else it
 * captured.
 */
#include "core/threads/blocking.hpp"

#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qlm {

namespace detail {

std::uint64_t next_task_id()
{
    // Relaxed order is enough: the ids only have to differ, they don't publish other data.
    static std::atomic<std::uint64_t> next {1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Rethrows the failure to find its type, so it must not be null. A thrown int, for example,
// reaches the last handler and gives only "task 5 panicked".
Error task_panicked(std::uint64_t id, std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return Error::format(ErrorKind::Other, "task {} panicked with message \"{}\"", id, error.what());
    } catch (std::string const& message) {
        return Error::format(ErrorKind::Other, "task {} panicked with message \"{}\"", id, message);
    } catch (char const* message) {
        return Error::format(ErrorKind::Other, "task {} panicked with message \"{}\"", id, message);
    } catch (...) {
        return Error::format(ErrorKind::Other, "task {} panicked", id);
    }
}

Error task_cancelled(std::uint64_t id)
{
    return Error::format(ErrorKind::Cancelled, "task {} was cancelled", id);
}

} // namespace detail

// Owned jointly by the pool and its workers, so a detached worker can finish after the pool is
// gone. The mutex guards the members declared after it that change.
struct BlockingPool::State {
    std::size_t const max_threads;
    std::chrono::steady_clock::duration const idle_keep;
    std::string const name;

    std::mutex mutex;
    std::condition_variable work_or_shutdown;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads {0};
    // Still counts a worker that was notified but hasn't woken yet, hence the comparison with the
    // queue in submit: with 2 idle, two quick bodies wake one each, and the third (3 > 2) calls
    // for a new thread.
    std::size_t idle {0};
    bool shut_down {false};
};

// A maximum of 0 is raised to 1; otherwise submit would queue bodies that no thread ever takes.
BlockingPool::BlockingPool(
    std::size_t max_threads, std::chrono::steady_clock::duration idle_keep, std::string name)
    : m_state(std::make_shared<State>(std::max<std::size_t>(max_threads, 1), idle_keep, std::move(name)))
{
}

BlockingPool::~BlockingPool()
{
    // Doesn't wait for running bodies.
    shutdown();
}

Result<> BlockingPool::submit(std::move_only_function<void()> task)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    if (state.shut_down) {
        lock.unlock();
        return fail(Error::format(ErrorKind::Cancelled, "the {} threads are shut down", state.name));
    }
    state.queue.push_back(std::move(task));
    // Every idle thread not yet claimed by a queued body can take this one.
    if (state.queue.size() <= state.idle) {
        lock.unlock();
        state.work_or_shutdown.notify_one();
        return {};
    }
    // At the limit the body stays queued until a worker comes back to the queue.
    if (state.threads >= state.max_threads)
        return {};
    ++state.threads;
    // The mutex is still held, so the new worker waits at its first lock until submit lets go, and
    // the count can be taken back if the start fails.
    auto started = spawn_detached(state.name, [pool = m_state] { run_worker(pool); });
    if (started)
        return {};
    --state.threads;
    log::warn("zk_core", "could not start a blocking pool thread: {}", started.error());
    if (state.threads > 0)
        return {}; // A running thread takes it once it is free.
    // With no thread at all the queue would never move: drop what waits, so its handles end.
    std::deque<std::move_only_function<void()>> dropped;
    dropped.swap(state.queue);
    lock.unlock();
    return fail(std::move(started).error());
}

void BlockingPool::shutdown()
{
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->shut_down = true;
        dropped.swap(m_state->queue);
    }
    // Wakes all of them, as each idle worker has to see the flag to end before its idle time is
    // up.
    m_state->work_or_shutdown.notify_all();
    // The dropped bodies (and with them their senders) are destroyed here, outside the lock.
}

BlockingPool& blocking_pool()
{
    // Never destroyed: bodies may still run while the process exits.
    static auto* pool = new BlockingPool();
    return *pool;
}

void BlockingPool::run_worker(std::shared_ptr<State> const& state)
{
    std::unique_lock lock(state->mutex);
    while (true) {
        ++state->idle;
        bool const woken = state->work_or_shutdown.wait_for(
            lock, state->idle_keep, [&] { return !state->queue.empty() || state->shut_down; });
        --state->idle;
        // Ends on a timeout, or on a shutdown, which has emptied the queue.
        if (!woken || state->queue.empty()) {
            --state->threads;
            return;
        }
        auto task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        task();
        // Destroys the body now; left to the end of the loop pass, that would happen with the lock
        // held.
        task = nullptr;
        lock.lock();
    }
}

} // namespace qlm
