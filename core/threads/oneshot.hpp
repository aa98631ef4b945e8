#pragma once

#include "core/base/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

// One value from one producer to one consumer. The consumer can tell a sender that went away
// without sending (ErrorKind::Closed) from a wait that ran out of time (ErrorKind::Timeout).
namespace qlm {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

// The two ends: `auto [tx, rx] = make_oneshot<Answer>();`
template <typename T>
struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <typename T>
Oneshot<T> make_oneshot();

namespace detail {

template <typename T>
class OneshotState {
public:
    Result<> send(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_receiver_gone)
                return fail("the receiver went away", ErrorKind::Closed);
            m_value.emplace(std::move(value));
            m_sender_gone.store(true, std::memory_order_release);
        }
        m_ready.notify_all();
        return {};
    }

    void drop_sender()
    {
        {
            std::lock_guard lock(m_mutex);
            m_sender_gone.store(true, std::memory_order_release);
        }
        m_ready.notify_all();
    }

    void drop_receiver()
    {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
    }

    Result<T> wait()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_sender_gone.load(std::memory_order_relaxed); });
        return take();
    }

    // Whether a value was sent or the sender went away, looked at without the lock.
    bool done() const { return m_sender_gone.load(std::memory_order_acquire); }

    Result<T> wait_for(std::chrono::steady_clock::duration timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [&] { return m_sender_gone.load(std::memory_order_relaxed); }))
            return fail("timed out waiting for the value", ErrorKind::Timeout);
        return take();
    }

private:
    Result<T> take()
    {
        if (!m_value)
            return fail("the sender went away without sending", ErrorKind::Closed);
        T value = std::move(*m_value);
        m_value.reset();
        return value;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<T> m_value;
    // Also read without the lock, by done().
    std::atomic<bool> m_sender_gone {false};
    bool m_receiver_gone {false};
};

} // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept = default;

    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    OneshotSender(OneshotSender const&) = delete;
    OneshotSender& operator=(OneshotSender const&) = delete;

    ~OneshotSender() { release(); }

    // Hands the value over; the sender is spent afterwards. Fails with ErrorKind::Closed when the
    // receiver is gone (the value is dropped) or a value was already sent.
    Result<> send(T value)
    {
        if (!m_state)
            return fail("the value was already sent", ErrorKind::Closed);
        auto state = std::move(m_state);
        return state->send(std::move(value));
    }

private:
    friend Oneshot<T> make_oneshot<T>();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (m_state)
            std::exchange(m_state, nullptr)->drop_sender();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& other) noexcept = default;

    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    OneshotReceiver(OneshotReceiver const&) = delete;
    OneshotReceiver& operator=(OneshotReceiver const&) = delete;

    ~OneshotReceiver() { release(); }

    // Waits for the value. Fails with ErrorKind::Closed when the sender went away without
    // sending, or the value was already taken.
    Result<T> wait()
    {
        if (!m_state)
            return nothing_left();
        return spend_on_value(m_state->wait());
    }

    // Like wait, but looks for the value without sleeping for up to `spin` first, giving way to
    // other threads meanwhile: a value that comes within that time is taken without this thread
    // being woken, which where idle processors sleep (virtual machines) costs tens of microseconds.
    Result<T> wait_spinning(std::chrono::steady_clock::duration spin)
    {
        if (!m_state)
            return nothing_left();
        auto const until = std::chrono::steady_clock::now() + spin;
        while (!m_state->done() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return spend_on_value(m_state->wait());
    }

    // Like wait, failing with ErrorKind::Timeout when nothing came in time; the value may still
    // be waited for afterwards.
    Result<T> wait_for(std::chrono::steady_clock::duration timeout)
    {
        if (!m_state)
            return nothing_left();
        return spend_on_value(m_state->wait_for(timeout));
    }

private:
    friend Oneshot<T> make_oneshot<T>();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (m_state)
            std::exchange(m_state, nullptr)->drop_receiver();
    }

    Result<T> spend_on_value(Result<T> outcome)
    {
        if (outcome)
            m_state.reset();
        return outcome;
    }

    static std::unexpected<Error> nothing_left()
    {
        return fail("the value was already taken", ErrorKind::Closed);
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
Oneshot<T> make_oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace qlm
