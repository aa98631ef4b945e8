#pragma once

#include "core/base/result.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// A bounded queue between threads, held through its two ends. Senders wait while it is full; the
// receiver drains what is queued after the senders are done. When the receiver goes away, every
// send (also one already waiting for room) fails with ErrorKind::Closed instead of blocking.
namespace qlm {

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

// The two ends of one channel: `auto [tx, rx] = make_channel<Event>(16);`
template <typename T>
struct BoundedChannel {
    ChannelSender<T> sender;
    ChannelReceiver<T> receiver;
};

// A capacity of 0 is taken as 1: a channel without room could never pass a value.
template <typename T>
BoundedChannel<T> make_channel(std::size_t capacity);

namespace detail {

template <typename T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity)
        : m_capacity(std::max<std::size_t>(capacity, 1))
    {
    }

    Result<> send(T value)
    {
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_queue.size() < m_capacity || is_closed(); });
        if (is_closed())
            return closed_error();
        m_queue.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return {};
    }

    Result<bool> try_send(T value)
    {
        std::unique_lock lock(m_mutex);
        if (is_closed())
            return closed_error();
        if (m_queue.size() >= m_capacity)
            return false;
        m_queue.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return true;
    }

    std::optional<T> recv()
    {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [&] { return !m_queue.empty() || is_closed(); });
        return take(lock);
    }

    std::vector<T> recv_batch()
    {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [&] { return !m_queue.empty() || is_closed(); });
        std::vector<T> values(
            std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
        m_queue.clear();
        lock.unlock();
        // Every waiting sender has room now.
        if (!values.empty())
            m_not_full.notify_all();
        return values;
    }

    Result<T> recv_for(std::chrono::steady_clock::duration timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_not_empty.wait_for(lock, timeout, [&] { return !m_queue.empty() || is_closed(); }))
            return fail("timed out waiting on the channel", ErrorKind::Timeout);
        if (auto value = take(lock))
            return std::move(*value);
        return closed_error();
    }

    void add_sender()
    {
        std::lock_guard lock(m_mutex);
        ++m_senders;
    }

    void remove_sender()
    {
        std::unique_lock lock(m_mutex);
        if (--m_senders > 0)
            return;
        m_senders_done = true;
        lock.unlock();
        m_not_empty.notify_all();
    }

    void close_senders()
    {
        std::unique_lock lock(m_mutex);
        m_senders_done = true;
        lock.unlock();
        m_not_empty.notify_all();
        m_not_full.notify_all();
    }

    void close_receiver()
    {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_receiver_gone = true;
            dropped.swap(m_queue);
        }
        m_not_full.notify_all();
        m_not_empty.notify_all();
        // The dropped values are destroyed here, outside the lock.
    }

private:
    bool is_closed() const { return m_senders_done || m_receiver_gone; }

    // Takes the front value; none once the queue is empty (the channel is then closed).
    std::optional<T> take(std::unique_lock<std::mutex>& lock)
    {
        if (m_queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_queue.front()));
        m_queue.pop_front();
        lock.unlock();
        m_not_full.notify_one();
        return value;
    }

    static std::unexpected<Error> closed_error() { return fail("the channel is closed", ErrorKind::Closed); }

    std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<T> m_queue;
    std::size_t const m_capacity;
    std::size_t m_senders {1};
    bool m_senders_done {false};
    bool m_receiver_gone {false};
};

} // namespace detail

// A sending end. Copies share the channel; it closes when the last copy is gone or on close().
template <typename T>
class ChannelSender {
public:
    ChannelSender(ChannelSender const& other)
        : m_state(other.m_state)
    {
        if (m_state)
            m_state->add_sender();
    }

    ChannelSender(ChannelSender&& other) noexcept = default;

    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }

    ~ChannelSender()
    {
        if (m_state)
            m_state->remove_sender();
    }

    // Queues the value, waiting while the channel is full. Fails with ErrorKind::Closed (dropping
    // the value) once the channel is closed or its receiver is gone.
    Result<> send(T value) const
    {
        if (!m_state)
            return fail("the channel is closed", ErrorKind::Closed);
        return m_state->send(std::move(value));
    }

    // Queues the value only if there is room now: true when queued, false when full (the value
    // is dropped). Fails with ErrorKind::Closed like send.
    Result<bool> try_send(T value) const
    {
        if (!m_state)
            return fail("the channel is closed", ErrorKind::Closed);
        return m_state->try_send(std::move(value));
    }

    // Ends the channel for every sender; the receiver still gets what is queued.
    void close() const
    {
        if (m_state)
            m_state->close_senders();
    }

private:
    friend BoundedChannel<T> make_channel<T>(std::size_t);

    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving end. Its methods may be called from several threads at once.
template <typename T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;

    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    ChannelReceiver(ChannelReceiver const&) = delete;
    ChannelReceiver& operator=(ChannelReceiver const&) = delete;

    ~ChannelReceiver() { close(); }

    // The next value, waiting for one; none once the channel is closed and drained.
    std::optional<T> recv()
    {
        if (!m_state)
            return std::nullopt;
        return m_state->recv();
    }

    // Every value queued, in order, taken at once: waits for the first, then takes what came with
    // it, so that a reader slower than its senders hands over many values per wake-up. Empty once
    // the channel is closed and drained.
    std::vector<T> recv_batch()
    {
        if (!m_state)
            return {};
        return m_state->recv_batch();
    }

    // Like recv with a time limit: fails with ErrorKind::Timeout when nothing came in time, with
    // ErrorKind::Closed once the channel is closed and drained.
    Result<T> recv_for(std::chrono::steady_clock::duration timeout)
    {
        if (!m_state)
            return fail("the channel is closed", ErrorKind::Closed);
        return m_state->recv_for(timeout);
    }

    // Gives up the channel: what is queued is dropped, and every send from now on fails.
    void close()
    {
        if (m_state)
            m_state->close_receiver();
    }

private:
    friend BoundedChannel<T> make_channel<T>(std::size_t);

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
BoundedChannel<T> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

} // namespace qlm
